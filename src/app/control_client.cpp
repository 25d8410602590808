/*
 * Finds the running copy through control.json and talks to its HTTP server on loopback. The file's
 * text yields an address and a pid, and the pid must belong to a process of this app. The server
 * is then challenged to show that it knows the file's token before a POST carries that token. The
 * proof and the POST share one deadline, and failures come back as NoAnswer or false. Nothing read
 * from the file is kept between calls.
 */
#include "app/control_client.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "api/client.hpp"
#include "core/fs.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "crypto/codec.hpp"
#include "crypto/random.hpp"
#include "platform/platform.hpp"
#include "settings/home.hpp"

namespace kv {

namespace {

// A reply's body as JSON; null for anything else.
Json body_json(std::string_view text) {
  // Bad UTF-8 and bad JSON both end as null, so callers test is_object() before they look up a
  // member.
  if (!is_valid_utf8(text)) return nullptr;
  auto parsed = rec::read_text(text, rec::Reader<Json>(rec::read_any));
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// control.json is a few lines; anything much larger is not ours.
constexpr std::size_t kControlFileCap = 64 * 1024;
// The replies that matter are a few bytes; the status alone decides.
constexpr std::size_t kReplyBodyCap = 64 * 1024;

std::optional<std::string> control_file_text() {
  auto text = read_file(control_file_path(), kControlFileCap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<ControlAddress> control_address_in(std::string_view text) {
  static const auto reader = rec::record_reader(rec::Record<ControlAddress>{
      "ControlFile",
      {
          rec::required("port", &ControlAddress::port, rec::Reader<std::uint64_t>(rec::read_u64)),
          rec::required("token", &ControlAddress::token, rec::Reader<std::string>(rec::read_string)),
      },
      false,
  });
  auto address = rec::read_text(text, reader);
  if (!address) return std::nullopt;
  return std::move(*address);
}

struct ControlPid {
  std::uint32_t pid = 0;
};

// Read apart from the address: a pid of another form never makes the address unreadable.
std::optional<int> control_pid_in(std::string_view text) {
  static const auto reader = rec::record_reader(rec::Record<ControlPid>{
      "ControlFile",
      {rec::required("pid", &ControlPid::pid, rec::Reader<std::uint32_t>(rec::read_u32))},
      false,
  });
  auto read = rec::read_text(text, reader);
  // The upper bound keeps the cast below in range: 2147483647 passes, 2147483648 does not fit an
  // int and gives none.
  if (!read || read->pid == 0 || read->pid > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
    return std::nullopt;
  return static_cast<int>(read->pid);
}

}  // namespace

std::optional<ControlAddress> read_control_address() {
  const auto text = control_file_text();
  if (!text) return std::nullopt;
  return control_address_in(*text);
}

std::optional<NamedCopy> named_copy() {
  const auto text = control_file_text();
  if (!text) return std::nullopt;
  // Address and pid come from one read of the file, so they cannot mix two copies' files when it
  // is replaced in between.
  auto address = control_address_in(*text);
  const auto pid = control_pid_in(*text);
  // The file can outlive a copy that was killed, and its pid may since belong to another program,
  // hence the check of the process itself.
  if (!address || !pid || !platform::runs_this_app(*pid)) return std::nullopt;
  return NamedCopy{std::move(*address), *pid, *text};
}

bool is_instance_challenge(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ask_proof compares the answer with this exact text, so a changed prefix or encoding makes copies
// built before and after the change fail each other's proof.
std::string instance_proof(std::string_view token, std::string_view challenge) {
  const auto mac = hmac_sha256(token, fmt::format("korvane-instance1:{}", challenge));
  return hex_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

namespace {

// Direct: the environment's proxy can neither reach this computer's loopback nor be trusted with
// the token.
ApiClient client_for(const ControlAddress& address, std::chrono::milliseconds limit) {
  // The limit is fixed when the client is built, so callers build a new one for each exchange from
  // the time then left.
  return ApiClient(fmt::format("http://127.0.0.1:{}", address.port), HttpLimits{limit, limit}, ProxyUse::Never);
}

// Earlier proves nothing about the token: post_to_copy stops on it, while ask_copy_to_quit goes
// on.
enum class Proof { Given, Earlier, None };

// Asks the server at the address for the proof, with a fresh challenge and without the token.
Proof ask_proof(const ApiClient& client, const NamedCopy& copy) {
  HttpRequest ask;
  ask.method = "GET";
  ask.url = client.base() + std::string(kInstanceProofPath);
  // 16 random bytes give the 32 hex digits is_instance_challenge accepts; being new each time,
  // they make an older answer useless.
  const std::string challenge = hex_encode(random_bytes(16));
  ask.add_header(std::string(kChallengeHeader), challenge);
  const auto proved = client.send(ask, kReplyBodyCap);
  if (!proved) return Proof::None;
  const Json answer = body_json(proved->body);
  // The copy named is a Korvane that runs: a build from before the proof answers so.
  if (proved->status == kEarlierBuildStatus)
    return answer.is_object() && answer.value("error", Json()) == kEarlierBuildText ? Proof::Earlier : Proof::None;
  // A missing "proof" reads as null, which never equals the expected string.
  if (proved->status != 200 || !answer.is_object() ||
      answer.value("proof", Json()) != instance_proof(copy.address.token, challenge))
    return Proof::None;
  return Proof::Given;
}

Result<HttpReply> post_with_token(const ApiClient& client, const ControlAddress& address, std::string_view path,
                                  const Json& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = client.base() + std::string(path);
  request.add_header(std::string(kTokenHeader), address.token);
  request.add_header("Content-Type", "application/json");
  request.body = dump_compact(body);
  return client.send(request, kReplyBodyCap);
}

using Clock = std::chrono::steady_clock;

// What is left of the limit, never more than one post's own.
std::chrono::milliseconds left_of(Clock::time_point until) {
  // The cast drops fractions, so 0.9 ms left counts as 0; a deadline 5 ms past is clamped from -5
  // to 0, which callers take as time run out.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(kInstancePostLimit));
}

}  // namespace

// With a limit of 2000 ms and a proof that took 300, the POST gets at most 1700. NoAnswer does not
// mean the request went unseen: the copy may have acted on it before the reply was lost.
InstanceReply post_to_copy(const NamedCopy& copy, std::string_view path, const Json& body,
                           std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  if (left_of(until).count() <= 0) return InstanceReply::NoAnswer;
  switch (ask_proof(client_for(copy.address, left_of(until)), copy)) {
    case Proof::Given: break;
    case Proof::Earlier: return InstanceReply::Earlier;
    case Proof::None: return InstanceReply::NoAnswer;
  }
  if (left_of(until).count() <= 0) return InstanceReply::NoAnswer;
  const auto reply = post_with_token(client_for(copy.address, left_of(until)), copy.address, path, body);
  if (!reply) return InstanceReply::NoAnswer;
  if (reply->status == 200) return InstanceReply::Answered;
  // Status and text must both match; the same status with another error counts as NoAnswer.
  if (reply->status == kQuittingStatus) {
    const Json refusal = body_json(reply->body);
    if (refusal.is_object() && refusal.value("error", Json()) == kQuittingText) return InstanceReply::Quitting;
  }
  return InstanceReply::NoAnswer;
}

// Reads control.json anew on each call, so a repeated call reaches whichever copy the file names
// by then.
InstanceReply post_to_running_instance(std::string_view path, const Json& body, std::chrono::milliseconds limit) {
  const auto copy = named_copy();
  if (!copy) return InstanceReply::NoAnswer;
  return post_to_copy(*copy, path, body, limit);
}

bool ask_copy_to_quit(const NamedCopy& copy, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  if (left_of(until).count() <= 0) return false;
  // Only None stops here: a copy of an earlier build can still be asked to quit, and is sent the
  // token without a proof.
  if (ask_proof(client_for(copy.address, left_of(until)), copy) == Proof::None) return false;
  if (left_of(until).count() <= 0) return false;
  const auto reply =
      post_with_token(client_for(copy.address, left_of(until)), copy.address, "/api/quit", Json::object());
  // True means the copy accepted the request, not that its process has ended.
  return reply && reply->status == 200;
}

}  // namespace kv
