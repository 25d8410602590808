#pragma once
// Installation and removal services that start-up calls.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addons/installer.hpp"
#include "core/result.hpp"

namespace kv {

class AppState;

// Runs before the engine starts after --setup (first true), --installed or --updated-from:
// removes the update work folder, installs or updates the companion addons once with the saved
// settings and state, records this version in state.json and logs a summary. Never fails.
InstallReport after_install_or_update(bool first);
// <home>/update, where an app update is unpacked.
std::filesystem::path update_work_dir();
// Asks its questions unless quiet, removes the app's traces and ends the process when done;
// returns when the user declines.
void uninstall(bool quiet, bool from_running_app);
// The body of the thread the control page and the tray start: the uninstall with its questions,
// inside the running app. Returns only when the user declined.
void uninstall_thread_body(std::shared_ptr<AppState> app);
// Asks a running instance to quit and, when it agreed, waits until it has gone: its control.json
// unreadable or its port refusing connections, polled every 400 ms for at most 20 s, then 600 ms
// more for it to let go of its files.
void stop_running_instance();
inline constexpr std::chrono::seconds kStopWaitLimit{20};
inline constexpr std::chrono::milliseconds kStopPollPause{400};
inline constexpr std::chrono::milliseconds kStopConnectLimit{300};
inline constexpr std::chrono::milliseconds kStopFinalPause{600};

// Failure texts of the self-install.
inline constexpr std::string_view kNoBundleText = "run the app from its .app bundle";
inline constexpr std::string_view kCopyFailedText = "could not copy the app to Applications";

// The executable inside a bundle.
inline constexpr std::string_view kBundleExecutable = "Contents/MacOS/Korvane";

// The path itself or the nearest folder above it whose extension is exactly "app".
std::optional<std::filesystem::path> app_bundle_around(const std::filesystem::path& path);
// The bundle around the running executable.
std::optional<std::filesystem::path> enclosing_app_bundle();
// Starts the bundle around the executable (or the executable itself) with the arguments.
Outcome relaunch_app(const std::filesystem::path& executable, const std::vector<std::string>& args);

// Where Korvane.app lives or belongs: an existing one in the system's applications folder, else
// one in the user's, else the system's folder when a file can be written there, else the user's.
// Creates no folder.
std::filesystem::path app_bundle_install_path();
// app_bundle_install_path joined with the bundle's executable.
std::filesystem::path app_executable_path();

// Copies the bundle into a staging folder beside the target, then swaps it in: an installed copy
// at the target is moved aside until the new one is in place, then removed, and put back when the
// swap fails. A failed copy leaves the target untouched and gives kCopyFailedText; a failed
// rename gives the system's text.
Outcome put_app_bundle_in_place(const std::filesystem::path& source, const std::filesystem::path& target);
// The staging folder and the aside name beside a target Korvane.app.
std::filesystem::path bundle_staging_path(const std::filesystem::path& target);
std::filesystem::path bundle_aside_path(const std::filesystem::path& target);

}  // namespace kv
