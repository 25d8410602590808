// The tray's menu and loop handler on the recording backend with its own clock, over a real app
// home; the engine's channel is drained by the test.
#include "tray/tray.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "app/app_state.hpp"
#include "app/control_client.hpp"
#include "app/home_instance.hpp"
#include "core/constants.hpp"
#include "core/text.hpp"
#include "settings/log.hpp"
#include "settings/settings.hpp"
#include "support/app_home.hpp"
#include "support/fake_tray.hpp"
#include "support/korvane_process.hpp"
#include "support/running_copy.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"
#include "platform/platform.hpp"
#include "tray/tray_icon.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using platform::ControlFlow;
using platform::LoopEvent;
using testing::FakeTrayBackend;
using testing::ProcessEnded;
using Kind = EngineCommand::Kind;

constexpr std::string_view kControlPrefix = "http://127.0.0.1:4321/#t=tok&p=";

LoopEvent resume() { return LoopEvent{LoopEvent::Kind::ResumeTimeReached, {}, {}}; }
LoopEvent started() { return LoopEvent{LoopEvent::Kind::Started, {}, {}}; }
LoopEvent user(platform::UserEvent e) { return LoopEvent{LoopEvent::Kind::User, std::move(e), {}}; }

class TrayTest : public ::testing::Test, protected testing::AppHomeTest {
 protected:
  TrayTest() {
    auto [sender, receiver] = CommandChannel::make();
    receiver_ = std::move(receiver);
    Settings s = Settings::defaults();
    s.autostart = false;
    app = std::make_shared<AppState>(std::move(s), std::move(sender));
    app->set_control_url(std::string(kControlPrefix));
  }

  // The menu made and the loop started, as run_tray does before the first wait.
  TrayLoopState& start() {
    loop.emplace(build_tray_menu(app, backend));
    loop->start_uninstall = [this](std::shared_ptr<AppState> a) {
      EXPECT_EQ(a, app);
      ++uninstalls;
    };
    flow = handle(started());
    return *loop;
  }
  ControlFlow handle(const LoopEvent& e) {
    ControlFlow f;
    loop->handle_event(e, f);
    return f;
  }
  std::vector<EngineCommand> commands() {
    std::vector<EngineCommand> out;
    EngineCommand c;
    while (receiver_.try_recv(c) == CommandChannel::RecvStatus::Value) out.push_back(c);
    return out;
  }
  static std::vector<Kind> kinds(const std::vector<EngineCommand>& cs) {
    std::vector<Kind> out;
    for (const auto& c : cs) out.push_back(c.kind);
    return out;
  }
  void clear_records() {
    backend.text_calls.clear();
    backend.check_calls.clear();
    backend.tooltip_calls.clear();
  }

  FakeTrayBackend backend;
  std::shared_ptr<AppState> app;
  std::optional<TrayLoopState> loop;
  ControlFlow flow;
  int uninstalls = 0;

 private:
  CommandChannel::Receiver receiver_;
};

TEST_F(TrayTest, TheMenuHasItsTenEntriesInOrderAndTheIconIsBuiltAtTheStart) {
  app->update_settings([](Settings& s) { s.paused = true; });
  (void)commands();
  start();
  using K = FakeTrayBackend::Item::Kind;
  struct Entry {
    K kind;
    std::string text;
    bool enabled, checked;
  };
  std::vector<Entry> want = {
      {K::Plain, "Starting...", false, false},         {K::Separator, "", true, false},
      {K::Plain, "Open Korvane", true, false},         {K::Plain, "Upload now", true, false},
      {K::Check, "Pause uploads", true, true},         {K::Plain, "Open my page on korvane.gg", true, false},
      {K::Plain, "What gets sent...", true, false},    {K::Separator, "", true, false},
      {K::Plain, "Uninstall Korvane...", true, false}, {K::Plain, "Quit", true, false},
  };
  ASSERT_EQ(backend.menu.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto* item = backend.find(backend.menu[i]);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->kind, want[i].kind) << i;
    EXPECT_EQ(item->text, want[i].text) << i;
    EXPECT_EQ(item->enabled, want[i].enabled) << i;
    EXPECT_EQ(item->checked, want[i].checked) << i;
  }
  EXPECT_EQ(backend.item_with_text("Open my page on korvane.gg")->text,
            std::string(kMyPagePrefix) + std::string(kServiceHost));

  ASSERT_TRUE(backend.icon);
  EXPECT_EQ(backend.icon->rgba, std::vector<std::uint8_t>(kTrayIconRgba.begin(), kTrayIconRgba.end()));
  EXPECT_EQ(backend.icon->width, 44u);
  EXPECT_EQ(backend.icon->height, 44u);
  EXPECT_TRUE(backend.icon->template_image);
  EXPECT_TRUE(backend.icon->menu_on_left_click);
  EXPECT_EQ(backend.icon->tooltip, "Korvane");
  EXPECT_NE(loop->tray_icon, nullptr);
  EXPECT_EQ(loop->last_status_text, "");
  EXPECT_TRUE(commands().empty());
}

