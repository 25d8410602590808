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
// A line about how this copy ends (it lost its home, the links it passes on): it reaches app.log
// also once other lines no longer do (EndLinesOnly), but never makes the home folder again nor
// rotates the file.
void log_end_line(std::string_view level, std::string_view message);

// Which lines also go to app.log (all from the start); the ring and standard error get every
// line. Process-wide.
enum class LogFileWrites {
  All,
  // A copy whose home another copy has taken: only its end's own lines.
  EndLinesOnly,
  // None: the uninstall removes the home folder, which a later line would otherwise make again.
  None,
};
void set_log_file_writes(LogFileWrites which);
// On: All; off: None.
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
