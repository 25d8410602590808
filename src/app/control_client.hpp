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
// The `port` of control.json when it is a whole number from 0 to 65535 (no token needed).
std::optional<std::uint16_t> read_control_port();

// Posts the body, compact JSON, to the running instance's control server at the path, with the
// token in its header; true only for a reply with status 200. Never follows a redirect, never
// uses a proxy, logs nothing.
bool post_to_running_instance(std::string_view path, const Json& body);

}  // namespace kv