TEST_F(TrayTest, EveryEventSetsTheNextWakeTwoSecondsOnTheMonotonicClock) {
  start();
  EXPECT_EQ(flow.kind, ControlFlow::Kind::WaitUntil);
  EXPECT_EQ(flow.until, backend.clock + std::chrono::seconds(2));
  backend.clock += std::chrono::milliseconds(700);
  for (const LoopEvent& e : {resume(), user(platform::UserEvent::tray_clicked()), LoopEvent{}}) {
    const ControlFlow f = handle(e);
    EXPECT_EQ(f.kind, ControlFlow::Kind::WaitUntil);
    EXPECT_EQ(f.until, backend.clock + kTrayTick);
  }
}

TEST_F(TrayTest, TheRefreshShowsTheStatusLineAndTheTooltip) {
  std::string snowmen;  // 130 three-byte characters
  for (int i = 0; i < 130; ++i) snowmen += "\u2603";
  const std::string truncated = std::string(111, 'a') + "\xE2\x98";  // a three-byte character without its end
  struct Case {
    std::string name;
    Status status;
    std::string line, tooltip;
  };
  auto status = [](std::string phase, std::string detail, std::optional<std::string> busy = std::nullopt,
                   std::vector<std::string> notes = {}) {
    Status s;
    s.phase = std::move(phase);
    s.detail = std::move(detail);
    s.busy = std::move(busy);
    s.notes = std::move(notes);
    return s;
  };
  const std::vector<Case> cases = {
      {"empty status", Status{}, ": ", "Korvane\n: "},
      {"phase and detail", status("Paused", "Uploads are paused"), "Paused: Uploads are paused",
       "Korvane\nPaused: Uploads are paused"},
      {"busy wins", status("Paused", "Uploads are paused", "Checking for updates..."), "Checking for updates...",
       "Korvane\nChecking for updates..."},
      {"the first note in the tooltip", status("Watching", "w", std::nullopt, {"first note", "second note"}),
       "Watching: w", "Korvane\nfirst note"},
      {"cut at the 120th character", status("", "", snowmen), snowmen, "Korvane\n" + cut_code_points(snowmen, 112)},
      // A broken character at the end is shown as one replacement character, never cut into.
      {"a broken character at the cut", status("", "", truncated), truncated,
       "Korvane\n" + std::string(111, 'a') + "\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loop.reset();
    backend = FakeTrayBackend{};
    start();
    app->set_status(c.status);
    clear_records();
    handle(resume());
    const std::string& line = c.line;
    ASSERT_EQ(backend.text_calls.size(), 1u);
    EXPECT_EQ(backend.text_calls[0], std::make_pair(loop->status_item, line));
    ASSERT_EQ(backend.tooltip_calls.size(), 1u);
    EXPECT_EQ(backend.tooltip_calls[0], c.tooltip);
    EXPECT_LE(count_code_points(backend.tooltip_calls[0]), kTooltipMaxChars);
    EXPECT_TRUE(is_valid_utf8(backend.tooltip_calls[0]));
    EXPECT_EQ(loop->last_status_text, line);

    // The same line again touches neither the item nor the tooltip, not even with a new note.
    Status again = c.status;
    again.notes.push_back("another note");
    app->set_status(again);
    clear_records();
    handle(resume());
    EXPECT_TRUE(backend.text_calls.empty());
    EXPECT_TRUE(backend.tooltip_calls.empty());
  }
}

TEST_F(TrayTest, WithoutAnIconOnlyTheMenuItemChanges) {
  backend.icon_fails = true;
  start();
  EXPECT_EQ(loop->tray_icon, nullptr);
  handle(resume());
  EXPECT_EQ(backend.text_calls.size(), 1u);
  EXPECT_TRUE(backend.tooltip_calls.empty());
}

TEST_F(TrayTest, TheCheckMarkFollowsThePauseSettingAtEveryRefresh) {
  start();
  struct Step {
    std::string name;
    std::optional<bool> saved;  // the setting before the refresh, when changed
    bool flip_before = false;   // the user flipped the mark without a pick reaching the handler
    bool mark_after;
    bool setter_called;
  };
  const std::vector<Step> steps = {
      {"already in step", std::nullopt, false, false, false},
      {"paused elsewhere", true, false, true, true},
      {"still paused", std::nullopt, false, true, false},
      {"a stray flip is put back", std::nullopt, true, true, true},
      {"resumed elsewhere", false, false, false, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.saved) {
      ASSERT_TRUE(app->update_settings([&](Settings& st) { st.paused = *s.saved; }));
    }
    if (s.flip_before) backend.flip(loop->pause_item);
    clear_records();
    handle(resume());
    EXPECT_EQ(backend.is_checked(loop->pause_item), s.mark_after);
    EXPECT_EQ(backend.check_calls.size(), s.setter_called ? 1u : 0u);
  }
}

TEST_F(TrayTest, PickingPauseUploadsSavesTheFlippedMark) {
  start();
  for (const bool paused_after : {true, false}) {
    SCOPED_TRACE(paused_after);
    backend.flip(loop->pause_item);
    (void)commands();
    handle(user(platform::UserEvent::menu(loop->pause_item)));
    EXPECT_EQ(app->settings_snapshot().paused, paused_after);
    const auto on_disk = parse_settings(testing::TempDir::read(home() / "settings.json"));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->paused, paused_after);
    EXPECT_EQ(kinds(commands()), std::vector<Kind>{Kind::SettingsChanged});
    clear_records();
    handle(resume());
    EXPECT_TRUE(backend.check_calls.empty());
  }
}

