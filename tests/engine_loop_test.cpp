// The engine loop: start-up calls, commands as wake-ups, stop rules and the throttled save.
#include <gtest/gtest.h>

#include <thread>

#include "core/constants.hpp"
#include "engine/engine.hpp"
#include "support/engine_fixture.hpp"

namespace kv {
namespace {

using testing::EngineFixture;
using testing::Reply;
using testing::TempDir;

// Runs the engine's start-up calls, command handler, save rule and whole loop against a test
// service, and checks the context, state.json, the log and the status shown. A test calls start()
// for a context, sets fields or queues commands, then calls one step directly or run_engine for
// the loop. A key has to be stored before start() for the context to begin with it; stored later,
// it needs a KeyChanged command. The fixture's clock is a number the tests move by hand, while the
// loop's wait runs in real time, so tests of the wait measure with steady_clock.
class EngineLoop : public ::testing::Test, public EngineFixture {
 protected:
  std::string state_text() const { return TempDir::read(dir.path() / "state.json"); }
};

TEST_F(EngineLoop, ContextStartsWithItsDefaults) {
  store_upload_key();
  auto& c = start();
  EXPECT_EQ(c.state.installed_version, std::string(kAppVersion));
  EXPECT_EQ(c.upload_key, std::string(testing::kTestUploadKey));
  EXPECT_EQ(c.api.base(), service.base());
  EXPECT_EQ(c.next_update_check_at, clock + kFirstUpdateCheckAfterSecs);
  EXPECT_EQ(c.backoff_s, 30);
  // Dirty from the start, so the first unforced save writes a file even if nothing has changed
  // since.
  EXPECT_TRUE(c.state_dirty);
  EXPECT_TRUE(std::filesystem::is_directory(c.outbox / "sent"));
  EXPECT_TRUE(std::filesystem::is_directory(c.outbox / "rejected"));
}

TEST_F(EngineLoop, SavesAtMostEveryTwentySecondsAndAFailedSaveAtTheNextTry) {
  store_upload_key();
  auto& c = start();
  c.save_state(false);
  EXPECT_FALSE(state_text().empty()) << "dirty at start, and 20 s have passed since 0";
  // With the file removed, its return shows a new write.
  std::filesystem::remove(dir.path() / "state.json");
  c.state_dirty = true;
  // With an interval of 20 s the clock stands 19 s after the last save here, so the save is held
  // back; the one second added below reaches 20 and lets it through.
  clock += kStateSaveEverySecs - 1;
  c.save_state(false);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state.json"));
  clock += 1;
  c.save_state(false);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "state.json"));

  // A failed write keeps the state changed: shown, logged once, and tried again at every save
  // until it works, without waiting for the 20 s.
  std::filesystem::remove(dir.path() / "state.json");
  // A directory in the file's place makes the write fail.
  std::filesystem::create_directory(dir.path() / "state.json");
  c.state_dirty = true;
  // Far past the 20 s, so the throttle cannot be what keeps this save from working.
  clock += 100;
  c.save_state(false);
  EXPECT_EQ(log_count("cannot save state: "), 1u);
  EXPECT_TRUE(c.state_dirty);
  ASSERT_TRUE(app->status_snapshot().last_error);
  EXPECT_EQ(app->status_snapshot().last_error->rfind("cannot save state: ", 0), 0u);
  // Called directly, with no client running, so what decides the phase is the change still waiting
  // to be saved.
  status_step(c, c.app->settings_snapshot(), RunningClients{});
  EXPECT_EQ(app->status_snapshot().phase, "Waiting") << "never Up to date";
  EXPECT_EQ(app->status_snapshot().detail, "Progress waiting to be saved");
  // One second after the failed try, well inside the 20 s: a save here shows that a failure lifts
  // the throttle.
  clock += 1;
  c.save_state(false);
  EXPECT_EQ(log_count("cannot save state: "), 1u) << "logged once while the cause lasts";
  // last_save_at moves with a failed try too, so it marks the last attempt and not the last
  // success.
  EXPECT_EQ(c.last_save_at, clock) << "tried again";
  std::filesystem::remove(dir.path() / "state.json");
  clock += 1;
  c.save_state(false);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "state.json"));
  EXPECT_FALSE(c.state_dirty);
  EXPECT_FALSE(app->status_snapshot().last_error) << "the error goes with its cause";
  c.save_state(true);
  EXPECT_EQ(log_count("cannot save state: "), 1u);
}

