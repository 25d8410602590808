#include "app/control_client.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "api/client.hpp"
#include "core/fs.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "crypto/codec.hpp"
#include "crypto/random.hpp"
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

struct ControlPort {
  std::uint16_t port = 0;
};

}  // namespace

std::optional<ControlAddress> read_control_address() {
  static const auto reader = rec::record_reader(rec::Record<ControlAddress>{
      "ControlFile",
      {
          rec::required("port", &ControlAddress::port, rec::Reader<std::uint64_t>(rec::read_u64)),
          rec::required("token", &ControlAddress::token, rec::Reader<std::string>(rec::read_string)),
      },
      false,
  });
  const auto text = control_file_text();
  if (!text) return std::nullopt;
  auto address = rec::read_text(*text, reader);
  if (!address) return std::nullopt;
  return std::move(*address);
}

std::optional<std::uint16_t> read_control_port() {
  static const auto reader = rec::record_reader(rec::Record<ControlPort>{
      "ControlFile",
      {rec::required("port", &ControlPort::port, rec::Reader<std::uint16_t>(rec::read_u16))},
      false,
  });
  const auto text = control_file_text();
  if (!text) return std::nullopt;
  auto port = rec::read_text(*text, reader);
  if (!port) return std::nullopt;
  return port->port;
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

InstanceReply post_to_running_instance(std::string_view path, const Json& body) {
  const auto address = read_control_address();
  if (!address) return InstanceReply::NoAnswer;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kInstancePostLimit);
  // Direct: the environment's proxy can neither reach this computer's loopback nor be trusted
  // with the token.
  const ApiClient client(fmt::format("http://127.0.0.1:{}", address->port), HttpLimits{limit, limit}, ProxyUse::Never);

  HttpRequest ask;
  ask.method = "GET";
  ask.url = client.base() + std::string(kInstanceProofPath);
  const std::string challenge = hex_encode(random_bytes(16));
  ask.add_header(std::string(kChallengeHeader), challenge);
  const auto proved = client.send(ask, kReplyBodyCap);
  if (!proved || proved->status != 200) return InstanceReply::NoAnswer;
  const Json proof = body_json(proved->body);
  if (!proof.is_object() || proof.value("proof", Json()) != instance_proof(address->token, challenge))
    return InstanceReply::NoAnswer;

  HttpRequest request;
  request.method = "POST";
  request.url = client.base() + std::string(path);
  request.add_header(std::string(kTokenHeader), address->token);
  request.add_header("Content-Type", "application/json");
  request.body = dump_compact(body);
  const auto reply = client.send(request, kReplyBodyCap);
  if (!reply) return InstanceReply::NoAnswer;
  if (reply->status == 200) return InstanceReply::Answered;
  if (reply->status == kQuittingStatus) {
    const Json refusal = body_json(reply->body);
    if (refusal.is_object() && refusal.value("error", Json()) == kQuittingText) return InstanceReply::Quitting;
  }
  return InstanceReply::NoAnswer;
}

}  // namespace kv
