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
// The uninstall's questions, in the order they are asked (both default to No).
inline constexpr std::string_view kUninstallQuestion =
    "Uninstall Korvane?\n\nThis removes the app, its start-up entry, your saved upload key, its logs, and the "
    "VI-Divav and VA-Dodov addons from every WoW folder.";
inline constexpr std::string_view kDeleteSavedDataQuestion =
    "Also delete your saved addon data (VI-Divav/VA-Dodov settings and history)?";
// Where the uninstall's questions cannot be shown it changes nothing: the way that needs none.
inline constexpr std::string_view kUninstallWithoutQuestionsText =
    "The uninstall's questions can't be shown on this computer, so nothing was removed. To remove Korvane "
    "without them (your saved addon data stays), run korvane --uninstall --quiet in a terminal.";
// Logs that text at WARN and gives it, for the one who asked.
std::string_view report_uninstall_without_questions();
// Addon folders the uninstall removes, and the names whose saved data it deletes when asked, in
// this order.
inline constexpr std::string_view kUninstalledAddonFolders[] = {"VI-Divav", "VA-Dodov", "Korvane", "KorvaneSpeedrun"};
inline constexpr std::string_view kUninstalledSavedData[] = {"VI-Divav", "VA-Dodov", "Korvane"};
// The combat-log archive inside an installation's Logs folder.
inline constexpr std::string_view kCombatLogArchiveFolder = "Korvane-archive";

// What an uninstall on the command line says when a copy that runs on the home did not quit (or
// another process holds its lock): it removes nothing; the exit status.
inline constexpr std::string_view kUninstallCopyRunsText =
    "Korvane was not removed: a copy of it that runs did not quit. Quit it and try again.";
inline constexpr int kUninstallCopyRunsExitStatus = 3;
// Asks its questions unless quiet, removes everything the app put on the computer and ends the
// process with status 0. `running_app` is the shared state when the uninstall runs inside the
// running app, null on the command line: then the copy that runs on the home is asked to quit
// first, and the home's lock is held from then to the end; when it cannot be had within
// kStopWaitLimit nothing is removed, the refusal is said (standard error, the log and, unless
// quiet, a dialog) and kUninstallCopyRunsExitStatus is returned. Otherwise it returns 0 only when
// the user declines the first question, or when the question cannot be shown (then the log says
// so, and on the command line standard error too).
int uninstall(bool quiet, AppState* running_app);
// The body of the thread the control page and the tray start: the uninstall with its questions,
// inside the running app; lets go of the shared state when the user declined.
void uninstall_thread_body(std::shared_ptr<AppState> app);
// Removes the companion addons and the folders of the addons before them from every
// installation (ignored ones and those of any flavour included), after cleaning leftovers of
// interrupted installs; with `delete_saved_data` also their saved-data files (with the ".bak"
// copies beside them) and the combat-log archive. Only `removed` of the report is filled, one
// text per removal in the order they happened.
InstallReport remove_addons_from_all_installs(const std::vector<WowClient>& installs, bool delete_saved_data);
// "Korvane has been removed."
std::string uninstall_done_text();
// The closing dialog's text: the done text, what was removed, whether saved data stayed, and the
// app home folder when it was kept because it holds other files.
std::string uninstall_summary_text(const std::vector<std::string>& removed, bool saved_data_kept,
                                   const std::optional<std::filesystem::path>& home_kept = std::nullopt);
// Whether the uninstall may remove this app home folder: never an empty path, the file system's
// root, or the user's home folder or a folder above it, whatever KV_HOME says.
bool app_home_is_removable(const std::filesystem::path& home);
// What the app keeps in its home folder, by name: with the secrets file and its temporary sibling
// when KV_SECRETS_FILE puts them there, the only entries the uninstall removes there. KV_HOME may
// name a folder that holds the user's own files too.
inline constexpr std::string_view kAppHomeEntries[] = {
    "settings.json", "settings.tmp",     "settings.json.broken", "settings.json.broken.tmp",
    "state.json",    "state.tmp",        "state.json.broken",    "state.json.broken.tmp",
    "control.json",  "control.tmp",      "app.log",              "app.log.1",
    "instance.lock", "parser-data.json", "parser-data.tmp",      "outbox",
    "addons",        "update",
};
// Removes the app's own entries from its home folder (KV_HOME resolved, links in it followed to
// the folder the app wrote to; an entry that is a link goes as the link), then the folder itself
// when nothing else is left in it, and a link that named it. Gives the folder when it was kept:
// it holds other files, or it is a folder the uninstall never removes.
std::optional<std::filesystem::path> remove_app_home(const std::filesystem::path& home);
// Failure texts of the self-install.
inline constexpr std::string_view kNoBundleText = "run the app from its .app bundle";
inline constexpr std::string_view kCopyFailedText = "could not copy the app to Applications";
inline constexpr std::string_view kNoHomeFolderText = "no home folder is known, so there is no Applications folder to install into";
// Failure text of an app update that has no install location.
inline constexpr std::string_view kNoUpdatePlaceText = "there is no Applications folder to put the update in";

// The executable inside a bundle.
inline constexpr std::string_view kBundleExecutable = "Contents/MacOS/Korvane";

// The path itself or the nearest folder above it whose extension is exactly "app".
std::optional<std::filesystem::path> app_bundle_around(const std::filesystem::path& path);
// The bundle around the running executable.
std::optional<std::filesystem::path> enclosing_app_bundle();
// Starts the bundle around the executable (or the executable itself) with the arguments.
Outcome relaunch_app(const std::filesystem::path& executable, const std::vector<std::string>& args);

// The user's applications folder: "Applications" in the home folder, or the relative
// "Applications" when no home folder is known. Where the app counts as installed starts from it,
// and so does where it installs itself, though never from the relative folder.
std::filesystem::path user_applications_folder();

// Where Korvane.app lives or belongs: an existing one in the system's applications folder, else
// one in the user's, else the system's folder when a file can be written there, else the user's.
// Creates no folder. Always an absolute place: none when no home folder is known and the system's
// folder neither holds the bundle nor takes a file, since a relative one would be read against
// whatever the working folder happens to be.
std::optional<std::filesystem::path> app_bundle_install_path();
// app_bundle_install_path joined with the bundle's executable; none when that is none.
std::optional<std::filesystem::path> app_executable_path();

// Copies the bundle into a staging folder beside the target, then swaps it in: an installed copy
// at the target is moved aside until the new one is in place, then removed, and put back when the
// swap fails. A failed copy leaves the target untouched and gives kCopyFailedText; a failed
// rename gives the system's text.
Outcome put_app_bundle_in_place(const std::filesystem::path& source, const std::filesystem::path& target);
// The staging folder and the aside name beside a target Korvane.app.
std::filesystem::path bundle_staging_path(const std::filesystem::path& target);
std::filesystem::path bundle_aside_path(const std::filesystem::path& target);

}  // namespace kv
