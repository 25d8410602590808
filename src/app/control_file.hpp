#pragma once
// The running app's side of control.json: what it writes there for other processes to reach its
// control server.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kv {

// control.json's text: pretty, keys sorted, no newline after the closing brace.
std::string control_file_text(std::uint32_t pid, std::uint16_t port, std::string_view token);

// Writes control.json whole or not at all: private to the user from its first byte (it holds the
// token), on the disk before it takes the old file's place.
Outcome write_control_file(std::string_view text);

// The line a control.json that could not be written shows in the status and the log.
std::string control_file_failure_text(std::string_view cause);

}  // namespace kv
