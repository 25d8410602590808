// The engine's commands with a clock the test holds: what each one changes, the start-at-login
// entry on a settings change, the addon switches acting at once, and addon updates that wait for
// a game to close.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

#include "addons/installer.hpp"
#include "desktop/desktop.hpp"
#include "install/install.hpp"
#include "support/addon_zip.hpp"
#include "support/engine_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using Kind = EngineCommand::Kind;
using testing::addon_package;
using testing::TempDir;

// The tests call handle_engine_command and work_pass themselves and move clock by hand, so the
// order of commands and passes is exactly what each test writes down. The fakes for processes,
// launchctl and renames stand in for the system, and the files are real ones below dir.
class EngineCommands : public ::testing::Test, public testing::EngineFixture {
 protected:
  EngineCommands() {
    // Nowhere a file can be written, so the app's place is in the test's own home.
    fake.places.system_applications = dir.path() / "no-system-applications";
    // A WTF folder is enough for the scan to take the folder for an installation; the
    // ignored-installation test further down makes its second one the same way.
    fs::create_directories(client_folder() / "WTF");
  }
  // The form in which log lines and errors name the installation: the client's folder, then the
  // folder holding it in brackets. The tests compare whole lines, so a change of that form has to
  // be made here too.
  std::string label() const { return fmt::format("_forever_ ({})", (dir.path() / "games").string()); }
  // Asks the addon folder on disk and not the engine's state, so a test sees what was really
  // installed or removed. Any version counts.
  bool installed(const std::string& name) const { return read_installed_addon_version(client_folder(), name).has_value(); }
  std::vector<std::string> notes() const { return app->status_snapshot().notes; }
};

// Every row plants the same non-zero times and state, runs one command and compares everything it
// could have touched. An effect that spreads to a neighbouring field therefore fails the row, as
// does one that is missing.
TEST_F(EngineCommands, EachCommandsEffect) {
  // The three times a command may reset, compared as one value. A 0 in a row's expectation means
  // the command put that time back, so the work it guards no longer waits for its old time.
  struct Timers {
    int64_t next_upload_at, installs_scanned_at, next_update_check_at;
    bool operator==(const Timers&) const = default;
  };
  struct Case {
    EngineCommand command;
    bool auto_updates;
    Timers after;
    bool mtimes_cleared;
    bool report_reset;  // installed_reported and installed_failed_at
    // The site's settings are gone from memory and from settings.json; both are checked.
    bool site_dropped;
    // The expected return value of handle_engine_command. Quit is the one row with false, which
    // tells the caller to stop.
    bool goes_on;
  };
  // The same numbers are planted before each command, so a row that names kept expects no time to
  // move. They differ from each other, so a mix-up of two fields would show.
  const Timers kept{500, 7, 900};
  // CheckUpdates stands here twice because its effect hangs on the setting: with automatic updates
  // on, the check time drops from 900 to 0, and with them off it stays 900. KeyChanged is the only
  // row that resets the installed report and drops the site's settings.
  const Case cases[] = {
      {EngineCommand::of(Kind::UploadNow), true, {0, 0, 900}, true, false, false, true},
      {EngineCommand::of(Kind::Rescan), true, {500, 0, 900}, false, false, false, true},
      {EngineCommand::of(Kind::SettingsChanged), true, {500, 0, 900}, true, false, false, true},
      {EngineCommand::of(Kind::SyncSiteSettings), true, kept, false, false, false, true},
      {EngineCommand::of(Kind::CheckUpdates), true, {500, 7, 0}, false, false, false, true},
      {EngineCommand::of(Kind::CheckUpdates), false, kept, false, false, false, true},
      {EngineCommand::open_link("korvane://nothing"), true, kept, false, false, false, true},
      {EngineCommand::of(Kind::KeyChanged), true, {0, 7, 900}, false, true, true, true},
      {EngineCommand::of(Kind::Quit), true, kept, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("command {} with automatic updates {}", static_cast<int>(c.command.kind), c.auto_updates));
    // The loop shares one home folder, so the file saved by the row before is taken away first.
    fs::remove(dir.path() / "settings.json");
    // Unpaired, with the site's choices of an earlier pairing still held.
    Settings s = settings();
    s.auto_updates = c.auto_updates;
    s.site = SiteSettings{};
    // Gives the saved file a "rev" entry, the text the check on settings.json searches for below.
    s.site->rev = 3;
    auto& ctx = start(s);
    // The site's part must be in the file before the command runs, or not finding it afterwards
    // would prove nothing.
    ASSERT_TRUE(app->save_settings(s));
    ctx.next_upload_at = 500;
    ctx.installs_scanned_at = 7;
    ctx.next_update_check_at = 900;
    // One remembered file time, so an empty map afterwards can only be the command's doing.
    ctx.state.sv_mtimes["x"] = 1;
    ctx.state.installed_reported = "[]";
    ctx.state.installed_failed_at = 9;
    // A copy of the whole state, for the rows that must leave all of it alone.
    const State before = ctx.state;

    EXPECT_EQ(handle_engine_command(ctx, c.command), c.goes_on);
    EXPECT_EQ((Timers{ctx.next_upload_at, ctx.installs_scanned_at, ctx.next_update_check_at}), c.after);
    EXPECT_EQ(ctx.state.sv_mtimes.empty(), c.mtimes_cleared);
    // Both fields have to be cleared for this to be true, so a KeyChanged that resets only one of
    // them fails its row.
    EXPECT_EQ(!ctx.state.installed_reported && ctx.state.installed_failed_at == 0, c.report_reset);
    EXPECT_EQ(!app->settings_snapshot().site, c.site_dropped);
    // Dropped through a save of the settings file, not only in memory.
    EXPECT_EQ(TempDir::read(dir.path() / "settings.json").find("\"rev\"") == std::string::npos, c.site_dropped);
    // Four rows get here: SyncSiteSettings, CheckUpdates with updates off, the unknown link and
    // Quit. Comparing the whole state also covers fields that have no column in the table.
    if (c.after == kept && !c.mtimes_cleared && !c.report_reset) {
      EXPECT_EQ(ctx.state, before) << "nothing changed";
    }
  }
}

