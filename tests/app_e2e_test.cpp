// The built program, started as a user would.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>
#include <thread>

#include "core/constants.hpp"
#include "main/instance.hpp"
#include "platform/platform.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

class Program : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"KV_HOME", (home.path() / "home").string()}, {"HOME", (home.path() / "user").string()},
            {"KV_SECRETS_FILE", (home.path() / "secrets.json").string()}};
  }
  TempDir home;
};

TEST_F(Program, VersionAndHelp) {
  Child version(KV_BINARY_PATH, {"--version"}, env());
  EXPECT_EQ(version.wait_for(10s), 0);
  EXPECT_EQ(version.out(), fmt::format("Korvane {}\n", kAppVersion));
  Child help(KV_BINARY_PATH, {"--background", "--help"}, env());
  EXPECT_EQ(help.wait_for(10s), 0);
  EXPECT_EQ(help.out(), fmt::format("Korvane 1.4.1\n  --background  --uninstall [--quiet]  --self-test  --version\n"
                                    "  --parse-log <file>  --parse-sv <file>\n"
                                    "Exit status {}: Korvane is already running but does not answer.\n"
                                    "Exit status {}: Korvane cannot lock its home folder (standard error says "
                                    "which file and why).\n",
                                    kAlreadyRunningExitStatus, kNoLockExitStatus));
  // One-shot commands touch nothing: no home folder is made.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "home"));
}

TEST_F(Program, NormalStartRunsUntilQuitAndHoldsTheLock) {
  Child app(KV_BINARY_PATH, {"--background", "--parse-log"}, env());
  ASSERT_TRUE(app.started());
  // The app runs: home folder, lock and log appear; nothing ends it on its own. On a loaded
  // machine start-up may take a while: the lock is waited for, with room to spare.
  const auto lock_path = home.path() / "home/instance.lock";
  for (int i = 0; i < 300 && !std::filesystem::exists(lock_path); ++i)
    ASSERT_EQ(app.wait_for(100ms), std::nullopt) << app.err();
  EXPECT_EQ(app.wait_for(1500ms), std::nullopt) << app.err();
  ASSERT_TRUE(std::filesystem::exists(lock_path));
  EXPECT_EQ(std::filesystem::status(home.path() / "home").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A second process cannot take the lock while the first runs: neither the home folder's nor
  // the lock file's, which is all an earlier version looks at.
  platform::InstanceLock second = platform::host().lock_instance_file(lock_path);
  EXPECT_TRUE(second.busy());
  platform::host().close_file(second.fd);
  platform::InstanceLock folder = platform::host().lock_folder(home.path() / "home");
  EXPECT_TRUE(folder.busy());
  platform::host().close_file(folder.fd);

  // The control server runs and has told other processes where to find it. On a loaded machine
  // that may take a while after the lock: it is waited for, with room to spare.
  const auto control = home.path() / "home/control.json";
  for (int i = 0; i < 300 && !std::filesystem::exists(control); ++i) std::this_thread::sleep_for(100ms);
  const std::string log = TempDir::read(home.path() / "home/app.log");
  EXPECT_EQ(log.find("app window server failed"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(control));

  app.write_stdin("quit\n");
  EXPECT_EQ(app.wait_for(10s), 0) << app.err();

  // Once it has ended the lock is free again.
  platform::InstanceLock after = platform::host().lock_instance_file(lock_path);
  EXPECT_TRUE(after.held);
  platform::host().close_file(after.fd);
}

TEST_F(Program, ALinkWithVersionStartsTheAppInstead) {
  Child app(KV_BINARY_PATH, {"KORVANE://pair?key=x", "--version"}, env());
  EXPECT_EQ(app.wait_for(1000ms), std::nullopt);
  EXPECT_EQ(app.out(), "");
  app.close_stdin();  // standard input closing is not a quit
  EXPECT_EQ(app.wait_for(500ms), std::nullopt);
}

}  // namespace
}  // namespace kv
