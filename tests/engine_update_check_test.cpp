// The engine's automatic update check with a clock the test holds, against the test service's
// download area and a manifest signed by the test signer: when checks happen, a newer app waiting
// for the game to close, addon packages stored and installed, and the outcome texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include <filesystem>
#include <string>
#include <vector>

#include "addons/installer.hpp"
#include "addons/packages.hpp"
#include "app/home_instance.hpp"
#include "core/constants.hpp"
#include "core/time.hpp"
#include "install/install.hpp"
#include "support/addon_zip.hpp"
#include "support/engine_fixture.hpp"
#include "support/installed_app.hpp"
#include "support/release_downloads.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "updater/app_update.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kNewApp = "1.5.0";
using testing::kManifestPath;

class UpdateCheck : public ::testing::Test, public testing::EngineFixture {
 protected:
  UpdateCheck() {
    fake.places.system_applications = dir.path() / "no-system-applications";
    fs::create_directories(client_folder() / "WTF");
  }
  ~UpdateCheck() override { set_app_update_observer({}); }

  EngineContext& start_checking() {
    Settings s = settings();
    s.auto_updates = true;
    auto& c = start(s);
    c.release_key = signer.key();
    return c;
  }
  Json served_addon(const AddonPackage& p) { return release.served_addon(p); }
  Json app_release(std::string_view version, const std::string& package) { return release.app_release(version, package); }
  void serve_manifest(Json addons, std::optional<Json> app_entry = std::nullopt) {
    release.serve_manifest(std::move(addons), std::move(app_entry));
  }
  std::string downloads() const { return release.downloads(); }
  std::size_t manifest_fetches() const { return release.manifest_fetches(); }
  std::optional<std::string> last_outcome() const { return app->status_snapshot().auto_last; }
  std::string at(int64_t secs) const { return format_local(secs, "%H:%M"); }

  testing::ReleaseDownloads release{service};
  const testing::ManifestSigner& signer = release.signer;
  const uint64_t& sequence = release.sequence;
};

TEST_F(UpdateCheck, FirstCheckTwoMinutesAfterStartThenEverySixHours) {
  auto& ctx = start_checking();
  const int64_t started = clock;
  service.script("GET", std::string(kManifestPath), testing::Reply::error(404, "not_found", "none"));

  clock = started + kFirstUpdateCheckAfterSecs - 1;
  work_pass(ctx);
  EXPECT_EQ(manifest_fetches(), 0u);
  EXPECT_EQ(app->status_snapshot().auto_next, at(started + kFirstUpdateCheckAfterSecs));

  // The first check cannot reach the manifest: the user sees only "couldn't reach".
  clock = started + kFirstUpdateCheckAfterSecs + 3;
  work_pass(ctx);
  EXPECT_EQ(manifest_fetches(), 1u);
  EXPECT_EQ(last_outcome(), fmt::format("Checked at {}: couldn't reach {}, trying again later.", at(clock), kServiceHost));
  EXPECT_EQ(log_count(fmt::format("automatic update check: busy 404, retry in 3600s: GET {}manifest.json", downloads())), 1u);
  const int64_t first = clock;
  EXPECT_EQ(ctx.next_update_check_at, first + kUpdateCheckEverySecs);

  service.clear_scripts();
  serve_manifest(Json::array());
  clock = first + kUpdateCheckEverySecs - 1;
  work_pass(ctx);
  EXPECT_EQ(manifest_fetches(), 1u);
  clock = first + kUpdateCheckEverySecs;
  work_pass(ctx);
  EXPECT_EQ(manifest_fetches(), 2u);
  EXPECT_EQ(last_outcome(), fmt::format("Checked at {}: everything is up to date.", at(clock)));
  EXPECT_EQ(ctx.state.manifest_sequence, sequence);

  // Switched off: no check and no next time, whatever the timer says.
  ASSERT_TRUE(app->update_settings([](Settings& s) { s.auto_updates = false; }));
  clock += 2 * kUpdateCheckEverySecs;
  work_pass(ctx);
  EXPECT_EQ(manifest_fetches(), 2u);
  EXPECT_EQ(app->status_snapshot().auto_next, std::nullopt);
}