TEST_F(EngineCommands, SettingsChangedWritesTheLaunchAgentOnlyForAnInstalledCopy) {
  const fs::path executable = app_executable_path().value();
  // The loop writes to this path, so the test ends here if it ever points outside the temporary
  // folder and at a real installed app.
  ASSERT_TRUE(executable.string().starts_with(dir.path().string())) << executable;
  struct Case {
    const char* what;
    // installed means that a file exists at the app's executable path; its content plays no part.
    bool autostart, installed;
    bool agent;
  };
  const Case cases[] = {
      {"on, installed", true, true, true},
      {"on, but nothing installed where the app belongs", true, false, false},
      {"off", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes away the executable the row before wrote, so that the second row really has none.
    fs::remove_all(dir.path() / "user/Applications");
    if (c.installed) TempDir::write(executable, "#!/bin/sh\n");
    // A launch agent from before, which must go unless it is wanted.
    TempDir::write(launch_agent_path().value(), "old");
    // Cleared before the start, so the counts below cover the start and the command together.
    fake.launchctl_calls.clear();
    Settings s = settings();
    s.autostart = c.autostart;
    auto& ctx = start(s);
    handle_engine_command(ctx, EngineCommand::of(Kind::SettingsChanged));
    if (c.agent) {
      // The whole text is compared, which also shows that the "old" content was replaced and that
      // the agent points at the installed executable. Writing the file is enough here: launchctl
      // must not be called.
      EXPECT_EQ(TempDir::read(launch_agent_path().value()), launch_agent_plist(kBundleId, executable));
      EXPECT_TRUE(fake.launchctl_calls.empty());
    } else {
      EXPECT_FALSE(fs::exists(launch_agent_path().value()));
      // An unwanted agent takes two steps, deleting the file and one launchctl bootout to unload
      // the job. Both are expected when autostart is off and also when it is on with no app
      // installed.
      ASSERT_EQ(fake.launchctl_calls.size(), 1u);
      EXPECT_EQ(fake.launchctl_calls[0].front(), "bootout");
    }
  }
}

// One context runs through the whole test, and each step builds on the addon folder the step
// before left: install both, switch one off, switch it on again, run with nothing to do, then fail
// on a broken package.
TEST_F(EngineCommands, AddonSwitchesActAtOnceAndErrorsReachTheStatus) {
  auto& ctx = start();
  // The installer gets its packages by calling this function, so a test changes the offer by
  // assigning another one.
  ctx.addon_packages = [] {
    return std::vector<AddonPackage>{addon_package("VI-Divav", "0.5.0", {"forever"}), addon_package("VA-Dodov", "2.1.1")};
  };
  // No installation known yet: the run finds them itself.
  handle_engine_command(ctx, EngineCommand::of(Kind::SettingsChanged));
  EXPECT_TRUE(installed("VI-Divav"));
  EXPECT_TRUE(installed("VA-Dodov"));
  // Exactly one line for the whole run, naming both addons, and not a line for each. The label
  // stands in it twice through {0}.
  EXPECT_EQ(log_count(fmt::format("INFO  addons: installed [\"VI-Divav 0.5.0 in {0}\", \"VA-Dodov 2.1.1 in {0}\"] "
                                  "removed [] migrated 0",
                                  label())),
            1u);

  Settings s = settings();
  // This switch belongs to VA-Dodov, as the CompanionAddons test at the end shows, so VI-Divav
  // must stay.
  s.install_kv_speed = false;
  ASSERT_TRUE(app->save_settings(s));
  // The first install may have left the flag set. Cleared here, it can only be true below because
  // this command changed the state.
  ctx.state_dirty = false;
  handle_engine_command(ctx, EngineCommand::of(Kind::SettingsChanged));
  EXPECT_FALSE(installed("VA-Dodov"));
  EXPECT_TRUE(installed("VI-Divav"));
  EXPECT_TRUE(ctx.state_dirty);
  EXPECT_EQ(log_count(fmt::format("addons: installed [] removed [\"VA-Dodov from {} (you turned it off)\"] migrated 0",
                                  label())),
            1u);

  s.install_kv_speed = true;
  ASSERT_TRUE(app->save_settings(s));
  // No pass runs in between: the command alone has to bring the addon back.
  handle_engine_command(ctx, EngineCommand::of(Kind::SettingsChanged));
  EXPECT_TRUE(installed("VA-Dodov"));

  // Nothing to do: nothing logged.
  const std::size_t lines = log_lines().size();
  // Both addons are already there in the versions offered, so a repeated run must stay silent and
  // not fill the log.
  install_addons_now(ctx);
  EXPECT_EQ(log_lines().size(), lines);

  ctx.addon_packages = [] {
    // 0.9.0 is newer than the installed 0.5.0, so the installer has a reason to open the package,
    // and the bytes that are no zip then make it fail.
    auto broken = addon_package("VI-Divav", "0.9.0", {"forever"});
    broken.bytes = "no zip";
    return std::vector<AddonPackage>{broken};
  };
  install_addons_now(ctx);
  const auto error = app->status_snapshot().last_error;
  ASSERT_TRUE(error);
  // Only the beginning is compared, up to the addon and the installation. What follows is the
  // reason the unpacking gives.
  EXPECT_TRUE(error->starts_with(fmt::format("Addon install failed: VI-Divav in {}: ", label()))) << *error;
  EXPECT_EQ(log_count(fmt::format("WARN  {}", *error)), 1u);
}

// VA-Dodov is not installed beforehand, so the wait for the game holds for a first install as well
// as for an update.
TEST_F(EngineCommands, AWaitingUpdateInstallsAtTheFirstPassAfterTheGameCloses) {
  // The fake process list shows the game running, as process 4242, until the test clears it.
  fake.processes = {{4242, game_process()}};
  auto& ctx = start();
  ctx.addon_packages = [] { return std::vector<AddonPackage>{addon_package("VA-Dodov", "2.1.1")}; };
  const std::string ready =
      "VA-Dodov update ready for _forever_: it installs when that WoW closes, then restart WoW to load it.";

  work_pass(ctx);  // the first pass scans and runs the installer
  EXPECT_FALSE(installed("VA-Dodov"));
  // The waiting list is keyed by the client folder's path. The whole map is compared, so no other
  // folder or addon may be in it.
  EXPECT_EQ(ctx.state.pending_addon_updates,
            (std::map<std::string, std::vector<std::string>>{{client_folder().string(), {"VA-Dodov"}}}));
  EXPECT_NE(std::find(notes().begin(), notes().end(), ready), notes().end());

  clock += 10;
  work_pass(ctx);
  EXPECT_FALSE(installed("VA-Dodov")) << "the game still runs";

  // The game closes and no command is sent: the next pass has to notice this by itself, install
  // the addon, and clear both the list and the note.
  fake.processes.clear();
  clock += 10;
  work_pass(ctx);
  EXPECT_TRUE(installed("VA-Dodov"));
  EXPECT_TRUE(ctx.state.pending_addon_updates.empty());
  const auto after = notes();
  EXPECT_EQ(std::find(after.begin(), after.end(), ready), after.end());
}

// The install would show in the other installation, the one that is not ignored. Had the ignored
// folder's list started the installer, VA-Dodov would have landed in client_folder(), which is
// what the check after the pass looks at.
TEST_F(EngineCommands, AnIgnoredInstallationsWaitingListStartsNoInstall) {
  const fs::path era = dir.path() / "games/_classic_era_";
  fs::create_directories(era / "WTF");
  Settings s = settings();
  s.client_overrides[era.string()] = "ignore";
  auto& ctx = start(s);
  ctx.addon_packages = [] { return std::vector<AddonPackage>{addon_package("VA-Dodov", "2.1.1")}; };
  // The installations are filled in by hand with the same settings, so that the pass has no scan
  // to do; a scan could start the installer for its own reasons.
  ctx.installs = discover_wow_clients(s);
  ASSERT_EQ(ctx.installs.size(), 2u);
  ASSERT_TRUE(ctx.installs[0].ignored);
  ctx.installs_scanned_at = clock;  // no rescan due
  // The only thing in this set-up that could ask for an install. It must also still be there after
  // the pass.
  ctx.state.pending_addon_updates[era.string()] = {"VA-Dodov"};
  work_pass(ctx);
  EXPECT_FALSE(installed("VA-Dodov")) << "the installer did not run";
  EXPECT_EQ(ctx.state.pending_addon_updates.count(era.string()), 1u);
}

// ---- the status after a command ---------------------------------------------------------------

// Where the status is read: during a request of the pass after the command (every one of them),
// while that pass reads the stats file, or right after the command, with no pass.
enum class ReadAt { Upload, ManifestFetch, StatsFileRead, AtOnce };

// Declared ahead because the two types need each other: the row's functions take the fixture, and
// the fixture takes the row as its parameter.
class StatusAfterCommand;
// One row of the table below. The functions are plain pointers, so the lambdas there can capture
// nothing and reach the app only through the fixture they are given.
struct AfterCommand {
  const char* what;
  void (*before)(Settings&);                  // the settings the app starts with
  void (*setup)(StatusAfterCommand&);         // after the start, before the first pass
  void (*command)(StatusAfterCommand&);       // what the player does after the first pass
  ReadAt read_at;
  const char* phase;
  const char* detail;  // "{}" is the number of the stats file's documents
  // Whether the status names a time for the next automatic step. The time itself is not compared.
  bool auto_next;
};
// GoogleTest finds this by argument lookup and prints the row's name in a failure instead of its
// raw bytes.
void PrintTo(const AfterCommand& c, std::ostream* os) { *os << c.what; }

class StatusAfterCommand : public EngineCommands, public ::testing::WithParamInterface<AfterCommand> {
 public:
  // Called from the request observer as well as from the test body, hence the lock around seen.
  // The snapshot is taken first, so the mutex is held only for the push.
  void read_status() {
    const Status st = app->status_snapshot();
    std::lock_guard l(mutex);
    seen.push_back(st);
  }
  // What the engine's loop does after its wait: every queued command, then the pass.
  void handle_commands() {
    EngineCommand command;
    // try_recv does not wait, so the loop ends as soon as the channel has nothing more to give. A
    // failed assertion leaves only this helper, not the test that called it.
    while (ctx->commands.try_recv(command) == CommandChannel::RecvStatus::Value)
      ASSERT_TRUE(handle_engine_command(*ctx, command));
  }
  // Puts the upload and the update check far beyond the 10 seconds the test moves its clock. The
  // first pass then fills the queue without sending it, and only the command can bring either of
  // them forward.
  void never_before_the_command() {
    ctx->next_upload_at = clock + 100000;
    ctx->next_update_check_at = clock + 100000;
  }

  std::mutex mutex;
  std::vector<Status> seen;
};

// What the page shows follows the command at once: before the pass's slow work (reading the
// files, the drain, the update check), during all of it, and at once when state.json cannot be
// saved or can again.
TEST_P(StatusAfterCommand, ShowsTheNewStateBeforeThePassesSlowWork) {
  const AfterCommand& c = GetParam();
  write_saved(stats_file(), TempDir::read(KV_TEST_FIXTURES_DIR "/stats/VI-Divav.lua"));
  store_upload_key();
  Settings s = settings();
  c.before(s);
  start(s);
  c.setup(*this);
  work_pass(*ctx);
  ctx->save_state(false);
  clock += 10;

  // Set after the first pass, so that only requests caused by the command are looked at. The
  // status is read while the engine is still inside the request, which is the slow work the player
  // would be watching.
  service.set_request_observer([&](const testing::RecordedRequest& r) {
    if ((c.read_at == ReadAt::Upload && r.path == "/api/upload") ||
        (c.read_at == ReadAt::ManifestFetch && r.path == "/downloads/manifest.json"))
      read_status();
  });
  // The original reader is copied into the new one. Calling ctx->read_stats from inside the
  // replacement would call the replacement again without end.
  const auto read_stats = ctx->read_stats;
  ctx->read_stats = [&, read_stats](const fs::path& path) {
    if (c.read_at == ReadAt::StatsFileRead) read_status();
    return read_stats(path);
  };
  c.command(*this);
  if (c.read_at == ReadAt::AtOnce) {
    read_status();
  } else {
    handle_commands();
    work_pass(*ctx);
  }
  service.set_request_observer(nullptr);

  // Queued and sent are added up so that the number is the same for every row: an upload row ends
  // with all documents in sent, the pause row with all of them in the queue.
  const std::size_t documents = queued() + files_in("sent");
  ASSERT_GT(documents, 2u);
  ASSERT_LE(documents, 25u) << "all sent in one drain";
  std::lock_guard l(mutex);
  ASSERT_FALSE(seen.empty()) << "the pass reached the point where the status is read";
  if (c.read_at == ReadAt::Upload) {
    // With the total in the detail below, this shows that the count is not lowered from file to
    // file: each upload of the drain still sees the full number.
    EXPECT_EQ(seen.size(), documents) << "read at every upload";
  }
  for (const Status& st : seen) {
    EXPECT_EQ(st.phase, c.phase);
    // The text comes from the table at run time, hence fmt::runtime. Rows without "{}" simply
    // leave the number unused.
    EXPECT_EQ(st.detail, fmt::format(fmt::runtime(c.detail), documents));
    EXPECT_EQ(st.auto_next.has_value(), c.auto_next);
  }
}

// The row's name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    EngineCommands, StatusAfterCommand,
    ::testing::Values(
        AfterCommand{"pause", [](Settings& s) { s.auto_updates = true; },
                     [](StatusAfterCommand& t) { t.never_before_the_command(); },
                     [](StatusAfterCommand& t) {
                       ASSERT_TRUE(t.app->update_settings([](Settings& s) { s.paused = true; }));
                       // While paused there is no upload to read the status at, so the row uses
                       // the manifest fetch. The command starts one only because the row switched
                       // automatic updates on.
                       t.sender->send(EngineCommand::of(Kind::CheckUpdates));
                     },
                     ReadAt::ManifestFetch, "Paused", "Uploads are paused", true},
        AfterCommand{"resume", [](Settings& s) { s.paused = true; }, [](StatusAfterCommand&) {},
                     [](StatusAfterCommand& t) {
                       // This row needs no set-up to hold uploads back, since the pause it starts
                       // with already kept the first pass from sending.
                       ASSERT_TRUE(t.app->update_settings([](Settings& s) { s.paused = false; }));
                     },
                     ReadAt::Upload, "Uploading", "{} upload(s) to send", false},
        AfterCommand{"upload_now", [](Settings&) {}, [](StatusAfterCommand& t) { t.never_before_the_command(); },
                     [](StatusAfterCommand& t) { t.sender->send(EngineCommand::of(Kind::UploadNow)); },
                     ReadAt::Upload, "Uploading", "{} upload(s) to send", false},
        AfterCommand{"settings_change", [](Settings&) {}, [](StatusAfterCommand& t) { t.never_before_the_command(); },
                     [](StatusAfterCommand& t) {
                       ASSERT_TRUE(t.app->update_settings([](Settings& s) { s.auto_updates = true; }));
                     },
                     ReadAt::StatsFileRead, "Waiting", "{} upload(s) waiting for the site", true},
        AfterCommand{"state_cannot_be_saved", [](Settings&) {}, [](StatusAfterCommand&) {},
                     [](StatusAfterCommand& t) {
                       // Renames into the folder of state.json now fail with a full disk. The
                       // first pass was free to send everything, so "Waiting" comes from the
                       // unsaved state alone.
                       t.fake.rename_errors[t.dir.path()] = ENOSPC;
                       t.ctx->state_dirty = true;
                       t.ctx->save_state(true);
                       ASSERT_EQ(t.app->status_snapshot().last_error, "cannot save state: No space left on device");
                     },
                     ReadAt::AtOnce, "Waiting", "Progress waiting to be saved", false},
        AfterCommand{"state_saved_again", [](Settings&) {}, [](StatusAfterCommand&) {},
                     [](StatusAfterCommand& t) {
                       t.fake.rename_errors[t.dir.path()] = ENOSPC;
                       t.ctx->state_dirty = true;
                       t.ctx->save_state(true);
                       // The same failure as in the row above, then a save that works: it must
                       // clear the error and also bring the usual phase back, with no pass in
                       // between.
                       t.fake.rename_errors.clear();
                       t.ctx->save_state(true);
                       ASSERT_FALSE(t.app->status_snapshot().last_error);
                     },
                     ReadAt::AtOnce, "Up to date", "Sleeping until WoW starts", false}),
    [](const auto& info) { return std::string(info.param.what); });