TEST_F(TrayTest, AFailedPauseSaveIsRevertedAtTheNextRefresh) {
  start();
  // The app home is a file: settings.json cannot be written.
  testing::TempDir::write(home() / "blocked", "x");
  fake.set_env("KV_HOME", (home() / "blocked").string());
  backend.flip(loop->pause_item);
  handle(user(platform::UserEvent::menu(loop->pause_item)));
  EXPECT_FALSE(app->settings_snapshot().paused);
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(backend.is_checked(loop->pause_item));  // until the refresh
  // The log says that the choice was not kept (its file is in the blocked home: the ring has it).
  {
    const LogRingGuard ring = lock_log_ring();
    ASSERT_FALSE(ring.lines.empty());
    EXPECT_NE(ring.lines.back().find(" WARN  Pause uploads was not saved: "), std::string::npos) << ring.lines.back();
  }
  clear_records();
  handle(resume());
  EXPECT_FALSE(backend.is_checked(loop->pause_item));
  EXPECT_EQ(backend.check_calls, (std::vector<std::pair<platform::MenuItemId, bool>>{{loop->pause_item, false}}));
}

TEST_F(TrayTest, MenuPicksAndIconClicksAct) {
  start();
  struct Case {
    std::string name;
    std::function<platform::UserEvent()> event;
    std::optional<WhoAmI> whoami;
    std::string api_base;
    std::vector<std::string> opened;
    std::vector<Kind> sent;
    int uninstalls = 0;
  };
  WhoAmI with_page;
  with_page.discord_id = "1";
  with_page.name = "Thrall";
  with_page.profile_url = "https://korvane.gg/u/thrall";
  WhoAmI without_page = with_page;
  without_page.profile_url.reset();
  WhoAmI off_site = with_page;
  off_site.profile_url = "https://example.com/u/thrall";
  const std::string home_page(kControlPrefix);
  auto pick = [this](platform::MenuItemId TrayLoopState::*item) {
    return [this, item] { return platform::UserEvent::menu((*loop).*item); };
  };
  const std::vector<Case> cases = {
      {"icon click", [] { return platform::UserEvent::tray_clicked(); }, {}, "", {home_page}, {}},
      {"Open Korvane", pick(&TrayLoopState::open_item), {}, "", {home_page}, {}},
      {"Upload now", pick(&TrayLoopState::upload_now_item), {}, "", {}, {Kind::UploadNow}},
      {"my page from whoami", pick(&TrayLoopState::my_page_item), with_page, "", {"https://korvane.gg/u/thrall"}, {}},
      {"my page before whoami", pick(&TrayLoopState::my_page_item), {}, "", {"https://korvane.gg/me"}, {}},
      {"my page without a profile url",
       pick(&TrayLoopState::my_page_item),
       without_page,
       "https://www.korvane.gg",
       {"https://www.korvane.gg/me"},
       {}},
      {"my page off the site", pick(&TrayLoopState::my_page_item), off_site, "", {}, {}},
      {"my page on a local base", pick(&TrayLoopState::my_page_item), {}, "http://127.0.0.1:9", {}, {}},
      {"What gets sent", pick(&TrayLoopState::what_gets_sent_item), {}, "", {home_page + "sent"}, {}},
      {"Uninstall", pick(&TrayLoopState::uninstall_item), {}, "", {}, {}, 1},
      {"the status line", pick(&TrayLoopState::status_item), {}, "", {}, {}},
      {"an unknown id", [] { return platform::UserEvent::menu("nope"); }, {}, "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st;
    st.whoami = c.whoami;
    app->set_status(st);
    ASSERT_TRUE(app->update_settings(
        [&](Settings& s) { s.api_base = c.api_base.empty() ? std::string(kDefaultApiBase) : c.api_base; }));
    (void)commands();
    fake.opened.clear();
    uninstalls = 0;
    const ControlFlow f = handle(user(c.event()));
    EXPECT_EQ(fake.opened, c.opened);
    EXPECT_EQ(kinds(commands()), c.sent);
    EXPECT_EQ(uninstalls, c.uninstalls);
    EXPECT_EQ(f.kind, ControlFlow::Kind::WaitUntil);
    EXPECT_FALSE(app->quit.load());
  }
}

// The copy that runs next, as the way out meets it: a server that gives this build's proof and
// takes forwards, named in control.json with a process that runs under the app's name.
struct NextCopy {
  explicit NextCopy(const fs::path& home, std::chrono::milliseconds delay = {}) {
    testing::answer_as_running_copy(service);
    service.script("POST", "/api/forward", testing::Reply::json(200, Json{{"ok", true}}).with_delay(delay));
    testing::TempDir::write(home / "control.json", fmt::format(R"({{"pid": {}, "port": {}, "token": "holder-token"}})",
                                                                process.pid(), service.port()));
  }
  std::vector<std::string> forwards() {
    std::vector<std::string> bodies;
    for (const auto& r : service.requests_to("/api/forward")) bodies.push_back(r.body);
    return bodies;
  }
  bool wait_for_forwards(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (service.requests_to("/api/forward").size() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return service.requests_to("/api/forward").size() >= n;
  }
  testing::TestService service;
  testing::KorvaneStandIn process;
};

// Until the way out, on its own thread, has ended the process (here: recorded the end).
bool way_out_ended(testing::FakePlatform& fake) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fake.end_process_calls.empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !fake.end_process_calls.empty();
}

std::chrono::milliseconds took(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
}

// A copy whose home another copy has taken (an earlier build that locked a new instance.lock,
// here) takes nothing from its menu but Quit. The first pick that looks ends it: its way out,
// on a thread of its own, hands the links it took and did not handle to the copy that runs next,
// those the system opens with it meanwhile too, while the menu's thread goes on at once. Should
// the way out be held up, the menu ends the process on its own clock.
TEST_F(TrayTest, ACopyThatLostItsHomeTakesOnlyItsQuit) {
  app->set_home(std::make_unique<HomeInstance>(home()));
  ASSERT_EQ(app->home->take().taken, HomeLock::Taken::Held);
  app->end_limits.hand_over = std::chrono::seconds(5);
  app->end_limits.hand_over_pause = std::chrono::milliseconds(20);
  start();
  // Taken before the loss: it reached the engine, which has not handled it.
  handle(LoopEvent{LoopEvent::Kind::OpenUrls, {}, {"korvane://pair?key=a"}});
  EXPECT_EQ(kinds(commands()), std::vector<Kind>{Kind::OpenLink});
  fs::remove(home() / "instance.lock");
  platform::InstanceLock earlier = platform::host().lock_instance_file(home() / "instance.lock");
  ASSERT_TRUE(earlier.held);
  // The next copy takes its first forward only after a while: the way out is still handing on.
  NextCopy next(home(), std::chrono::milliseconds(500));

  for (const auto item : {&TrayLoopState::open_item, &TrayLoopState::upload_now_item, &TrayLoopState::pause_item,
                          &TrayLoopState::my_page_item, &TrayLoopState::what_gets_sent_item,
                          &TrayLoopState::uninstall_item}) {
    const ControlFlow f = handle(user(platform::UserEvent::menu((*loop).*item)));
    EXPECT_EQ(f.kind, ControlFlow::Kind::WaitUntil);
  }
  handle(user(platform::UserEvent::tray_clicked()));
  ASSERT_TRUE(next.wait_for_forwards(1));
  const auto began = std::chrono::steady_clock::now();
  handle(LoopEvent{LoopEvent::Kind::OpenUrls, {}, {"korvane://pair?key=b", "korvane://update"}});
  // The menu's thread never waits on a hand-over.
  EXPECT_LT(took(began), std::chrono::milliseconds(200));
  ASSERT_TRUE(next.wait_for_forwards(2));
  EXPECT_EQ(next.forwards(), (std::vector<std::string>{R"({"args":["korvane://pair?key=a"]})",
                                                       R"({"args":["korvane://pair?key=b","korvane://update"]})"}));
  for (const auto& r : next.service.requests_to("/api/forward")) EXPECT_EQ(r.header(kTokenHeader), "holder-token");
  EXPECT_TRUE(fake.opened.empty());
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(uninstalls, 0);
  EXPECT_FALSE(app->settings_snapshot().paused);

  handle(user(platform::UserEvent::menu(loop->quit_item)));
  EXPECT_TRUE(app->quit.load());
  EXPECT_TRUE(commands().empty());
  // The menu's own end: a refresh sees the copy ending, and ends it once its time has passed on
  // the menu's clock (not the steady clock, which barely moves here).
  EXPECT_EQ(handle(resume()).kind, ControlFlow::Kind::WaitUntil);
  backend.clock += kEndingCopyEndsAfter - std::chrono::milliseconds(1);
  EXPECT_EQ(handle(resume()).kind, ControlFlow::Kind::WaitUntil);
  backend.clock += std::chrono::milliseconds(1);
  const ControlFlow ended = handle(resume());
  EXPECT_EQ(ended.kind, ControlFlow::Kind::ExitWith);
  EXPECT_EQ(ended.exit_code, 0);
  ASSERT_TRUE(way_out_ended(fake));
  EXPECT_EQ(fake.end_process_calls, std::vector<int>{0});
  platform::host().close_file(earlier.fd);
}

// A quit from the menu while a link waits behind the engine's step: the engine had its tick, and
// the refresh ends the copy by the way out, which hands the link to the copy that runs next. With
// no link waiting the refresh ends the loop itself.
TEST_F(TrayTest, AQuitWithALinkNotHandledEndsByTheWayOut) {
  app->end_limits.hand_over = std::chrono::seconds(5);
  app->end_limits.hand_over_pause = std::chrono::milliseconds(20);
  start();
  handle(LoopEvent{LoopEvent::Kind::OpenUrls, {}, {"korvane://pair?key=a"}});
  NextCopy next(home());
  handle(user(platform::UserEvent::menu(loop->quit_item)));
  EXPECT_EQ(kinds(commands()), (std::vector<Kind>{Kind::OpenLink, Kind::Quit}));
  EXPECT_EQ(handle(resume()).kind, ControlFlow::Kind::WaitUntil);
  EXPECT_TRUE(app->ending());
  ASSERT_TRUE(next.wait_for_forwards(1));
  EXPECT_EQ(next.forwards(), std::vector<std::string>{R"({"args":["korvane://pair?key=a"]})"});
  ASSERT_TRUE(way_out_ended(fake));
  EXPECT_EQ(fake.end_process_calls, std::vector<int>{0});
}

TEST_F(TrayTest, QuitSetsTheFlagSendsQuitAndExitsWithZeroOneTickLater) {
  start();
  // The engine gets one tick to save its state and end the process itself.
  const ControlFlow f = handle(user(platform::UserEvent::menu(loop->quit_item)));
  EXPECT_TRUE(app->quit.load());
  EXPECT_EQ(kinds(commands()), std::vector<Kind>{Kind::Quit});
  EXPECT_EQ(f.kind, ControlFlow::Kind::WaitUntil);
  EXPECT_EQ(f.until, backend.clock + kTrayTick);
  const ControlFlow then = handle(resume());
  EXPECT_EQ(then.kind, ControlFlow::Kind::ExitWith);
  EXPECT_EQ(then.exit_code, 0);
  EXPECT_TRUE(commands().empty());
}

TEST_F(TrayTest, TheQuitFlagSetElsewhereEndsTheLoopAtTheNextRefreshWithoutOne) {
  start();
  app->quit.store(true);
  clear_records();
  const ControlFlow f = handle(resume());
  EXPECT_EQ(f.kind, ControlFlow::Kind::ExitWith);
  EXPECT_EQ(f.exit_code, 0);
  EXPECT_TRUE(backend.text_calls.empty());
  EXPECT_TRUE(commands().empty());
}

TEST_F(TrayTest, OpenedUrlsBecomeOpenLinkCommandsInOrder) {
  start();
  const ControlFlow f =
      handle(LoopEvent{LoopEvent::Kind::OpenUrls, {}, {"korvane://pair?key=a", "korvane://update", "https://x.test/"}});
  const auto sent = commands();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].link, "korvane://pair?key=a");
  EXPECT_EQ(sent[1].link, "korvane://update");
  EXPECT_EQ(sent[2].link, "https://x.test/");
  for (const auto& c : sent) EXPECT_EQ(c.kind, Kind::OpenLink);
  EXPECT_EQ(f.kind, ControlFlow::Kind::WaitUntil);
}

TEST_F(TrayTest, OnlyALeftReleaseOnTheIconPostsTrayClicked) {
  using E = platform::IconEvent;
  using platform::ButtonState;
  using platform::MouseButton;
  const std::vector<std::pair<E, bool>> cases = {
      {{E::Kind::Click, MouseButton::Left, ButtonState::Released}, true},
      {{E::Kind::Click, MouseButton::Left, ButtonState::Pressed}, false},
      {{E::Kind::Click, MouseButton::Right, ButtonState::Released}, false},
      {{E::Kind::Enter, MouseButton::Left, ButtonState::Released}, false},
      {{E::Kind::Move, MouseButton::Left, ButtonState::Released}, false},
      {{E::Kind::Leave, MouseButton::Left, ButtonState::Released}, false},
  };
  auto proxy = backend.proxy();
  for (const auto& [event, posts] : cases) {
    backend.posted.clear();
    forward_tray_click(proxy, event);
    forward_tray_click_by_ref(*proxy, event);
    EXPECT_EQ(backend.posted.size(), posts ? 2u : 0u);
    for (const auto& p : backend.posted) EXPECT_EQ(p, platform::UserEvent::tray_clicked());
  }
  backend.posted.clear();
  forward_menu_event(proxy, platform::MenuEvent{"7"});
  forward_menu_event_by_ref(*proxy, platform::MenuEvent{"8"});
  EXPECT_EQ(backend.posted, (std::vector{platform::UserEvent::menu("7"), platform::UserEvent::menu("8")}));
  // With the loop gone the posts fail quietly.
  backend.loop_gone = true;
  forward_tray_click(proxy, cases[0].first);
  forward_menu_event(proxy, platform::MenuEvent{"9"});
  EXPECT_EQ(backend.posted.size(), 2u);
}

TEST_F(TrayTest, RunTrayQuitFromTheMenuEndsTheProcessWithZero) {
  // The pick goes through the registered menu handler, as the native menu reports it.
  const auto start_clock = backend.clock;
  backend.on_run = [](FakeTrayBackend& b) { b.menu_handler(platform::MenuEvent{b.item_with_text("Quit")->id}); };
  try {
    run_tray(app, backend);
    FAIL() << "run_tray returned";
  } catch (const ProcessEnded& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_TRUE(app->quit.load());
  EXPECT_EQ(kinds(commands()), std::vector<Kind>{Kind::Quit});
  EXPECT_EQ(fake.end_process_calls, std::vector<int>{0});
  EXPECT_EQ(backend.clock, start_clock + kTrayTick);
  ASSERT_TRUE(backend.icon);
}

TEST_F(TrayTest, RunTrayRefreshesEveryTickAndEndsOnTheQuitFlag) {
  Status st;
  st.phase = "Up to date";
  st.detail = "Sleeping until WoW starts";
  app->set_status(st);
  const auto start_clock = backend.clock;
  // A click on the icon reaches the registered handler, and some other event follows.
  backend.on_run = [](FakeTrayBackend& b) {
    b.icon_handler(platform::IconEvent{platform::IconEvent::Kind::Click, platform::MouseButton::Left,
                                       platform::ButtonState::Released});
    b.queued.push_back(LoopEvent{});
  };
  // The flag is set elsewhere before the third refresh.
  int refreshes = 0;
  backend.before_resume = [&](FakeTrayBackend&) {
    if (++refreshes == 3) app->quit.store(true);
  };
  try {
    run_tray(app, backend);
    FAIL() << "run_tray returned";
  } catch (const ProcessEnded& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_EQ(fake.opened, std::vector<std::string>{std::string(kControlPrefix)});
  EXPECT_EQ(backend.clock, start_clock + 3 * kTrayTick);
  EXPECT_EQ(backend.text_calls, (std::vector<std::pair<platform::MenuItemId, std::string>>{
                                    {backend.menu[0], "Up to date: Sleeping until WoW starts"}}));
  EXPECT_EQ(backend.tooltip_calls, std::vector<std::string>{"Korvane\nUp to date: Sleeping until WoW starts"});
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(fake.end_process_calls, std::vector<int>{0});
}

TEST(TrayIcon, IsA44By44BlackCameraDrawnByItsAlpha) {
  ASSERT_EQ(kTrayIconRgba.size(), 7744u);
  auto alpha = [](int col, int row) { return kTrayIconRgba[static_cast<std::size_t>((row * 44 + col) * 4 + 3)]; };
  int min_col = 44, max_col = -1, min_row = 44, max_row = -1, faint = 0, soft = 0;
  for (int row = 0; row < 44; ++row)
    for (int col = 0; col < 44; ++col) {
      const std::size_t at = static_cast<std::size_t>((row * 44 + col) * 4);
      ASSERT_EQ(kTrayIconRgba[at] | kTrayIconRgba[at + 1] | kTrayIconRgba[at + 2], 0) << col << "," << row;
      const int a = alpha(col, row);
      if (a >= 128) {
        min_col = std::min(min_col, col), max_col = std::max(max_col, col);
        min_row = std::min(min_row, row), max_row = std::max(max_row, row);
      } else if (a > 0 && a < 40) {
        ++faint;
      }
      if (a > 40 && a < 215) ++soft;
    }
  EXPECT_EQ(std::make_pair(min_col, max_col), std::make_pair(6, 37));
  EXPECT_EQ(std::make_pair(min_row, max_row), std::make_pair(10, 34));
  EXPECT_GT(faint, 100);  // the outline
  EXPECT_GT(soft, 20);    // smoothed edges
  // The lens: an opaque centre inside a clear ring, on an opaque body; a clear dot at the upper right.
  EXPECT_EQ(alpha(21, 24), 255);
  EXPECT_EQ(alpha(22, 24), 255);
  EXPECT_EQ(alpha(15, 24), 0);
  EXPECT_EQ(alpha(28, 24), 0);
  EXPECT_EQ(alpha(21, 17), 0);
  EXPECT_EQ(alpha(10, 24), 255);
  EXPECT_EQ(alpha(33, 18), 0);
  EXPECT_EQ(alpha(33, 22), 255);
  // Nothing outside the outline.
  EXPECT_EQ(alpha(2, 2), 0);
  EXPECT_EQ(alpha(40, 40), 0);
}

// The headless backend of this machine: a line naming an item picks it, a check item flips first,
// "open" hands over a link, posts from other threads wake the loop, and exit ends the process.
TEST_F(TrayTest, TheHeadlessBackendPicksItemsByTheirTextOnItsInput) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto headless = platform::headless_tray_backend(pipe_fds[0]);
  const auto pause = headless->new_check_item("Pause uploads", true, false);
  const auto off = headless->new_item("Starting...", false);
  const auto open = headless->new_item("Open Korvane", true);
  const auto quit = headless->new_item("Quit", true);
  const auto unlisted = headless->new_item("Unlisted", true);
  for (const auto& id : {off, pause, open, quit}) ASSERT_TRUE(headless->append(id));
  EXPECT_FALSE(headless->append("no such id"));
  EXPECT_FALSE(headless->build_status_icon(platform::IconOptions{}));
  EXPECT_NE(pause, quit);
  EXPECT_NE(quit, unlisted);

  auto proxy = headless->proxy();
  headless->set_menu_event_handler([&](const platform::MenuEvent& e) { (void)proxy->post(platform::UserEvent::menu(e.id)); });
  std::vector<LoopEvent> seen;
  std::vector<bool> mark_at_pick;
  int quits = 0;
  const std::string input = "starting...\nunlisted\n" + std::string(9000, 'q') + "\nquit\n" +
                            "  PAUSE uploads \r\nopen korvane\nopen korvane://pair?key=kvu_x\nopen   \nquit\n";
  ASSERT_EQ(::write(pipe_fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  std::thread poster([&] { (void)proxy->post(platform::UserEvent::tray_clicked()); });
  poster.join();
  try {
    headless->run([&](const LoopEvent& e, ControlFlow& f) {
      f.wait_until(headless->now() + std::chrono::milliseconds(20));
      if (e.kind == LoopEvent::Kind::ResumeTimeReached) {
        // A refresh puts the saved mark back; a pick still on its way flips it afterwards.
        headless->set_checked(pause, false);
        return;
      }
      seen.push_back(e);
      if (e.kind == LoopEvent::Kind::User && e.user.menu_id == pause) mark_at_pick.push_back(headless->is_checked(pause));
      if (e.kind == LoopEvent::Kind::User && e.user.menu_id == quit && ++quits == 2) f.exit_with(3);
    });
    FAIL() << "run returned";
  } catch (const ProcessEnded& e) {
    EXPECT_EQ(e.status, 3);
  }
  // End of input ends the reader; its end of the pipe stays open, as the reader may still read.
  ::close(pipe_fds[1]);
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].kind, LoopEvent::Kind::Started);
  EXPECT_EQ(seen[1].user, platform::UserEvent::tray_clicked());
  EXPECT_EQ(seen[2].user, platform::UserEvent::menu(quit));
  EXPECT_EQ(seen[3].user, platform::UserEvent::menu(pause));
  // An item whose text begins with "open " is picked, not handed over as a link.
  EXPECT_EQ(seen[4].user, platform::UserEvent::menu(open));
  EXPECT_EQ(seen[5].kind, LoopEvent::Kind::OpenUrls);
  EXPECT_EQ(seen[5].urls, std::vector<std::string>{"korvane://pair?key=kvu_x"});
  EXPECT_EQ(seen[6].user, platform::UserEvent::menu(quit));
  // The mark had flipped by the time the loop handled the pick.
  EXPECT_EQ(mark_at_pick, std::vector<bool>{true});
  EXPECT_EQ(fake.end_process_calls, std::vector<int>{3});
}

}  // namespace
}  // namespace kv
