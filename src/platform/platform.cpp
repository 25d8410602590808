// The seam's own rules, the same on every system, over what the current platform answers.
#include <algorithm>
#include <cstdint>

#include "platform/platform.hpp"

namespace kv::platform {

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