// Pause pressed while the queue is sent: the file on its way is answered, nothing after it goes,
// and the next pass, which the command starts, shows the pause.
TEST_F(EngineCommands, APauseDuringTheDrainStopsItBeforeTheNextFile) {
  write_saved(stats_file(), TempDir::read(KV_TEST_FIXTURES_DIR "/stats/VI-Divav.lua"));
  store_upload_key();
  start(settings());
  service.set_request_observer([&](const testing::RecordedRequest& r) {
    // The pause is set only once, at the first upload, while its request is still open.
    if (r.path == "/api/upload" && !app->settings_snapshot().paused) {
      ASSERT_TRUE(app->update_settings([](Settings& s) { s.paused = true; }));
    }
  });
  work_pass(*ctx);
  service.set_request_observer(nullptr);
  EXPECT_EQ(service.count("POST", "/api/upload"), 1u);
  // The file that was under way is finished properly and not sent a second time later.
  EXPECT_EQ(files_in("sent"), 1u);
  // Files are left over, so the drain stopped because of the pause and not because the queue was
  // empty.
  ASSERT_GT(queued(), 1u);

  EngineCommand command;
  while (ctx->commands.try_recv(command) == CommandChannel::RecvStatus::Value)
    ASSERT_TRUE(handle_engine_command(*ctx, command));
  work_pass(*ctx);
  EXPECT_EQ(service.count("POST", "/api/upload"), 1u);
  EXPECT_EQ(app->status_snapshot().phase, "Paused");
}

// Names must match exactly: another case or a trailing space makes a name unknown, and an unknown
// name switches nothing on.
TEST(CompanionAddons, NamesAndSwitchesExactly) {
  struct Case {
    const char* name;
    bool companion, stats, speed;
  };
  const Case cases[] = {
      {"VI-Divav", true, true, false}, {"VA-Dodov", true, false, true},  {"vi-divav", false, false, false},
      {"VI-Divav ", false, false, false}, {"Korvane", false, false, false}, {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(companion_addon_by_name(c.name), c.companion);
    Settings s = Settings::defaults();
    // Both switches start off, so one that is on afterwards was turned on by the call.
    s.install_kv_stats = false;
    s.install_kv_speed = false;
    enable_addon_in_settings(s, c.name);
    EXPECT_EQ(s.install_kv_stats, c.stats);
    EXPECT_EQ(s.install_kv_speed, c.speed);
  }
}

}  // namespace
}  // namespace kv
