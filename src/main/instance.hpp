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
#include "app/home_instance.hpp"
#include "core/json.hpp"
#include "main/startup.hpp"
#include "platform/platform.hpp"

namespace kv {

// The exit status of a second start that the running copy, which holds the instance lock, does
// not answer: it never runs a second engine on the same home folder.
inline constexpr int kAlreadyRunningExitStatus = 3;
inline constexpr std::string_view kAlreadyRunningText =
    "Korvane is already running but does not answer. Quit it from its menu, or wait a moment, and start it again.";
// After a self-install the new copy gets this long to answer the link's post, tried this often.
inline constexpr std::chrono::seconds kInstalledLinkPostLimit{15};
inline constexpr std::chrono::milliseconds kInstalledLinkPostPause{500};

// The exit status of a start that can take no lock at all (a folder in the lock file's place, a
// link to nowhere, no room for the file): it never runs without one.
inline constexpr int kNoLockExitStatus = 4;

// What a start that can take no lock says, on standard error, in the log and, where one can be
// shown, in a dialog; the exit status.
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

// What a self-install says when the installed copy never took the link it was started with.
inline constexpr std::string_view kLinkNotHandedText =
    "Korvane was installed, but it did not take the link it was opened with. Open the link again once Korvane runs.";

// Installs the running bundle into an applications folder, relaunches the installed copy and
// hands it the link; the exit status start-up ends with (0 after success, 1 after a failure,
// which has been logged and shown; kAlreadyRunningExitStatus when the installed copy did not
// take the link, which has been said too). A copy that runs on the home, of this build or an
// earlier one, is asked to quit and waited for by the lock, which is let go before the
// relaunch: the new copy takes it.
int self_install(const StartArgs& start, HomeInstance& instance);

// Posts {"args": [link]} to the freshly started copy until it answers, within the time limit.
// Only a control.json whose token differs from `old_token` (the one there before the relaunch,
// if any) names the new copy: until then the file names a copy that has quit, whose port
// anyone may have taken since, and the link may hold an upload key.
bool post_link_to_installed_copy(const std::string& link, const std::optional<std::string>& old_token = std::nullopt,
                                 std::chrono::milliseconds limit = kInstalledLinkPostLimit,
                                 std::chrono::milliseconds pause = kInstalledLinkPostPause);

}  // namespace kv
