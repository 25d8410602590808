/*
 * Carries out desktop actions through the platform layer: opening links, asking questions through
 * osascript, managing the launch agent and deleting the app bundle. Links pass a strict host and
 * character check before they reach the system opener. Dialogs share one argument builder, and the
 * ones that wait for an answer first ask the home gate. Several actions are best effort and drop
 * their errors, so callers cannot tell whether they worked.
 */
#include "desktop/desktop.hpp"

#include <fmt/core.h>

#include <string>
#include <system_error>
#include <vector>

#include "core/constants.hpp"
#include "core/fs.hpp"
#include "core/home_gate.hpp"
#include "core/text.hpp"
#include "settings/log.hpp"

namespace kv {

namespace fs = std::filesystem;

Outcome open_with_system(std::string_view target) {
  auto opened = platform::current().open_with_system(target);
  if (!opened) return fail(fmt::format("cannot open {}: {}", utf8_lossy(target), opened.error()));
  return {};
}

namespace {

// Every code point of the link printable: none below U+0020, none from U+007F to U+009F, and no
// space, quote or backslash.
bool printable_link_text(std::string_view link) {
  const std::string text = utf8_lossy(link);
  // A link that utf8_lossy had to change is refused, so the byte scan below runs on exactly the
  // text that would be opened.
  if (text != link) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || c == ' ' || c == '"' || c == '\\') return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      // U+0085 is C2 85 and is refused, while U+00E9 is C3 A9 and passes.
      const auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace

bool is_site_link(std::string_view link) {
  constexpr std::string_view scheme = "https://";
  if (!link.starts_with(scheme)) return false;
  const std::string_view rest = link.substr(scheme.size());
  // The host runs to the first slash, question mark or hash, or to the end. A port or user name
  // stays part of it and fails the exact comparison below, as does a host in other letter case.
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  const std::string www = "www." + std::string(kServiceHost);
  if (host.empty() || (host != kServiceHost && host != www)) return false;
  return printable_link_text(link);
}

Outcome open_site_link(std::string_view link) {
  if (is_site_link(link)) return open_with_system(link);
  // The refused address is cut to 120 code points so that a huge link cannot flood the log.
  log_line(kWarn, fmt::format("refused to open a non-{} address: {}", kServiceHost, cut_code_points(utf8_lossy(link), 120)));
  return fail(fmt::format("that link is not a {} page", kServiceHost));
}

namespace {

// The three -e lines form one script whose handler receives the message and title as argv, so
// quotes in them are never read as AppleScript. The "--" keeps a message that starts with a hyphen
// from being taken as an option.
std::vector<std::string> osascript_argv(std::string_view script, std::string_view message, std::string_view title) {
  return {platform::current().locations().osascript.string(), "-e", "on run argv", "-e", std::string(script), "-e",
          "end run", "--", std::string(message), std::string(title)};
}

}  // namespace

Result<platform::ChildResult> run_osascript(std::string_view script, std::string_view message, std::string_view title) {
  return platform::current().run(osascript_argv(script, message, title));
}

void show_ok_dialog(std::string_view message) {
  // A copy whose home another copy has taken asks and tells nothing more.
  if (!through_home_gate()) return;
  (void)run_osascript(kOkDialogScript, message, kDisplayName);
}

void show_notice(std::string_view message) {
  (void)platform::current().spawn_detached(osascript_argv(kOkDialogScript, message, kDisplayName));
}

// A closed gate gives false, not none, so ask_yes_no answers No there even when its default is
// Yes.
std::optional<bool> ask_yes_no_if_shown(std::string_view message, bool default_answer) {
  // Nor does it ask: what would be done on a Yes is not done.
  if (!through_home_gate()) return false;
  auto r = run_osascript(default_answer ? kAskDefaultYesScript : kAskDefaultNoScript, message, kDisplayName);
  if (!r) return std::nullopt;
  // osascript prints the button pressed. A run that failed or was cancelled prints no such text
  // and so counts as No.
  return utf8_lossy(r->out).find("button returned:Yes") != std::string::npos;
}

bool dialogs_can_be_shown() {
  auto& p = platform::current();
  return p.can_start(p.locations().osascript);
}

bool ask_yes_no(std::string_view message, bool default_answer) {
  return ask_yes_no_if_shown(message, default_answer).value_or(default_answer);
}

std::optional<fs::path> launch_agent_path() {
  const auto home = platform::home_folder();
  if (!home) return std::nullopt;
  return *home / "Library/LaunchAgents" / (std::string(kBundleId) + ".plist");
}

std::string launch_agent_plist(std::string_view label, const fs::path& program) {
  std::string path = utf8_lossy(program.native());
  auto replace_all = [](std::string& s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text; otherwise the "&" inside "&amp;" would be found
    // again without end.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  };
  // The ampersand goes first: "a<b" becomes "a&lt;b", but in the reverse order its new "&" would
  // be escaped again, giving "a&amp;lt;b".
  replace_all(path, "&", "&amp;");
  replace_all(path, "<", "&lt;");
  replace_all(path, ">", "&gt;");
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key><string>{}</string>\n"
      "  <key>ProgramArguments</key><array><string>{}</string><string>--background</string></array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>ProcessType</key><string>Background</string>\n"
      "  <key>LimitLoadToSessionType</key><string>Aqua</string>\n"
      "</dict>\n"
      "</plist>\n",
      label, path);
}

void set_start_at_login(const std::optional<fs::path>& program) {
  const auto plist = launch_agent_path();
  if (program) {
    if (!plist) return;
    std::error_code ec;
    // The LaunchAgents folder may not exist yet. The error code form does not throw, and a failure
    // here shows up only as a file that is not written.
    fs::create_directories(plist->parent_path(), ec);
    (void)write_file_atomic(*plist, launch_agent_plist(kBundleId, *program));
    return;
  }
  auto& p = platform::current();
  // Removing the file alone would leave an already loaded agent in the session, so launchd is told
  // to unload it, even when no home folder is known.
  p.launchctl({"bootout", fmt::format("gui/{}/{}", p.user_id(), kBundleId)});
  if (!plist) return;
  std::error_code ec;
  // A file that is already absent is no error, so switching off twice is harmless.
  fs::remove(*plist, ec);
}

void schedule_bundle_removal(const fs::path& bundle) {
  // The path travels as the inner shell's first argument, so no character in it can change the
  // command that runs.
  (void)platform::current().spawn_detached(
      {"/bin/sh", "-c", "sleep 3; rm -rf -- \"$1\"", "sh", bundle.string()});
}

void lower_process_priority() { platform::current().lower_priority(); }

}  // namespace kv