TEST_F(EngineLoop, QueuedCommandsAreAllHandledThenQuitSavesAndStops) {
  store_upload_key();
  auto& c = start();
  // Both timers get values other than 0, so that the 0 each command writes can be told from an
  // untouched field: Rescan clears this one, UploadNow the next.
  c.installs_scanned_at = 5;
  c.next_upload_at = clock + 999;
  sender->send(EngineCommand::of(EngineCommand::Kind::Rescan));
  sender->send(EngineCommand::of(EngineCommand::Kind::UploadNow));
  sender->send(EngineCommand::of(EngineCommand::Kind::Quit));
  run_engine(c);
  // The Quit came in the same wake-up: no further pass, so the timers show the commands.
  EXPECT_EQ(c.next_upload_at, 0);
  EXPECT_EQ(c.installs_scanned_at, 0);
  EXPECT_NE(state_text().find("\"installed_version\": \"1.4.1\""), std::string::npos);
  EXPECT_EQ(log_count("Korvane 1.4.1 started"), 1u);
}

TEST_F(EngineLoop, CommandDuringTheWaitStartsAPassAtOnce) {
  auto& c = start();
  // The first pause lets the loop finish its first pass and enter the wait. The client folder is
  // made before the Rescan is sent, so the pass that the command starts can find it.
  std::thread poke([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::filesystem::create_directories(client_folder() / "WTF");
    sender->send(EngineCommand::of(EngineCommand::Kind::Rescan));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Set before the send, so the loop sees the flag as soon as the command wakes it.
    app->quit = true;
    sender->send(EngineCommand::of(EngineCommand::Kind::CheckUpdates));
  });
  const auto began = std::chrono::steady_clock::now();
  run_engine(c);
  poke.join();
  // Well under the 45 s wait, and ten times what the two pauses and passes take.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << "the 45 s wait was cut short";
  EXPECT_EQ(c.installs.size(), 1u) << "the pass after the Rescan found the new client";
}

TEST_F(EngineLoop, ClosedChannelEndsAfterThePassWithAForcedSave) {
  auto& c = start();
  // The channel closes when its last sender is gone. The context's own AppState holds one as well,
  // so it is replaced below by one whose sender belongs to a new channel, with the receiving end
  // thrown away.
  sender.reset();
  app.reset();  // the AppState held a sender too
  c.app = std::make_shared<AppState>(settings(), CommandChannel::make().first);
  const auto began = std::chrono::steady_clock::now();
  run_engine(c);
  // No 45 s wait after the pass.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_FALSE(state_text().empty());
}

