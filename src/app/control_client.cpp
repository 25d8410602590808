#include "app/control_client.hpp"

#include <unistd.h>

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

// Read apart from the address: a pid of another form never keeps a post from its copy.
std::optional<int> control_pid_in(std::string_view text) {
  static const auto reader = rec::record_reader(rec::Record<ControlPid>{
      "ControlFile",
      {rec::required("pid", &ControlPid::pid, rec::Reader<std::uint32_t>(rec::read_u32))},
      false,
  });
  auto read = rec::read_text(text, reader);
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

std::optional<int> read_control_pid() {
  const auto text = control_file_text();
  if (!text) return std::nullopt;
  return control_pid_in(*text);
}

bool is_instance_challenge(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string instance_proof(std::string_view token, std::string_view challenge) {
  const auto mac = hmac_sha256(token, fmt::format("korvane-instance1:{}", challenge));
  return hex_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

namespace {

// The copy control.json names, as one read of the file finds it.
struct RunningCopy {
  ControlAddress address;
  std::optional<int> pid;
};

std::optional<RunningCopy> running_copy() {
  const auto text = control_file_text();
  if (!text) return std::nullopt;
  auto address = control_address_in(*text);
  if (!address) return std::nullopt;
  return RunningCopy{std::move(*address), control_pid_in(*text)};
}

// Direct: the environment's proxy can neither reach this computer's loopback nor be trusted with
// the token.
ApiClient client_for(const ControlAddress& address) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kInstancePostLimit);
  return ApiClient(fmt::format("http://127.0.0.1:{}", address.port), HttpLimits{limit, limit}, ProxyUse::Never);
}

enum class Proof { Given, Earlier, None };

// Asks the server at the address for the proof, with a fresh challenge and without the token.
Proof ask_proof(const ApiClient& client, const RunningCopy& copy) {
  HttpRequest ask;
  ask.method = "GET";
  ask.url = client.base() + std::string(kInstanceProofPath);
  const std::string challenge = hex_encode(random_bytes(16));
  ask.add_header(std::string(kChallengeHeader), challenge);
  const auto proved = client.send(ask, kReplyBodyCap);
  if (!proved) return Proof::None;
  const Json answer = body_json(proved->body);
  if (proved->status == kEarlierBuildStatus) {
    // Only while the process that wrote the file runs: a program that took the port of a copy
    // that has ended is asked nothing more.
    const bool earlier = answer.is_object() && answer.value("error", Json()) == kEarlierBuildText && copy.pid &&
                         *copy.pid != static_cast<int>(::getpid()) && platform::current().process_alive(*copy.pid);
    return earlier ? Proof::Earlier : Proof::None;
  }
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

}  // namespace

InstanceReply post_to_running_instance(std::string_view path, const Json& body) {
  const auto copy = running_copy();
  if (!copy) return InstanceReply::NoAnswer;
  const ApiClient client = client_for(copy->address);
  switch (ask_proof(client, *copy)) {
    case Proof::Given: break;
    case Proof::Earlier: return InstanceReply::Earlier;
    case Proof::None: return InstanceReply::NoAnswer;
  }
  const auto reply = post_with_token(client, copy->address, path, body);
  if (!reply) return InstanceReply::NoAnswer;
  if (reply->status == 200) return InstanceReply::Answered;
  if (reply->status == kQuittingStatus) {
    const Json refusal = body_json(reply->body);
    if (refusal.is_object() && refusal.value("error", Json()) == kQuittingText) return InstanceReply::Quitting;
  }
  return InstanceReply::NoAnswer;
}

QuitAsked ask_running_copy_to_quit() {
  const auto copy = running_copy();
  if (!copy) return {};
  const ApiClient client = client_for(copy->address);
  if (ask_proof(client, *copy) == Proof::None) return {false, copy->pid};
  const auto reply = post_with_token(client, copy->address, "/api/quit", Json::object());
  return {reply && reply->status == 200, copy->pid};
}

}  // namespace kv