// The addon road end to end: a newer VA-Dodov is downloaded, kept in the cache, installed into
// the game tree; the next check finds nothing new.
TEST_F(UpdateCheck, ANewerAddonIsStoredAndInstalledThenNothingIsNew) {
  auto& ctx = start_checking();
  ctx.addon_packages = available_addon_packages;
  const AddonPackage dodov = testing::addon_package("VA-Dodov", "2.2.0");
  serve_manifest(Json::array({served_addon(dodov)}));

  work_pass(ctx);  // before the first check: the built-in addons go in
  ASSERT_EQ(read_installed_addon_version(client_folder(), "VA-Dodov"), "2.1.1");

  clock += kFirstUpdateCheckAfterSecs;
  work_pass(ctx);
  EXPECT_EQ(service.count("GET", "/downloads/VA-Dodov-2.2.0.zip"), 1u);
  EXPECT_EQ(read_installed_addon_version(client_folder(), "VA-Dodov"), "2.2.0");
  const auto held = available_addon_packages();
  const auto cached = std::find_if(held.begin(), held.end(), [](const AddonPackage& p) { return p.spec.name == "VA-Dodov"; });
  ASSERT_NE(cached, held.end());
  EXPECT_EQ(cached->spec.version, "2.2.0");
  EXPECT_EQ(cached->bytes, dodov.bytes);
  EXPECT_EQ(log_count("INFO  automatic update: VA-Dodov 2.2.0"), 1u);
  EXPECT_EQ(last_outcome(), fmt::format("Checked at {}: installed VA-Dodov 2.2.0.", at(clock)));
  EXPECT_EQ(ctx.installs_scanned_at, 0) << "the next pass rescans";

  clock += kUpdateCheckEverySecs;
  work_pass(ctx);
  EXPECT_EQ(manifest_fetches(), 2u);
  EXPECT_EQ(service.count("GET", "/downloads/VA-Dodov-2.2.0.zip"), 1u);
  EXPECT_EQ(last_outcome(), fmt::format("Checked at {}: everything is up to date.", at(clock)));
}

// A package that fails its checksum is logged and passed over; the other is still stored.
TEST_F(UpdateCheck, AFailedPackageDoesNotStopTheOthers) {
  auto& ctx = start_checking();
  const AddonPackage divav = testing::addon_package("VI-Divav", "0.6.0", {"forever"});
  const AddonPackage dodov = testing::addon_package("VA-Dodov", "2.2.0");
  const AddonPackage speed = testing::addon_package("VA-Speed", "1.0");
  Json broken = served_addon(dodov);
  broken["sha256"] = std::string(64, 'b');
  serve_manifest(Json::array({served_addon(divav), broken, served_addon(speed)}));

  clock += kFirstUpdateCheckAfterSecs;
  work_pass(ctx);
  EXPECT_EQ(log_count("WARN  automatic update of VA-Dodov 2.2.0: download failed its checksum"), 1u);
  EXPECT_EQ(last_outcome(), fmt::format("Checked at {}: installed VI-Divav 0.6.0, VA-Speed 1.0.", at(clock)));
  EXPECT_EQ(log_count("INFO  automatic update: VI-Divav 0.6.0, VA-Speed 1.0"), 1u);
}

// Stands in for the code-signing tool and the installed app, so the real installer runs.
class AppUpdateCheck : public UpdateCheck {
 protected:
  static std::string new_app_package() { return testing::InstalledApp::new_package(kNewApp); }
  std::string waits_line() const { return fmt::format("INFO  automatic update: Korvane {} waits until WoW closes", kNewApp); }

  testing::InstalledApp app_copy{fake, dir.path()};
  const fs::path& installed = app_copy.bundle;
};

TEST_F(AppUpdateCheck, ANewerAppWaitsForTheGameThenHandsOver) {
  fake.processes = {{4242, game_process()}};
  auto& ctx = start_checking();
  serve_manifest(Json::array(), app_release(kNewApp, new_app_package()));
  const std::string waiting = fmt::format("Korvane {} goes in when WoW closes.", kNewApp);

  clock += kFirstUpdateCheckAfterSecs;
  work_pass(ctx);
  EXPECT_EQ(ctx.deferred_app_version, kNewApp);
  EXPECT_EQ(last_outcome(), fmt::format("Checked at {}: {}", at(clock), waiting));
  EXPECT_EQ(service.count("GET", fmt::format("/downloads/Korvane-{}.zip", kNewApp)), 0u);

  // Found again while the game still runs: logged once per version.
  ASSERT_TRUE(handle_engine_command(ctx, EngineCommand::of(EngineCommand::Kind::CheckUpdates)));
  clock += 10;
  work_pass(ctx);
  EXPECT_EQ(manifest_fetches(), 2u);
  EXPECT_EQ(log_count(waits_line()), 1u);
  EXPECT_EQ(last_outcome(), fmt::format("Checked at {}: {}", at(clock), waiting));
  const int64_t next_check = ctx.next_update_check_at;

  // The first pass after the game has closed installs it, long before the six-hour timer.
  fake.processes.clear();
  clock += 10;
  work_pass(ctx);
  EXPECT_EQ(fake.end_process_calls, std::vector<int>{0});
  EXPECT_TRUE(app->quit.load());
  EXPECT_EQ(ctx.next_update_check_at, next_check);
  EXPECT_EQ(log_count(fmt::format("INFO  automatic update: handing over to {}", kNewApp)), 1u);
  EXPECT_EQ(TempDir::read(installed / "Contents/Info.plist"), "<plist>new</plist>\n");
  ASSERT_EQ(fake.app_launches.size(), 1u);
  EXPECT_EQ(fake.app_launches[0].args, (std::vector<std::string>{"--updated-from", std::string(kAppVersion)}));
  // The new copy starts from the state as it was at the hand-over.
  EXPECT_EQ(load_state().manifest_sequence, sequence);
  EXPECT_EQ(app->status_snapshot().busy, std::nullopt);
}

