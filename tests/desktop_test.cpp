// Desktop utilities: site links, dialogs, the launch agent, bundle removal and priority.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <fmt/core.h>

#include "core/constants.hpp"
#include "desktop/desktop.hpp"
#include "support/app_home.hpp"
#include "support/file_tree.hpp"
#include "support/working_folder.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::AppHomeTest;
using testing::TempDir;

// Runs the desktop helpers against `fake`, which records opened targets, launchctl calls, program
// runs and priority changes. Two tests switch on real processes, so that a stub dialog tool and
// the bundle removal really execute. Results are read from three places: the records in `fake`,
// the lines of app.log under `home()`, and files in temporary folders. Records and log lines pile
// up within a test, so a test that counts them after earlier calls first clears the record or
// deletes app.log.
class Desktop : public ::testing::Test, public AppHomeTest {};

// The table pins the accepted shape: lowercase https, the bare host or its www form, then nothing,
// a path, a query or a fragment. A port, user part, other subdomain or longer host name is refused
// even though the service host appears in the text. In the path, non-ASCII letters pass, but
// spaces, quotes, backslashes and control characters do not, including U+0085, which takes two
// bytes in UTF-8.
TEST_F(Desktop, SiteLinksOpenOnlyOnTheServiceHost) {
  const std::string host(kServiceHost);
  struct Case {
    std::string link;
    bool opens;
  } cases[] = {
      {"https://" + host + "/u/mira", true},
      {"https://www." + host + "/u/mira", true},
      {"https://" + host, true},
      {"https://" + host + "?x", true},
      {"https://" + host + "#y", true},
      {"https://" + host + "/caf\xC3\xA9", true},
      {"http://" + host + "/u", false},
      {"HTTPS://" + host + "/u", false},
      {"https://" + host + ":443/u", false},
      {"https://K" + host.substr(1) + "/u", false},
      {"https://evil." + host + "/u", false},
      {"https://" + host + ".evil.example/u", false},
      {"https://user@" + host + "/u", false},
      {"https://" + host + "/a b", false},
      {"https://" + host + "/a\"b", false},
      {"https://" + host + "/a\\b", false},
      {"https://" + host + "/a\tb", false},
      {"https://" + host + "/a\x7F", false},
      {"https://" + host + "/a\xC2\x85", false},
      {"https:///" + host, false},
  };
  for (const auto& c : cases) {
    fake.opened.clear();
    // Each case starts without a log, so the count of exactly one line below belongs to this link
    // alone.
    std::filesystem::remove(home() / "app.log");
    const auto opened = open_site_link(c.link);
    EXPECT_EQ(opened.has_value(), c.opens) << c.link;
    if (!opened) {
      EXPECT_EQ(opened.error(), fmt::format("that link is not a {} page", host));
    }
    if (c.opens) {
      EXPECT_EQ(fake.opened, std::vector<std::string>{c.link});
      EXPECT_TRUE(log_lines().empty());
    } else {
      EXPECT_TRUE(fake.opened.empty()) << c.link;
      ASSERT_EQ(log_lines().size(), 1u) << c.link;
      EXPECT_TRUE(log_lines()[0].ends_with(fmt::format("WARN  refused to open a non-{} address: {}", host, c.link)));
    }
  }
}

// The limit counts code points, not bytes, so a multi-byte character must not be split. The first
// link is plain ASCII, where both counts agree; the second tells them apart.
TEST_F(Desktop, RefusedLongLinksAreLoggedCutTo120CodePoints) {
  const std::string link = "http://x/" + std::string(491, 'a');
  ASSERT_EQ(link.size(), 500u);
  EXPECT_FALSE(open_site_link(link));
  EXPECT_TRUE(log_lines()[0].ends_with("address: " + link.substr(0, 120)));
  // Drops the first refusal, so that `log_lines()[0]` is the second one.
  std::filesystem::remove(home() / "app.log");
  std::string wide = "http://";
  for (int i = 0; i < 130; ++i) wide += "\xC3\xA9";
  EXPECT_FALSE(open_site_link(wide));
  std::string want = "http://";
  for (int i = 0; i < 113; ++i) want += "\xC3\xA9";
  EXPECT_TRUE(log_lines()[0].ends_with("address: " + want));
}

