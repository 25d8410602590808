#pragma once
// Who runs on a home folder, answered in one place. This process takes and keeps the home's lock
// (HomeLock) through it, and every part of the app asks it the same question: start-up (take, or
// hand the start to the copy that holds it), the engine, the control page and the tray (is the
// home still ours?), self-install and the uninstall (ask the running copy to quit, and wait until
// it has gone by the lock).
//
// A copy of this build proves it holds the home before it is handed anything (control_client).
// A copy of an earlier build cannot; it is asked to quit, and nothing else.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/control_client.hpp"
#include "app/home_lock.hpp"
#include "core/json.hpp"

namespace kv {

// A second start that is not answered tries again after this pause, until this long has passed
// since its first try (twice at least): a running copy busy for a moment gets its time to answer.
inline constexpr std::chrono::seconds kForwardRetryPause{3};
inline constexpr std::chrono::seconds kForwardTryingTime{15};
// A start that meets the lock held: how long it waits for a copy that is going away (a quitting
// app, an earlier build asked to quit, or the copy an update or a self-install hands over from),
// and how often it looks meanwhile.
inline constexpr std::chrono::seconds kLockWaitForQuitting{15};
inline constexpr std::chrono::seconds kLockWaitForHandOver{20};
inline constexpr std::chrono::milliseconds kLockWaitPause{200};
// How long a start that holds the lock waits for a Korvane that control.json still names (one
// that runs without its lock, or is still ending) to go before it runs.
inline constexpr std::chrono::seconds kNamedCopyWait{15};
// How long self-install and the uninstall wait for a running copy they asked to quit.
inline constexpr std::chrono::seconds kStopWaitLimit{20};
// A copy asked to quit that has not answered is asked again after this pause.
inline constexpr std::chrono::seconds kAskAgainAfter{1};
// How long a copy that lost its home tries to pass on the links it took and will not handle.
inline constexpr std::chrono::seconds kLinkHandOverLimit{8};
inline constexpr std::chrono::milliseconds kLinkHandOverPause{300};

struct LockWaits {
  std::chrono::milliseconds retry_pause = kForwardRetryPause;
  std::chrono::milliseconds trying_time = kForwardTryingTime;
  std::chrono::milliseconds for_quitting = kLockWaitForQuitting;
  std::chrono::milliseconds for_hand_over = kLockWaitForHandOver;
  std::chrono::milliseconds pause = kLockWaitPause;
};

enum class SecondStart {
  Forwarded,     // the running copy took the request
  RunsAsTheApp,  // the lock is held now: this start goes on as the app
  NoAnswer,      // the copy that holds the lock never answered, or never went
};

enum class CopyStopped {
  NoneNamed,  // control.json names no Korvane that runs: nothing was asked or waited for
  Gone,       // its lock and its process have gone
  StillRuns,  // it has not gone within the limit, whether it took the quit or never answered
};

class HomeInstance {
 public:
  explicit HomeInstance(std::filesystem::path home) : lock_(std::move(home)) {}
  HomeInstance(const HomeInstance&) = delete;
  HomeInstance& operator=(const HomeInstance&) = delete;

  // --- this process's lock -------------------------------------------------------------------
  HomeLock::Attempt take();
  bool held() const;
  // Lets the lock go (before a self-install hands the home to the installed copy).
  void release();
  const std::filesystem::path& home() const { return lock_.home(); }

  // Whether the home is still this copy's, from any thread. It costs what HomeLock::keep costs:
  // a stat of the home folder's path and of its instance.lock's, and an fstat of each held
  // descriptor (four system calls, a few microseconds, no disk access beyond the inode cache),
  // so it may come before every file sent and every write into the home. A path that names
  // something new is locked in its place (Retaken); once another process holds what the paths
  // name, the home is lost for good: the first look that sees it gives LostNow, every later one
  // Lost, without looking again.
  enum class Look { Ours, Retaken, LostNow, Lost };
  Look look();
  bool lost() const { return lost_.load(); }

  // --- other copies on the home --------------------------------------------------------------
  // Tries the lock until it is held here or the time has passed.
  bool wait_until_held(std::chrono::milliseconds limit, std::chrono::milliseconds pause = kLockWaitPause);

  // A start that found the lock held elsewhere. A start that an update or a self-install made
  // (`hand_over`) waits for the copy it replaces to let the lock go first. Then the request is
  // posted to the copy that proves it holds the home. One that does not answer is asked again
  // after the retry pause until the trying time has passed (twice at least), and between the
  // posts the lock is tried again, so a copy that ended meanwhile leaves this start to run. A
  // copy that is going is waited for: the lock, or the start that took it first once that one
  // answers. A quitting copy is going; so is an earlier build, which cannot prove and takes no
  // request of this one, once it has been asked to quit (once).
  SecondStart forward_or_take_over(const Json& request, bool hand_over, const LockWaits& waits = {});

  // Asks the copy, of this build or an earlier one, to quit, and again while it has not
  // answered, and waits until it has gone: the home's lock held here (where a lock can be had at
  // all) and its process ended. That also finds a copy of an earlier build that runs without its
  // lock (its instance.lock deleted or replaced under it), and a copy that stalls: no engine runs
  // beside it. The lock stays held here. None named: nothing is asked or waited for.
  CopyStopped stop_copy(const std::optional<NamedCopy>& copy, std::chrono::milliseconds limit = kStopWaitLimit,
                        std::chrono::milliseconds pause = kLockWaitPause);
  // The same for the copy control.json names now.
  CopyStopped stop_running_copy(std::chrono::milliseconds limit = kStopWaitLimit,
                                std::chrono::milliseconds pause = kLockWaitPause);

 private:
  bool gone(int pid);

  mutable std::mutex mutex_;
  HomeLock lock_;
  std::atomic<bool> lost_{false};
};

// What became of links handed to the copy that runs next.
enum class LinksHanded {
  Taken,     // that copy took them all
  NoCopy,    // no copy of this build took them within the limit
  Earlier,   // the copy that holds the home is an earlier build, which takes no link of this one
};
// Hands links that this copy took but will not handle, as it ends, to the copy that runs next:
// the one control.json names, never this one (the file may still name it until the next copy
// writes its own), within the limit. The links never reach the log: they may hold an upload key.
LinksHanded hand_links_to_holder(const std::vector<std::string>& links,
                                 std::chrono::milliseconds limit = kLinkHandOverLimit,
                                 std::chrono::milliseconds pause = kLinkHandOverPause);

}  // namespace kv
