#include "settings/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/thread.hpp"
#include "core/time.hpp"
#include "platform/platform.hpp"
#include "settings/home.hpp"

namespace kv {

namespace {

struct LogRing {
  std::mutex mutex;
  std::deque<std::string> lines;
};

LogRing& ring() {
  static LogRing r;
  return r;
}

std::atomic<LogFileWrites> g_file_writes{LogFileWrites::All};

// Core starts threads from below the log and cannot call up into it, so it is handed the log when
// the program loads.
void log_thread_failure(std::string_view message) { log_line(kError, message); }
[[maybe_unused]] const bool g_thread_failures_logged = (set_thread_failure_log(&log_thread_failure), true);

}  // namespace

std::string format_log_line(std::string_view timestamp, std::string_view level, std::string_view message) {
  std::string line;
  line.reserve(timestamp.size() + message.size() + 8);
  line.append(timestamp);
  line.push_back(' ');
  line.append(level);
  for (std::size_t i = level.size(); i < 5; ++i) line.push_back(' ');
  line.push_back(' ');
  line.append(message);
  return line;
}

namespace {

// One write call per line in append mode keeps lines from different threads whole.
void append_line(const std::filesystem::path& file, std::string_view line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void write_line(std::string_view level, std::string_view message, bool end_line) {
  namespace fs = std::filesystem;
  const std::string line = format_log_line(local_timestamp_now(), level, message);
  std::string with_newline = line + "\n";

  if (platform::env_is_set("KV_LOG_STDERR")) {
    std::fwrite(with_newline.data(), 1, with_newline.size(), stderr);
    std::fflush(stderr);
  }
  {
    LogRing& r = ring();
    std::lock_guard lock(r.mutex);
    r.lines.push_back(line);
    while (r.lines.size() > kLogRingLines) r.lines.pop_front();
  }

  const fs::path home = app_home_dir();
  const fs::path file = home / "app.log";
  if (end_line) {
    // Into the file that is there, whoever's it is now: its folder is not made again and the
    // file is not rotated, which would be changes to another copy's home.
    if (g_file_writes.load() == LogFileWrites::None) return;
    std::error_code ec;
    if (fs::is_directory(home, ec)) append_line(file, with_newline);
    return;
  }
  if (g_file_writes.load() != LogFileWrites::All) return;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (!ec && size > kLogRotateBytes) (void)rename_file(file, home / "app.log.1");
  (void)ensure_dir(home);
  // The rotation and the folder pass through the home's gate, whose look may have found the
  // home another copy's just now: from then on only the end's own lines are written.
  if (g_file_writes.load() != LogFileWrites::All) return;
  append_line(file, with_newline);
}

}  // namespace

void log_line(std::string_view level, std::string_view message) { write_line(level, message, false); }

void log_end_line(std::string_view level, std::string_view message) { write_line(level, message, true); }

void set_log_file_writes(bool on) { g_file_writes.store(on ? LogFileWrites::All : LogFileWrites::None); }

void set_log_file_writes(LogFileWrites which) { g_file_writes.store(which); }

LogRingGuard lock_log_ring() {
  LogRing& r = ring();
  return LogRingGuard{std::unique_lock(r.mutex), r.lines, false};
}

}  // namespace kv
