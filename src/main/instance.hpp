#pragma once
// The single instance: asking a running copy to do something, comparing folder paths, and the
// self-install of a copy started from outside the applications folders.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/control_client.hpp"
#include "app/home_lock.hpp"
#include "core/json.hpp"
#include "main/startup.hpp"
#include "platform/platform.hpp"

namespace kv {

// A second start that is not answered tries again after this pause, until this long has passed
// since its first try (twice at least): a running copy busy for a moment gets its time to answer.
inline constexpr std::chrono::seconds kForwardRetryPause{3};
inline constexpr std::chrono::seconds kForwardTryingTime{15};
// The exit status of a second start that the running copy, which holds the instance lock, does
// not answer: it never runs a second engine on the same home folder.
inline constexpr int kAlreadyRunningExitStatus = 3;
inline constexpr std::string_view kAlreadyRunningText =
    "Korvane is already running but does not answer. Quit it from its menu, or wait a moment, and start it again.";
// After a self-install the new copy gets this long to answer the link's post, tried this often.
inline constexpr std::chrono::seconds kInstalledLinkPostLimit{15};
inline constexpr std::chrono::milliseconds kInstalledLinkPostPause{500};

// A start that meets the lock held: how long it waits for a copy that is going away (a quitting
// app, or the copy an update or a self-install hands over from) before it gives up on it.
inline constexpr std::chrono::seconds kLockWaitForQuitting{15};
inline constexpr std::chrono::seconds kLockWaitForHandOver{20};
inline constexpr std::chrono::milliseconds kLockWaitPause{200};
// The exit status of a start that can take no lock at all (a folder in the lock file's place, a
// link to nowhere, no room for the file): it never runs without one.
inline constexpr int kNoLockExitStatus = 4;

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
  NoAnswer,      // the copy that holds the lock never answered
};

// A start that found the home's lock held elsewhere. A start that an update or a self-install
// made (`hand_over`) waits for the copy it replaces to let the lock go first. Then the request is
// posted; a quitting copy is waited for; one that does not answer is asked again after the pause,
// until the trying time has passed since the first post (twice at least), and between the posts
// the lock is tried again, so a copy that has ended meanwhile leaves this start to run.
SecondStart forward_or_take_over(HomeLock& lock, const Json& request, bool hand_over, const LockWaits& waits = {});

// Tries the lock until it is held or the time has passed.
bool wait_for_home_lock(HomeLock& lock, std::chrono::milliseconds limit,
                        std::chrono::milliseconds pause = kLockWaitPause);

// What a start that can take no lock says, on standard error and in the log; the exit status.
int report_no_lock(const HomeLock::Attempt& attempt);

// What a second start says when the running copy does not answer: the text on standard error
// and, where one can be shown, in a dialog. The exit status to end with.
int report_already_running();

// The path made absolute with links resolved (unchanged when that fails), Unicode lower-cased.
std::string canonical_lower_path(const std::filesystem::path& path);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// True when the running executable lies in an app bundle whose folder is neither applications
// folder and --run-here was not given.
bool self_install_wanted(const std::vector<std::string>& args);

// Installs the running bundle into an applications folder, relaunches the installed copy and
// hands it the link; the exit status start-up ends with (0 after success, 1 after a failure,
// which has been logged and shown). Closes the lock file first: the new copy takes the lock.
int self_install(const StartArgs& start, HomeLock& lock);

// Posts {"args": [link]} to the freshly started copy until it answers, within the time limit.
// Only a control.json whose token differs from `old_token` (the one there before the relaunch,
// if any) names the new copy: until then the file names a copy that has quit, whose port
// anyone may have taken since, and the link may hold an upload key.
bool post_link_to_installed_copy(const std::string& link, const std::optional<std::string>& old_token = std::nullopt,
                                 std::chrono::milliseconds limit = kInstalledLinkPostLimit,
                                 std::chrono::milliseconds pause = kInstalledLinkPostPause);

}  // namespace kv
