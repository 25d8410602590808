// Start-up's decisions from its arguments.
#include <gtest/gtest.h>

#include "main/startup.hpp"

namespace kv {
namespace {

using Args = std::vector<std::string>;

TEST(StartArgs, ALinkReplacesEveryArgument) {
  struct Case {
    Args raw;
    Args args;
    std::optional<std::string> link;
    bool background;
  } cases[] = {
      {{}, {}, std::nullopt, false},
      {{"--background"}, {"--background"}, std::nullopt, true},
      {{"--BACKGROUND", "--background=1"}, {"--BACKGROUND", "--background=1"}, std::nullopt, false},
      {{"korvane://pair?k=1", "--version"}, {"korvane://pair?k=1"}, "korvane://pair?k=1", false},
      {{"--background", "KORVANE://Pair"}, {"KORVANE://Pair"}, "KORVANE://Pair", false},
      {{"x", "Korvane://a", "korvane://b"}, {"Korvane://a"}, "Korvane://a", false},
      {{"korvane:/nope"}, {"korvane:/nope"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const StartArgs s = start_args(c.raw);
    EXPECT_EQ(s.args, c.args);
    EXPECT_EQ(s.link, c.link);
    EXPECT_EQ(s.background, c.background);
  }
}

// Priority doesn't follow the order typed: version beats help, help beats the self-test, and the
// self-test beats uninstall. A command that needs a file is passed over when nothing follows it,
// so "--parse-sv s.lua --parse-log" falls through to ParseSv.
TEST(OneShotCommands, FixedOrderAndWholeArgumentsOnly) {
  struct Case {
    Args args;
    OneShot command;
    // The next argument is taken as it stands, even if it looks like an option: "--parse-log
    // --parse-sv s.lua" gives the file "--parse-sv".
    std::string file;
    // Reported just together with an uninstall; --quiet alone gives no command and stays false.
    bool quiet = false;
  } cases[] = {
      {{}, OneShot::None, ""},
      {{"--help", "--version"}, OneShot::Version, ""},
      {{"--self-test", "--help"}, OneShot::Help, ""},
      {{"--uninstall", "--self-test"}, OneShot::SelfTest, ""},
      {{"--parse-sv", "a.lua", "--parse-log", "b.txt"}, OneShot::ParseLog, "b.txt"},
      {{"--parse-log"}, OneShot::None, ""},
      {{"--parse-log", "--parse-sv", "s.lua"}, OneShot::ParseLog, "--parse-sv"},
      {{"--parse-sv", "s.lua", "--parse-log"}, OneShot::ParseSv, "s.lua"},
      {{"--verify-manifest", "m.json", "--parse-sv", "s"}, OneShot::VerifyManifest, "m.json"},
      {{"--verify-manifest"}, OneShot::None, ""},
      {{"--parse-sv"}, OneShot::None, ""},
      {{"--uninstall"}, OneShot::Uninstall, "", false},
      {{"--quiet", "--uninstall"}, OneShot::Uninstall, "", true},
      {{"--quiet"}, OneShot::None, ""},
      {{"--VERSION", "--version=1", "-version", "--help "}, OneShot::None, ""},
      {{"korvane://x"}, OneShot::None, ""},
  };
  for (const auto& c : cases) {
    const OneShotChoice got = one_shot_command(c.args);
    EXPECT_EQ(got.command, c.command) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.file, c.file) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.quiet, c.quiet) << ::testing::PrintToString(c.args);
  }
  // A link given with --version leaves only the link, so nothing prints and the app starts.
  EXPECT_EQ(one_shot_command(start_args({"korvane://x", "--version"}).args).command, OneShot::None);
}

// The forwarded request carries the link and the show flag, so --setup and the like leave its args
// empty. A link or --background turns show off.
TEST(StartArgs, ForwardAfterInstallAndFirstAction) {
  struct Case {
    Args raw;
    std::string forward;
    // Three states: no value for an ordinary start, true for --setup, false for --installed or
    // --updated-from. With both --setup and --installed, true wins.
    std::optional<bool> after_install;
    // A link is sent whatever else was typed. --setup opens the home page even with --background,
    // while a finished install or update opens nothing.
    FirstAction first;
  } cases[] = {
      {{}, R"({"args":[],"show":true})", std::nullopt, FirstAction::OpenHome},
      {{"--background"}, R"({"args":[],"show":false})", std::nullopt, FirstAction::Nothing},
      {{"korvane://pair"}, R"({"args":["korvane://pair"],"show":false})", std::nullopt, FirstAction::SendLink},
      {{"korvane://pair", "--background"}, R"({"args":["korvane://pair"],"show":false})", std::nullopt,
       FirstAction::SendLink},
      {{"--setup"}, R"({"args":[],"show":true})", true, FirstAction::OpenHome},
      {{"--setup", "--background"}, R"({"args":[],"show":false})", true, FirstAction::OpenHome},
      {{"--installed"}, R"({"args":[],"show":true})", false, FirstAction::Nothing},
      {{"--updated-from", "1.4.0"}, R"({"args":[],"show":true})", false, FirstAction::Nothing},
      {{"--installed", "--setup"}, R"({"args":[],"show":true})", true, FirstAction::OpenHome},
      {{"--parse-log"}, R"({"args":[],"show":true})", std::nullopt, FirstAction::OpenHome},
  };
  for (const auto& c : cases) {
    const StartArgs s = start_args(c.raw);
    EXPECT_EQ(forward_request(s.link, s.background).dump(), c.forward) << ::testing::PrintToString(c.raw);
    // Reads the arguments that remain after the link rule, so an install flag typed beside a link
    // has no effect here.
    EXPECT_EQ(after_install_step(s.args), c.after_install) << ::testing::PrintToString(c.raw);
    EXPECT_EQ(first_action(s), c.first) << ::testing::PrintToString(c.raw);
  }
}

}  // namespace
}  // namespace kv
