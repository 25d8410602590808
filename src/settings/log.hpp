#pragma once
// The app log: app.log in the app home folder (rotated to app.log.1 past 1 MiB), the ring of the
// last 300 lines for the control page, and standard error when KV_LOG_STDERR is set.
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::string_view kInfo = "INFO";
inline constexpr std::string_view kWarn = "WARN";
inline constexpr std::string_view kError = "ERROR";

inline constexpr std::size_t kLogRingLines = 300;
inline constexpr std::uintmax_t kLogRotateBytes = 1048576;

// Writes one log line; never fails.
void log_line(std::string_view level, std::string_view message);
// Whether lines also go to app.log (on from the start). The uninstall turns it off before it
// removes the home folder, which a later line would otherwise create again; the ring and
// standard error still get every line. Process-wide.
void set_log_file_writes(bool on);

// The line as written: local "%Y-%m-%d %H:%M:%S", the level padded to five, the message.
std::string format_log_line(std::string_view timestamp, std::string_view level, std::string_view message);

struct LogRingGuard {
  std::unique_lock<std::mutex> lock;
  const std::deque<std::string>& lines;
  // Locks in C++ are never poisoned; kept so readers can follow one rule.
  bool poisoned = false;
};
// Locks the ring; the lines are oldest first.
LogRingGuard lock_log_ring();

}  // namespace kv
