// The built app installs its built-in addons by itself: at once in an installation whose game is
// closed, and in one whose game runs at the first pass after that game has ended; the service
// hears of each installed version.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>

#include "addons/installer.hpp"
#include "addons/packages.hpp"
#include "core/json.hpp"
#include "outbox/installed_report.hpp"
#include "state/state.hpp"
#include "support/app_end_to_end.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

class AddonsEndToEnd : public testing::AppEndToEndTest {
 protected:
  WowClient installation(const std::string& name, Flavor flavor) const {
    WowClient c;
    c.root = dir.path() / "games";
    c.name = name;
    c.folder = c.root / name;
    c.flavor = flavor;
    fs::create_directories(c.folder / "WTF");
    return c;
  }
  std::unique_ptr<Child> start_app_here() {
    auto vars = env();
    vars["HOME"] = (dir.path() / "user").string();
    return std::make_unique<Child>(KV_BINARY_PATH, std::vector<std::string>{"--background"}, vars);
  }
  // Every package meant for the installation is there at its version.
  static bool holds(const WowClient& c, const std::vector<AddonPackage>& packages) {
    return std::all_of(packages.begin(), packages.end(), [&](const AddonPackage& p) {
      return !package_supports(p.spec, c) || read_installed_addon_version(c.folder, p.spec.name) == p.spec.version;
    });
  }
  static std::vector<std::string> names_for(const WowClient& c, const std::vector<AddonPackage>& packages) {
    std::vector<std::string> names;
    for (const auto& p : packages)
      if (package_supports(p.spec, c)) names.push_back(p.spec.name);
    return names;
  }
  // The report row the service should hear for an installation once everything is in place.
  static Json row(const WowClient& c, const std::vector<AddonPackage>& packages) {
    Json addons = Json::object();
    for (std::string_view name : {kSpeedAddon, kStatsAddon}) addons[std::string(name)] = nullptr;
    for (const auto& p : packages)
      if (package_supports(p.spec, c)) addons[p.spec.name] = p.spec.version;
    return Json{{"addons", addons}, {"flavor", std::string(flavor_word(*c.flavor))}};
  }
  std::vector<std::string> status_notes() const {
    const Json status = app_status();
    return status["notes"].is_array() ? status["notes"].get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  std::map<std::string, std::vector<std::string>> pending_in_state_file() const {
    const auto state = parse_state(TempDir::read(dir.path() / "home/state.json"));
    return state ? state->pending_addon_updates : std::map<std::string, std::vector<std::string>>{};
  }
  bool service_heard(const Json& installed) const {
    for (const auto& r : service.requests_to("/api/upload/installed"))
      if (r.json() == Json{{"app", std::string(kAppVersion)}, {"installed", installed}}) return true;
    return false;
  }
};

TEST_F(AddonsEndToEnd, TheIdleInstallationAtOnceTheBusyOneWhenItsGameEnds) {
  const auto packages = builtin_addon_packages();
  if (packages.empty()) GTEST_SKIP() << "this build holds no built-in addon packages (assets/addons) to install";
  const WowClient era = installation("_classic_era_", Flavor::ClassicEra);
  const WowClient forever = installation("_forever_", Flavor::Forever);
  const auto waiting = names_for(era, packages);
  ASSERT_FALSE(waiting.empty()) << "no built-in package is meant for classic_era";
  ASSERT_EQ(names_for(forever, packages).size(), packages.size());

  // A stand-in game client runs in the classic_era installation.
  const fs::path game = era.folder / "World of Warcraft Classic.app/Contents/MacOS/World of Warcraft Classic";
  fs::create_directories(game.parent_path());
  fs::copy_file("/bin/sleep", game);
  Child client(game.string(), {"600"});
  ASSERT_TRUE(client.started());

  auto app = start_app_here();
  ASSERT_TRUE(wait_until([&] { return holds(forever, packages); }, 30s)) << TempDir::read(dir.path() / "home/app.log");
  const std::string folder_text = era.folder.string();
  EXPECT_TRUE(wait_until([&] { return pending_in_state_file()[folder_text] == waiting; }, 30s));
  const std::string note = fmt::format(
      "{} update ready for _classic_era_: it installs when that WoW closes, then restart WoW to load it.",
      fmt::join(waiting, " and "));
  EXPECT_TRUE(wait_until(
      [&] {
        const auto notes = status_notes();
        return std::find(notes.begin(), notes.end(), note) != notes.end();
      },
      30s));
  for (const auto& name : waiting) EXPECT_FALSE(read_installed_addon_version(era.folder, name)) << name;

  // The game ends; the next pass (within the app's short wait while a game ran) installs there.
  client.send_signal(SIGKILL);
  client.wait_for(5s);
  EXPECT_TRUE(wait_until([&] { return holds(era, packages); }, 30s)) << TempDir::read(dir.path() / "home/app.log");
  const Json both = Json::array({row(era, packages), row(forever, packages)});
  EXPECT_TRUE(wait_until([&] { return service_heard(both); }, 30s));
  quit(*app);
  EXPECT_TRUE(pending_in_state_file().empty());
}

}  // namespace
}  // namespace kv
