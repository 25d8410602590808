/*
 * Converts Unix seconds to text with the C library's calendar functions, using the re-entrant
 * gmtime_r and localtime_r so that threads share no static std::tm.
 */
#include "core/time.hpp"

#include <chrono>
#include <ctime>

namespace kv {

int64_t now_unix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> format_utc(int64_t unix_secs) {
  // Years beyond 9999 or before 0 do not fit the four-digit form.
  constexpr int64_t kMin = -62167219200;  // 0000-01-01T00:00:00Z
  // Both bounds are inclusive: 253402300799 still formats, one second more gives none.
  constexpr int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
  if (unix_secs < kMin || unix_secs > kMax) return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::nullopt;
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (n == 0) return std::nullopt;
  return std::string(buf, n);
}

// Returns an empty string when the time cannot be converted, or when the text and its NUL need
// more than 128 bytes, since strftime then returns 0.
std::string format_local(int64_t unix_secs, const char* pattern) {
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return {};
  char buf[128];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string local_timestamp_now() { return format_local(now_unix(), "%Y-%m-%d %H:%M:%S"); }

}  // namespace kv