TEST_F(EngineLoop, TheThreadBodyEndsTheProcessAndAFailedEngineEndsItToo) {
  struct Case {
    const char* what;
    int good_readings;  // of the clock before it fails; -1: never fails
    int status;
    bool saved;
    const char* line;
  } cases[] = {
      {"a quit", -1, 0, true, "INFO  Korvane 1.4.1 started"},
      // The context reads the clock once as it is built, the loop at every pass.
      {"no context", 0, kEngineFailedStatus, false, "ERROR the engine could not start: the clock stopped"},
      {"the loop fails", 1, kEngineFailedStatus, true, "ERROR the engine stopped: the clock stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed for each case, so a file found afterwards was saved by that case.
    std::filesystem::remove(dir.path() / "state.json");
    fake.end_process_calls.clear();
    auto [tx, rx] = CommandChannel::make();
    auto state = std::make_shared<AppState>(settings(), tx);
    // The two failing cases get no Quit, so what ends them is the exception from the clock.
    if (c.good_readings < 0) tx.send(EngineCommand::of(EngineCommand::Kind::Quit));
    int readings = 0;
    auto clock_fn = [&]() -> int64_t {
      // With 0 good readings the first call throws, while the context is being built; with 1 the
      // first call passes and the second, in the loop, throws.
      if (c.good_readings >= 0 && readings++ >= c.good_readings) throw std::runtime_error("the clock stopped");
      return clock;
    };
    // The fake platform throws ProcessEnded where a real one would end the process, which brings
    // control back to the test.
    EXPECT_THROW(engine_thread_body(state, std::move(rx), clock_fn), testing::ProcessEnded);
    EXPECT_EQ(fake.end_process_calls, std::vector<int>{c.status});
    // Without a context there is no state to write; when the loop fails the context exists, and
    // its state is still saved.
    EXPECT_EQ(std::filesystem::exists(dir.path() / "state.json"), c.saved);
    if (c.saved) {
      EXPECT_NE(state_text().find("\"installed_version\": \"1.4.1\""), std::string::npos);
    }
    EXPECT_EQ(log_count(c.line), 1u);
  }
}

TEST_F(EngineLoop, WhoamiAtStart) {
  // Without a key the stored answer is forgotten without marking the state dirty.
  auto& c = start();
  // An answer left from an earlier pairing, with no key stored now.
  c.state.whoami = WhoAmI{"1", "old", false, false, std::nullopt, std::nullopt};
  c.state_dirty = false;
  refresh_whoami(c);
  EXPECT_FALSE(c.state.whoami);
  EXPECT_FALSE(c.state_dirty);

  // A refused key keeps the stored answer and shows the refusal.
  store_upload_key();
  // Started again so that the new context reads the key just stored; c is not used from here on.
  auto& d = start();
  d.state.whoami = WhoAmI{"1", "old", false, false, std::nullopt, std::nullopt};
  // Scripted for one request, so the refresh after it gets the service's ordinary answer.
  service.script_once("GET", "/api/upload/whoami", Reply::error(401, "revoked", "key revoked"));
  refresh_whoami(d);
  EXPECT_EQ(d.state.whoami->name, "old");
  EXPECT_EQ(app->status_snapshot().last_error, key_refused_text("key revoked"));

  service.set_whoami(Json{{"discord_id", "7"}, {"name", "Ann"}, {"officer", true}, {"member", true}});
  d.state_dirty = false;
  refresh_whoami(d);
  EXPECT_EQ(d.state.whoami->name, "Ann");
  EXPECT_TRUE(d.state_dirty);
}

TEST_F(EngineLoop, SettingsChangedReplacesTheClientOnlyForANewBase) {
  auto& c = start();
  c.installs_scanned_at = 7;
  c.state.sv_mtimes["x"] = 1;
  // True tells the loop to go on; Quit at the end of this test gives false, which ends it.
  EXPECT_TRUE(handle_engine_command(c, EngineCommand::of(EngineCommand::Kind::SettingsChanged)));
  EXPECT_EQ(c.installs_scanned_at, 0);
  EXPECT_TRUE(c.state.sv_mtimes.empty());
  EXPECT_EQ(c.api.base(), service.base());
  Settings s = settings();
  s.api_base = "http://127.0.0.1:1";
  // Saved first, since the command carries no settings and the handler takes the new base from the
  // shared ones.
  ASSERT_TRUE(app->save_settings(s));
  handle_engine_command(c, EngineCommand::of(EngineCommand::Kind::SettingsChanged));
  EXPECT_EQ(c.api.base(), "http://127.0.0.1:1");
  EXPECT_FALSE(handle_engine_command(c, EngineCommand::of(EngineCommand::Kind::Quit)));
}

TEST_F(EngineLoop, KeyChangedFollowsTheStoredKey) {
  // Started unpaired, with site settings from an earlier pairing.
  Settings s = settings();
  s.site = SiteSettings{};
  s.site->rev = 3;
  auto& c = start(s);
  // Leftovers of an earlier key, each set to a value that the reset must visibly change.
  c.state.whoami = WhoAmI{"1", "old", false, false, std::nullopt, std::nullopt};
  c.state.installed_reported = "[]";
  c.state.installed_failed_at = 9;
  c.next_upload_at = 500;

  store_upload_key();
  EXPECT_TRUE(handle_engine_command(c, EngineCommand::of(EngineCommand::Kind::KeyChanged)));
  EXPECT_EQ(c.upload_key, std::string(testing::kTestUploadKey));
  EXPECT_EQ(c.next_upload_at, 0);
  EXPECT_FALSE(c.state.installed_reported);
  EXPECT_EQ(c.state.installed_failed_at, 0);
  ASSERT_TRUE(c.state.whoami);
  // The handler asked the service by itself: "old" has given way to the name the service holds for
  // this key.
  EXPECT_EQ(c.state.whoami->name, "Tester");
  EXPECT_TRUE(app->settings_snapshot().site);

  // Unpaired: no key, no answer kept, and the site's choices are dropped from the settings.
  TempDir::write(dir.path() / "secrets.json", "{}");
  // The file now holds no key, and the handler reads it again instead of trusting the key in the
  // context.
  handle_engine_command(c, EngineCommand::of(EngineCommand::Kind::KeyChanged));
  EXPECT_FALSE(c.upload_key);
  EXPECT_FALSE(c.state.whoami);
  EXPECT_FALSE(app->settings_snapshot().site);
  // The site's choices must leave the file as well as the shared copy, or the next start would
  // load them again.
  EXPECT_EQ(TempDir::read(dir.path() / "settings.json").find("\"rev\""), std::string::npos);
}

}  // namespace
}  // namespace kv
