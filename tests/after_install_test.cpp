// The step a freshly installed or updated copy runs before its engine starts: the update work
// folder goes, the addons are installed once with the saved settings, and state.json records
// this version and what waits for a running game.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>

#include "addons/packages.hpp"
#include "core/constants.hpp"
#include "install/install.hpp"
#include "outbox/installed_report.hpp"
#include "settings/settings.hpp"
#include "state/state.hpp"
#include "support/addon_zip.hpp"
#include "support/app_home.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class AfterInstall : public ::testing::Test, public testing::AppHomeTest {};

TEST_F(AfterInstall, InstallsOnceRecordsTheVersionAndWhatWaits) {
  const fs::path games = dir.path() / "games";
  fs::create_directories(games / "_forever_/WTF");
  fs::create_directories(games / "_classic_era_/WTF");
  Settings s = Settings::defaults();
  s.wow_roots = {games.string()};
  s.install_kv_stats = false;  // only the package this test keeps is wanted
  TempDir::write(settings_path(), serialize_settings(s));
  // Newer than any built-in package of its name, so it is the one on offer.
  const auto package = testing::addon_package("VA-Dodov", "99.0.0");
  ASSERT_TRUE(store_addon_package(package.spec, package.bytes));
  TempDir::write(update_work_dir() / "unpacked/Korvane.app/x", "left by an update");
  const fs::path game = games / "_classic_era_/World of Warcraft.app/Contents/MacOS/World of Warcraft";
  TempDir::write(game, "");
  fake.processes = {{77, game}};

  const InstallReport report = after_install_or_update(true);
  const std::string forever = fmt::format("_forever_ ({})", games.string());
  const std::string era = fmt::format("_classic_era_ ({})", games.string());
  EXPECT_EQ(report.installed, std::vector<std::string>{"VA-Dodov 99.0.0 in " + forever});
  EXPECT_EQ(report.queued, std::vector<std::string>{"VA-Dodov 99.0.0 for " + era});
  EXPECT_EQ(read_installed_addon_version(games / "_forever_", "VA-Dodov"), "99.0.0");
  EXPECT_FALSE(fs::exists(update_work_dir()));

  const auto state = parse_state(TempDir::read(state_path()));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->installed_version, std::string(kAppVersion));
  EXPECT_EQ(state->pending_addon_updates,
            (std::map<std::string, std::vector<std::string>>{{(games / "_classic_era_").string(), {"VA-Dodov"}}}));
  std::size_t summaries = 0;
  for (const auto& line : log_lines())
    summaries += line.ends_with(fmt::format(
        "INFO  after install (first: true): installed [\"VA-Dodov 99.0.0 in {}\"], removed [], queued "
        "[\"VA-Dodov 99.0.0 for {}\"], errors []",
        forever, era));
  EXPECT_EQ(summaries, 1u) << TempDir::read(dir.path() / "app.log");

  // Nothing to do and a state file that cannot be written: the step still runs through.
  fake.processes.clear();
  fs::remove(state_path());
  fs::create_directories(state_path());
  const InstallReport again = after_install_or_update(false);
  EXPECT_EQ(again.installed, std::vector<std::string>{"VA-Dodov 99.0.0 in " + era});
  EXPECT_TRUE(again.queued.empty());
}

}  // namespace
}  // namespace kv