TEST_F(AppUpdateCheck, AFailedInstallIsReportedAndNotRetriedUntilTheNextCheck) {
  auto& ctx = start_checking();
  const AddonPackage speed = testing::addon_package("VA-Speed", "1.0");
  Json release = app_release(kNewApp, new_app_package());
  service.set_download(fmt::format("Korvane-{}.zip", kNewApp), "not the package");
  serve_manifest(Json::array({served_addon(speed)}), release);

  clock += kFirstUpdateCheckAfterSecs;
  work_pass(ctx);
  const std::string error = "download is 15 bytes, expected " + std::to_string(release["packages"]["macos-universal"]["size"].get<uint64_t>());
  EXPECT_EQ(log_count(fmt::format("WARN  automatic update to {}: {}", kNewApp, error)), 1u);
  EXPECT_EQ(last_outcome(),
            fmt::format("Checked at {}: installed VA-Speed 1.0. Korvane {} didn't install ({}).", at(clock), kNewApp, error));
  EXPECT_EQ(ctx.deferred_app_version, std::nullopt);
  EXPECT_TRUE(fake.end_process_calls.empty());
  EXPECT_FALSE(app->quit.load());
  EXPECT_EQ(app->status_snapshot().busy, std::nullopt);
  EXPECT_EQ(TempDir::read(installed / "Contents/Info.plist"), "<plist>old</plist>\n");

  clock += 10;
  work_pass(ctx);
  EXPECT_EQ(manifest_fetches(), 1u);
}

// Another process takes the home while the package downloads: the copy that lost it neither
// saves, nor unpacks, nor puts the new app in place, nor starts it beside the copy that runs there
// now. It ends by its way out.
TEST_F(AppUpdateCheck, AnAppDownloadedByACopyThatLostItsHomeMeanwhileIsNotPutInPlace) {
  auto& ctx = start_checking();
  app->set_home(std::make_unique<HomeInstance>(home()));
  ASSERT_EQ(app->home->take().taken, HomeLock::Taken::Held);
  serve_manifest(Json::array(), app_release(kNewApp, new_app_package()));
  const std::string package_path = fmt::format("/downloads/Korvane-{}.zip", kNewApp);
  std::optional<platform::InstanceLock> taken;
  std::optional<std::string> state_then;
  service.set_request_observer([&](const testing::RecordedRequest& r) {
    if (r.path != package_path || taken) return;
    fs::remove(home() / "instance.lock");
    taken = platform::host().lock_instance_file(home() / "instance.lock");
    if (fs::exists(state_path())) state_then = TempDir::read(state_path());
  });

  clock += kFirstUpdateCheckAfterSecs;
  work_pass(ctx);
  ASSERT_TRUE(taken && taken->held) << "the package was not downloaded";
  EXPECT_TRUE(fake.app_launches.empty());
  EXPECT_EQ(TempDir::read(installed / "Contents/Info.plist"), "<plist>old</plist>\n");
  EXPECT_FALSE(fs::exists(update_work_dir()));
  EXPECT_EQ(fs::exists(state_path()) ? std::optional(TempDir::read(state_path())) : std::nullopt, state_then);
  EXPECT_EQ(log_count("handing over to"), 0u);
  service.set_request_observer({});
  platform::host().close_file(taken->fd);
}

TEST_F(AppUpdateCheck, SwitchingAutomaticUpdatesOffDropsAWaitingApp) {
  fake.processes = {{4242, game_process()}};
  auto& ctx = start_checking();
  serve_manifest(Json::array(), app_release(kNewApp, new_app_package()));
  clock += kFirstUpdateCheckAfterSecs;
  work_pass(ctx);
  ASSERT_EQ(ctx.deferred_app_version, kNewApp);

  ASSERT_TRUE(app->update_settings([](Settings& s) { s.auto_updates = false; }));
  clock += 10;
  work_pass(ctx);
  EXPECT_EQ(ctx.deferred_app_version, std::nullopt);
  fake.processes.clear();
  clock += 10;
  work_pass(ctx);
  EXPECT_TRUE(fake.end_process_calls.empty());
  EXPECT_EQ(manifest_fetches(), 1u);
}

}  // namespace
}  // namespace kv