// A stand-in for the dialog tool: prints its arguments, then behaves as the mode file says.
void write_stub_tool(const std::filesystem::path& path, const std::string& body) {
  // The interpreter line and the execute permission set below let the file be started directly,
  // like the real tool.
  TempDir::write(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// The default answer counts only when there is no tool to ask. A tool that ran but failed, or
// printed no button, means no, even where the default is yes; so a dialog that could not be shown
// never confirms a removal.
TEST_F(Desktop, DialogAnswers) {
  fake.real_processes = true;
  const auto tool = home() / "osascript";
  fake.places.osascript = tool;
  struct Case {
    std::string body;  // the tool's script; empty: no tool at all
    bool default_answer;
    bool answer;
  } cases[] = {
      {"echo 'button returned:Yes'\n", false, true},
      {"echo 'button returned:No'\n", true, false},
      {"echo 'execution error: No user interaction allowed.' >&2; exit 1\n", true, false},
      {"exit 0\n", true, false},
      {"", true, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // The previous case's stub must go first, or an empty body would run that stub instead of
    // finding no tool.
    std::filesystem::remove(tool);
    if (!c.body.empty()) write_stub_tool(tool, c.body);
    EXPECT_EQ(ask_yes_no("Remove Korvane?", c.default_answer), c.answer) << c.body;
  }
  // The texts reach the script as arguments after "--", never inside the script.
  write_stub_tool(tool, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
  // The message carries both kinds of quote and a command substitution; the stub prints one
  // argument per line, so any quoting, splitting or expansion on the way would change the output.
  auto r = run_osascript(kOkDialogScript, "it's \"quoted\" $(x)", kDisplayName);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, fmt::format("-e\non run argv\n-e\n{}\n-e\nend run\n--\nit's \"quoted\" $(x)\nKorvane\n", kOkDialogScript));
  fake.run_calls.clear();
  show_ok_dialog("Korvane could not start its worker.");
  ASSERT_EQ(fake.run_calls.size(), 1u);
  // Index 0 is the program, followed by "-e", "on run argv", "-e" and then the script, which puts
  // the script at index 4.
  EXPECT_EQ(fake.run_calls[0][4], kOkDialogScript);
  ask_yes_no("q", true);
  EXPECT_EQ(fake.run_calls[1][4], kAskDefaultYesScript);
  ask_yes_no("q", false);
  EXPECT_EQ(fake.run_calls[2][4], kAskDefaultNoScript);
}

// The whole file is compared, so a changed key or space fails too. The program path holds &, < and
// >, which must be escaped in XML text; double quotes may stay as they are there.
TEST_F(Desktop, LaunchAgentIsWrittenExactlyAndRemoved) {
  const std::filesystem::path program = "/Applications/Korvane & \"Co\" <x>.app/Contents/MacOS/Korvane";
  set_start_at_login(program);
  const auto plist = *fake.home / "Library/LaunchAgents" / (std::string(kBundleId) + ".plist");
  EXPECT_EQ(TempDir::read(plist),
            fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                        "<plist version=\"1.0\">\n"
                        "<dict>\n"
                        "  <key>Label</key><string>{}</string>\n"
                        "  <key>ProgramArguments</key><array><string>/Applications/Korvane &amp; \"Co\" &lt;x&gt;.app/"
                        "Contents/MacOS/Korvane</string><string>--background</string></array>\n"
                        "  <key>RunAtLoad</key><true/>\n"
                        "  <key>ProcessType</key><string>Background</string>\n"
                        "  <key>LimitLoadToSessionType</key><string>Aqua</string>\n"
                        "</dict>\n"
                        "</plist>\n",
                        kBundleId));
  set_start_at_login(std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(plist));
  // One call after both a write and a removal: writing the agent does not run launchctl, only
  // removing it does.
  ASSERT_EQ(fake.launchctl_calls.size(), 1u);
  EXPECT_EQ(fake.launchctl_calls[0], (std::vector<std::string>{"bootout", fmt::format("gui/501/{}", kBundleId)}));
  set_start_at_login(std::nullopt);  // a missing agent is fine
}

// A home that is missing, empty or relative gives no usable place. Joined to
// "Library/LaunchAgents", the last two would resolve against the working folder, so the test
// enters a folder of its own and puts decoy agents at exactly those two paths.
TEST_F(Desktop, WithoutAHomeFolderNoLaunchAgentIsWrittenOrRemoved) {
  testing::ScopedWorkingFolder work(dir / "work");
  ASSERT_TRUE(work.entered());
  // Agents a relative place would name: below the working folder, not the user's.
  const std::string name = std::string(kBundleId) + ".plist";
  const fs::path elsewhere[] = {dir / "work/Library/LaunchAgents" / name, dir / "work/rel/Library/LaunchAgents" / name};
  for (const fs::path& agent : elsewhere) TempDir::write(agent, "not ours");
  // Comparing the whole tree afterwards also catches new files or folders beside the decoys.
  const auto before = testing::tree_of(dir / "work");
  for (const auto& home : {std::optional<fs::path>(), std::optional<fs::path>(""), std::optional<fs::path>("rel")}) {
    SCOPED_TRACE(home.value_or("(none)").string());
    fake.home = home;
    EXPECT_EQ(launch_agent_path(), std::nullopt);
    set_start_at_login(fs::path("/Applications/Korvane.app/Contents/MacOS/Korvane"));
    set_start_at_login(std::nullopt);
    for (const fs::path& agent : elsewhere) EXPECT_EQ(TempDir::read(agent), "not ours");
  }
  EXPECT_EQ(testing::tree_of(dir / "work"), before);
}

TEST_F(Desktop, BundleRemovalRunsNothingThePathSpells) {
  fake.real_processes = true;
  const auto marker = home() / "marker";
  // The name holds a single quote, two forms of command substitution, an escaped quote and a
  // semicolon, so pasting it into a shell line would run `touch`. The marker's own path contains
  // slashes, so the name spreads over nested folders and the bundle is the innermost one.
  const std::string evil = fmt::format("Kor'vane $(touch {0}) `touch {0}` \\\" ; touch {0}.app", marker.string());
  const auto bundle = home() / evil;
  std::filesystem::create_directories(bundle / "Contents/MacOS");
  TempDir::write(bundle / "Contents/MacOS/Korvane", "x");
  // The limit of 2.5 s lies below the 3 s pause, so a call that waited for the removal would
  // exceed it.
  const auto start = std::chrono::steady_clock::now();
  schedule_bundle_removal(bundle);
  // Must not wait: the removal itself comes after a 3 s pause, and the bundle is still there.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << "must not wait";
  EXPECT_TRUE(std::filesystem::exists(bundle));
  // Polls for at least 10 s in steps of 100 ms, and stops as soon as the bundle is gone.
  for (int i = 0; i < 100 && std::filesystem::exists(bundle); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(bundle));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(std::filesystem::exists(home())) << "only the bundle goes";
}

TEST_F(Desktop, PriorityAndOpenerGoThroughTheSeam) {
  lower_process_priority();
  EXPECT_EQ(fake.lower_priority_calls, 1);
  EXPECT_TRUE(open_with_system("/some/folder"));
  EXPECT_EQ(fake.opened, std::vector<std::string>{"/some/folder"});
  // An opener that cannot be started: the target and the reason, for whoever asked.
  fake.open_error = "xdg-open is not installed";
  const auto failed = open_with_system("/some/folder");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot open /some/folder: xdg-open is not installed");
  const std::string link = "https://" + std::string(kServiceHost) + "/u";
  // The link passes the host check, so the opener's own error comes back rather than the refusal
  // text, and no warning is logged.
  const auto link_failed = open_site_link(link);
  ASSERT_FALSE(link_failed);
  EXPECT_EQ(link_failed.error(), "cannot open " + link + ": xdg-open is not installed");
  EXPECT_TRUE(log_lines().empty()) << "not refused";
}

}  // namespace
}  // namespace kv
