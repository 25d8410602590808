// The seam's own code, the same on every system: which platform is current, the address line a
// person is given, what core is handed from here, and the rules over what the current platform
// answers. A host implementation holds only the system's calls.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include <unistd.h>

#include "core/constants.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"

namespace kv::platform {

namespace {

std::atomic<Platform*> g_current{nullptr};

std::mutex g_address_mutex;
// The address a start printed for the opening that follows it; empty when there is none.
std::string g_printed_for_opening;

void write_address_line(std::string_view target) {
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(kOpenAddressPrefix.size()), kOpenAddressPrefix.data(),
               static_cast<int>(target.size()), target.data());
  std::fflush(stderr);
}

}  // namespace

void print_address(std::string_view target) {
  std::lock_guard lock(g_address_mutex);
  write_address_line(target);
}

void print_address_before_opening(std::string_view target) {
  // At a terminal the address is shown at start, and an opener that then fails would show it again
  // within the same request; a later request to show the page prints it anew.
  std::lock_guard lock(g_address_mutex);
  g_printed_for_opening.assign(target);
  write_address_line(target);
}

bool take_address_printed_for(std::string_view target) {
  std::lock_guard lock(g_address_mutex);
  const bool printed = !g_printed_for_opening.empty() && g_printed_for_opening == target;
  g_printed_for_opening.clear();
  return printed;
}

Platform& current() {
  Platform* p = g_current.load(std::memory_order_acquire);
  return p ? *p : host();
}

ScopedPlatform::ScopedPlatform(Platform& p) : previous_(g_current.exchange(&p)) {}
ScopedPlatform::~ScopedPlatform() { g_current.store(previous_); }

namespace {

// Core writes files from below this seam and cannot call up into it, so it is handed the flush
// and the rename when the program loads; they go to whichever platform is current (a test's fake
// too).
Outcome current_full_fsync(int fd) { return current().full_fsync(fd); }
[[maybe_unused]] const bool g_flush_handed_to_core = (set_full_flush(&current_full_fsync), true);
Outcome current_ordered_fsync(int fd) { return current().ordered_fsync(fd); }
[[maybe_unused]] const bool g_ordered_flush_handed_to_core = (set_ordered_flush(&current_ordered_fsync), true);
Outcome current_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return current().rename_path(from, to);
}
[[maybe_unused]] const bool g_rename_handed_to_core = (set_rename(&current_rename), true);

}  // namespace

std::optional<std::filesystem::path> Platform::process_executable(int pid) {
  for (ProcessEntry& entry : list_processes())
    if (entry.pid == pid) return std::move(entry.executable);
  return std::nullopt;
}

bool runs_this_app(int pid) {
  Platform& p = current();
  if (pid <= 0 || pid == static_cast<int>(::getpid()) || !p.process_alive(pid)) return false;
  const auto executable = p.process_executable(pid);
  if (!executable) return false;
  const std::string name = ascii_lower(utf8_lossy(executable->filename().native()));
  // The bundle's executable bears the app's name; this one's own name counts too, should it run
  // under another.
  if (name == ascii_lower(kDisplayName)) return true;
  const auto own = p.own_executable();
  return own && !own->filename().empty() && name == ascii_lower(utf8_lossy(own->filename().native()));
}

std::optional<std::filesystem::path> home_folder() {
  auto home = current().user_home();
  if (!home || !home->is_absolute()) return std::nullopt;
  return home;
}

std::size_t raise_file_limit() {
  Platform& p = current();
  const std::optional<FileLimits> limits = p.file_limits();
  if (!limits) return kFileLimitUnknown;
  std::uint64_t soft = limits->soft;
  if (soft < limits->hard) {
    const bool hard_asked = limits->hard != kUnlimitedFiles;
    if (hard_asked && p.set_file_limit(limits->hard)) {
      soft = limits->hard;
    } else {
      // macOS starts apps at 256 under an unlimited hard limit and takes no more than OPEN_MAX.
      const std::uint64_t most = std::min(limits->hard, kOpenFilesAskedAtMost);
      if (most > soft && !(hard_asked && most == limits->hard) && p.set_file_limit(most)) soft = most;
    }
  }
  if (soft == kUnlimitedFiles) return SIZE_MAX;
  return static_cast<std::size_t>(std::min<std::uint64_t>(soft, SIZE_MAX));
}

}  // namespace kv::platform
