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

// A second start's forward: posted, and while that is not answered posted again after the pause,
// until the trying time has passed since the first post (twice at least). True when a post was
// answered.
bool forward_to_running_instance(const Json& request, std::chrono::milliseconds retry_pause = kForwardRetryPause,
                                 std::chrono::milliseconds trying_time = kForwardTryingTime);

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
int self_install(const StartArgs& start, platform::InstanceLock& lock);

// Posts {"args": [link]} to the freshly started copy until it answers, within the time limit.
// Only a control.json whose token differs from `old_token` (the one there before the relaunch,
// if any) names the new copy: until then the file names a copy that has quit, whose port
// anyone may have taken since, and the link may hold an upload key.
bool post_link_to_installed_copy(const std::string& link, const std::optional<std::string>& old_token = std::nullopt,
                                 std::chrono::milliseconds limit = kInstalledLinkPostLimit,
                                 std::chrono::milliseconds pause = kInstalledLinkPostPause);

}  // namespace kv
