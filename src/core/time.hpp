#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Whole Unix seconds now.
int64_t now_unix();
// "%Y-%m-%dT%H:%M:%SZ" in UTC; none when the time cannot be shown (out of the calendar's range).
std::optional<std::string> format_utc(int64_t unix_secs);
// A strftime pattern in the computer's local time.
std::string format_local(int64_t unix_secs, const char* pattern);
// The current local time as "%Y-%m-%d %H:%M:%S".
std::string local_timestamp_now();

}  // namespace kv
