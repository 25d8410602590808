#pragma once
// Who runs on a home folder: the one process that holds its lock. Every start takes it, a second
// start asks it who runs, the engine keeps it.
//
// Two locks make it, each an exclusive flock held for the life of the process: one on the home
// folder itself and one on its `instance.lock`. The folder's lock is what keeps two copies of
// this version apart whatever happens to the file meanwhile (deleted, replaced, made a link):
// a folder cannot be swapped under its open descriptor. The file's lock is the one earlier
// versions take alone, so a copy of either version excludes the other. What neither can see
// is a home folder moved aside and made again, or an instance.lock replaced and then locked by
// an earlier version; so the engine checks, before each step, each file it sends and each write
// into the home, that the path still names what it holds (two stat calls), takes the new one
// when nobody holds it, and stops when somebody does (HomeInstance::look). That check is the
// cheapest that is sound: no watcher thread, no polling of the disk beyond a few stats.
#include <filesystem>
#include <string>
#include <string_view>

namespace kv {

// The file whose lock earlier versions take alone.
inline constexpr std::string_view kInstanceLockName = "instance.lock";

class HomeLock {
 public:
  enum class Taken {
    Held,           // this process runs on the home
    HeldElsewhere,  // another process holds one of the two locks
    Unusable,       // no lock can be had: which file, and why
  };
  struct Attempt {
    Taken taken = Taken::Unusable;
    std::filesystem::path unusable;  // the folder or file that cannot be locked
    std::string cause;               // the system's text for it
  };
  // What keep() found.
  enum class Kept {
    Same,     // the paths name what is held
    Retaken,  // one of them named something new, and its lock is now held
    Lost,     // another process holds what the paths name now
  };

  explicit HomeLock(std::filesystem::path home) : home_(std::move(home)) {}
  ~HomeLock() { release(); }
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;

  // Tries both locks, the folder's first; what is not held is let go again.
  Attempt take();
  bool held() const { return folder_fd_ >= 0 && file_fd_ >= 0; }
  // Lets both go (before a self-install hands the home to the installed copy).
  void release();
  // Checks that the home folder's path and its instance.lock's still name what is held; one that
  // names something new (or nothing: it is made again) is locked in its place when it can be.
  // Something there that cannot be locked at all keeps what is held: no start can take it either.
  Kept keep();

  const std::filesystem::path& home() const { return home_; }

 private:
  std::filesystem::path home_;
  int folder_fd_ = -1;
  int file_fd_ = -1;
};

// The line a start that can take no lock says on standard error and in the log.
std::string home_lock_failure_text(const HomeLock::Attempt& attempt);

}  // namespace kv
