#pragma once
// Small desktop operations: opening things, the site-link check, dialogs, the launch agent,
// removing the app bundle after exit, and the process priority.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/platform.hpp"

namespace kv {

inline constexpr std::string_view kOkDialogScript =
    "display dialog (item 1 of argv) with title (item 2 of argv) buttons {\"OK\"} default button \"OK\" with icon note";
inline constexpr std::string_view kAskDefaultNoScript =
    "display dialog (item 1 of argv) with title (item 2 of argv) buttons {\"No\", \"Yes\"} default button \"No\" with "
    "icon note";
inline constexpr std::string_view kAskDefaultYesScript =
    "display dialog (item 1 of argv) with title (item 2 of argv) buttons {\"No\", \"Yes\"} default button \"Yes\" with "
    "icon note";

// Starts the system's opener on the target and returns at once. The error, "cannot open" and the
// target with the reason, is for a target that no opener was started for.
Outcome open_with_system(std::string_view target);
// True when the link is an https address on the service's own host (or its www. form) holding
// only printable characters other than space, quote and backslash.
bool is_site_link(std::string_view link);
// Opens the link when it passes is_site_link. Else it is refused: the refusal is logged and the
// error is "that link is not a" page of the service's host; a link the opener could not take
// gives open_with_system's error.
Outcome open_site_link(std::string_view link);

// Runs the dialog tool with the script inside "on run argv", the message and title as arguments.
// Once the home's gate is closed (core/home_gate.hpp) no dialog but a notice is shown: a question
// answers No.
Result<platform::ChildResult> run_osascript(std::string_view script, std::string_view message, std::string_view title);
void show_ok_dialog(std::string_view message);
// The same message for a process that must not wait on it: the dialog's tool is started on its
// own, not waited for, and may outlive this process. Nothing when it cannot be started.
void show_notice(std::string_view message);
// Yes only when the dialog answered Yes; No when it ran and failed; the default when the tool
// cannot be started.
bool ask_yes_no(std::string_view message, bool default_answer);
// The same question, with none for a tool that cannot be started: the question was never shown,
// and the caller decides what that counts as.
std::optional<bool> ask_yes_no_if_shown(std::string_view message, bool default_answer);
// Whether the dialogs' tool can be started here, so that a question would be shown.
bool dialogs_can_be_shown();

// ~/Library/LaunchAgents/<bundle id>.plist; none without a home folder, where a launch agent
// would land below the working folder.
std::optional<std::filesystem::path> launch_agent_path();
std::string launch_agent_plist(std::string_view label, const std::filesystem::path& program);
// Writes the launch agent for the program, or removes it when there is none (with no home folder,
// nothing is written or removed).
void set_start_at_login(const std::optional<std::filesystem::path>& program);

// Deletes the bundle 3 seconds after this process has gone; the path never becomes shell text.
void schedule_bundle_removal(const std::filesystem::path& bundle);

void lower_process_priority();

}  // namespace kv
