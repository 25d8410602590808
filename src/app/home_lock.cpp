#include "app/home_lock.hpp"

#include <fmt/core.h>

#include "core/text.hpp"
#include "platform/platform.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

void close_fd(int& fd) {
  platform::current().close_file(fd);
  fd = -1;
}

}  // namespace

HomeLock::Attempt HomeLock::take() {
  auto& plat = platform::current();
  release();
  const auto unusable = [](const fs::path& path, std::string cause) {
    return Attempt{Taken::Unusable, path, std::move(cause)};
  };
  platform::InstanceLock folder = plat.lock_folder(home_);
  if (!folder.error.empty()) return unusable(home_, std::move(folder.error));
  if (!folder.held) {
    plat.close_file(folder.fd);
    return Attempt{Taken::HeldElsewhere, {}, {}};
  }
  const fs::path file_path = home_ / kInstanceLockName;
  platform::InstanceLock file = plat.lock_instance_file(file_path);
  if (!file.held) {
    plat.close_file(folder.fd);
    plat.close_file(file.fd);
    if (!file.error.empty()) return unusable(file_path, std::move(file.error));
    return Attempt{Taken::HeldElsewhere, {}, {}};
  }
  folder_fd_ = folder.fd;
  file_fd_ = file.fd;
  return Attempt{Taken::Held, {}, {}};
}

void HomeLock::release() {
  if (folder_fd_ >= 0) close_fd(folder_fd_);
  if (file_fd_ >= 0) close_fd(file_fd_);
}

HomeLock::Kept HomeLock::keep() {
  if (!held()) return Kept::Same;
  auto& plat = platform::current();
  Kept kept = Kept::Same;
  // One of the two paths names something new: its lock in place of the old one, when it can be
  // had. Nothing there, or something no lock can be taken on, leaves what is held: a start that
  // meets it cannot run either.
  const auto follow = [&](const fs::path& path, int& held_fd, auto lock_it) {
    if (kept == Kept::Lost) return;
    platform::InstanceLock now = lock_it(path);
    if (now.busy()) {
      plat.close_file(now.fd);
      kept = Kept::Lost;
    } else if (now.held) {
      plat.close_file(held_fd);
      held_fd = now.fd;
      kept = Kept::Retaken;
    }
  };
  // The folder first: a new folder holds a new instance.lock. A folder that is gone is not made
  // here; the first write that needs it makes it, and the next look locks it.
  if (plat.names_open_file(home_, folder_fd_) == false)
    follow(home_, folder_fd_, [&](const fs::path& p) { return plat.lock_folder(p); });
  const fs::path file = home_ / kInstanceLockName;
  if (plat.names_open_file(file, file_fd_) != true)
    follow(file, file_fd_, [&](const fs::path& p) { return plat.lock_instance_file(p); });
  return kept;
}

std::string home_lock_failure_text(const HomeLock::Attempt& attempt) {
  return fmt::format(
      "Korvane cannot lock {} ({}), so it does not start: only a lock there keeps a second copy from working on "
      "the same files. Put that right and start Korvane again.",
      utf8_lossy(attempt.unusable.native()), attempt.cause);
}

}  // namespace kv
