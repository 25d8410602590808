#pragma once
// How another process reaches the running instance: control.json names the port and the token
// of its control server. A second start, self-install and the uninstaller use it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kv {

// The header that carries the control server's token.
inline constexpr std::string_view kTokenHeader = "X-KV-Token";

// The whole post to the running instance, connecting included.
inline constexpr std::chrono::seconds kInstancePostLimit{5};
// What control.json tells another process: where the control server listens and its token.
struct ControlAddress {
  std::uint64_t port = 0;  // not range-checked: written into the address as given
  std::string token;
};
// control.json read as an object with a non-negative integer `port` and a text `token`; none
// when it is missing or anything else.
std::optional<ControlAddress> read_control_address();

// The copy control.json names, when the process it names is a Korvane other than this one
// (platform::runs_this_app): nothing with the token goes anywhere else, and nothing is asked of a
// leftover file, whose pid and port any program may have taken since.
struct NamedCopy {
  ControlAddress address;
  int pid = 0;
  std::string file_text;  // control.json as read: a start that does not run puts it back
};
std::optional<NamedCopy> named_copy();

// Before a start sends the token (or a link, which may hold an upload key) to the address that
// control.json names, whatever listens there proves that it knows the token: it answers a fresh
// challenge, asked without the token, with instance_proof. control.json left by a copy that has
// ended names a port that any program may have taken since; that program cannot give the proof.
inline constexpr std::string_view kInstanceProofPath = "/api/instance";
inline constexpr std::string_view kChallengeHeader = "X-KV-Challenge";
// A challenge: 32 lower-case hexadecimal digits.
bool is_instance_challenge(std::string_view text);
// HMAC-SHA-256 under the token of a fixed label and the challenge, as hexadecimal: it tells
// nothing of the token.
std::string instance_proof(std::string_view token, std::string_view challenge);

// How a quitting app refuses a forward: it will be gone in a moment, so the start that sent it
// waits for the home's lock and runs as the app itself.
inline constexpr int kQuittingStatus = 409;
inline constexpr std::string_view kQuittingText = "quitting";

// Builds from before the proof answer its question as every request without the token: 403
// {"error":"forbidden"}. Such an answer from a copy control.json names (a Korvane that runs, not
// this one) is a copy of an earlier build running on the home.
inline constexpr int kEarlierBuildStatus = 403;
inline constexpr std::string_view kEarlierBuildText = "forbidden";

enum class InstanceReply {
  Answered,  // status 200
  Quitting,  // the running copy is quitting and took nothing
  NoAnswer,  // no copy named, no proof, no reply or any other status
  Earlier,   // a copy of an earlier build runs there: it cannot prove, so nothing was posted
};

// Posts the body, compact JSON, to the copy's control server at the path, with the token in its
// header, once the server there has given the proof; the whole exchange within `limit` (at most
// kInstancePostLimit). Never follows a redirect, never uses a proxy, logs nothing.
InstanceReply post_to_copy(const NamedCopy& copy, std::string_view path, const Json& body,
                           std::chrono::milliseconds limit = kInstancePostLimit);
// The same to the copy control.json names now; NoAnswer when it names none.
InstanceReply post_to_running_instance(std::string_view path, const Json& body,
                                       std::chrono::milliseconds limit = kInstancePostLimit);

// Asks the copy to quit: one of this build once it has given the proof, one of an earlier build
// as it is (the quit carries no link, and no secret but the token of the control.json that names
// that copy, which it knows already). Whether it took the quit.
bool ask_copy_to_quit(const NamedCopy& copy, std::chrono::milliseconds limit = kInstancePostLimit);

}  // namespace kv
