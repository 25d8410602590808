// Talking to the running instance: the post through control.json, the second start's forward with
// its tries, asking an instance to quit and waiting for it, and the path comparison of the
// applications folders. Every post goes over a real socket to a real server on 127.0.0.1.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "app/app_state.hpp"
#include "app/home_instance.hpp"
#include "app/home_lock.hpp"
#include "install/install.hpp"
#include "main/instance.hpp"
#include "platform/platform.hpp"
#include "support/app_home.hpp"
#include "support/korvane_process.hpp"
#include "support/running_copy.hpp"
#include "support/test_service.hpp"
#include "ui/control_server.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::TempDir;
using testing::TestService;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

int dead_port() {
  TestService s;
  const int port = s.port();
  s.stop();
  return port;
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class InstancePost : public ::testing::Test, protected testing::AppHomeTest {
 protected:
  InstancePost() { testing::answer_as_running_copy(instance); }
  void write_control(std::string_view text) { TempDir::write(home() / "control.json", text); }
  void point_at(int port, std::string_view token = kToken) {
    write_control(fmt::format(R"({{"pid": {}, "port": {}, "token": "{}", "version": "1.4.1"}})",
                              copy_pid_.value_or(copy.pid()), port, token));
  }
  // control.json as this process's control server wrote it, naming the stand-in: a start never
  // posts to its own process.
  void name_the_stand_in() {
    Json file = Json::parse(TempDir::read(home() / "control.json"));
    file["pid"] = copy.pid();
    write_control(file.dump());
  }
  std::size_t posts(std::string_view path) const { return instance.count("POST", path); }
  TestService instance;
  testing::KorvaneStandIn copy;  // the process control.json names
  std::optional<int> copy_pid_;   // another that point_at names in its place
};

TEST_F(InstancePost, OnlyA200CountsAndTheRequestIsExact) {
  point_at(instance.port());
  using enum InstanceReply;
  const struct {
    Reply reply;
    InstanceReply answered;
  } cases[] = {
      {Reply::json(200, Json{{"ok", true}}), Answered},
      {Reply::empty(200), Answered},
      {Reply::json(kQuittingStatus, Json{{"error", kQuittingText}}), Quitting},
      // Only the quitting app's own answer counts as quitting.
      {Reply::json(kQuittingStatus, Json{{"error", "busy"}}), NoAnswer},
      {Reply::json(400, Json{{"error", kQuittingText}}), NoAnswer},
      {Reply::empty(kQuittingStatus), NoAnswer},
      {Reply::json(kQuittingStatus, Json::array({kQuittingText})), NoAnswer},
      {Reply::json(400, Json{{"error", "no route POST /api/forward"}}), NoAnswer},
      {Reply::json(403, Json{{"error", "forbidden"}}), NoAnswer},
      {Reply::empty(204), NoAnswer},
      {Reply::json(500, Json{{"error", "x"}}), NoAnswer},
      // A redirect is a reply like any other, and is not followed.
      {Reply::redirect("/api/elsewhere", 302), NoAnswer},
      {Reply::redirect("/api/elsewhere", 307), NoAnswer},
  };
  instance.script("POST", "/api/elsewhere", Reply::json(200, Json{{"ok", true}}));
  const Json body{{"show", false}, {"args", Json::array({"korvane://pair?key=K"})}};
  for (const auto& c : cases) {
    instance.clear_requests();
    instance.script_once("POST", "/api/forward", c.reply);
    EXPECT_EQ(post_to_running_instance("/api/forward", body), c.answered) << c.reply.status;
    const auto seen = instance.requests_to("/api/forward");
    ASSERT_EQ(seen.size(), 1u) << c.reply.status;
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/api/forward");
    EXPECT_EQ(seen[0].header("X-KV-Token"), std::string(kToken));
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Host"), fmt::format("127.0.0.1:{}", instance.port()));
    EXPECT_EQ(seen[0].body, R"({"args":["korvane://pair?key=K"],"show":false})");
  }
  // The post logs nothing, so the token never reaches the log.
  EXPECT_FALSE(std::filesystem::exists(home() / "app.log"));
}

TEST_F(InstancePost, AControlFileThatIsNotRightMakesNoAttempt) {
  const std::string port = std::to_string(instance.port());
  const std::string cases[] = {
      "",
      "not json",
      "{",
      R"([)" + port + R"(, "0123"])",
      R"({"port": -1, "token": "t"})",
      R"({"port": )" + port + R"(.0, "token": "t"})",
      R"({"port": ")" + port + R"(", "token": "t"})",
      R"({"port": )" + port + R"(})",
      R"({"port": )" + port + R"(, "token": 5})",
      R"({"port": )" + port + R"(, "token": null})",
      R"({"token": "t"})",
      R"({"port": 1, "port": )" + port + R"(, "token": "t"})",
      R"({"port": )" + port + R"(, "token": "t"} trailing)",
  };
  for (const auto& text : cases) {
    write_control(text);
    const auto start = Clock::now();
    EXPECT_EQ(post_to_running_instance("/api/quit", Json::object()), InstanceReply::NoAnswer) << text;
    // Refused without a network attempt (nothing reached the instance, below), so never as long
    // as a post's own time limit.
    EXPECT_LT(since(start), kInstancePostLimit) << text;
  }
  std::filesystem::remove(home() / "control.json");
  EXPECT_EQ(post_to_running_instance("/api/quit", Json::object()), InstanceReply::NoAnswer);
  EXPECT_TRUE(instance.requests().empty());

  // Unknown members are passed over; the port is not range-checked, just refused by the network.
  instance.script("POST", "/api/quit", Reply::json(200, Json{{"ok", true}}));
  const std::string pid = std::to_string(copy.pid());
  write_control(R"({"extra": [1, {"a": 2}], "pid": )" + pid + R"(, "port": )" + port + R"(, "token": "t"})");
  EXPECT_EQ(post_to_running_instance("/api/quit", Json::object()), InstanceReply::Answered);
  write_control(R"({"pid": )" + pid + R"(, "port": 70000, "token": "t"})");
  EXPECT_EQ(post_to_running_instance("/api/quit", Json::object()), InstanceReply::NoAnswer);
  // A token that would start a header line of its own is never sent.
  write_control(R"({"pid": )" + pid + R"(, "port": )" + port + R"(, "token": "t\r\nX-Other: 1"})");
  EXPECT_EQ(post_to_running_instance("/api/quit", Json::object()), InstanceReply::NoAnswer);
  EXPECT_EQ(posts("/api/quit"), 1u);
}

TEST_F(InstancePost, NoListenerIsQuickAndSilenceEndsAfterFiveSeconds) {
  point_at(dead_port());
  auto start = Clock::now();
  EXPECT_EQ(post_to_running_instance("/api/forward", Json::object()), InstanceReply::NoAnswer);
  // A refused connection ends the post at once, not at its time limit.
  EXPECT_LT(since(start), kInstancePostLimit);

  // An instance that never answers: the post ends at its limit, long before the reply would come.
  // Ten times the limit is allowed for a loaded machine.
  point_at(instance.port());
  instance.script("POST", "/api/forward", Reply::json(200, Json{{"ok", true}}).with_delay(20 * kInstancePostLimit));
  start = Clock::now();
  EXPECT_EQ(post_to_running_instance("/api/forward", Json::object()), InstanceReply::NoAnswer);
  EXPECT_GE(since(start), kInstancePostLimit - 100ms);
  EXPECT_LT(since(start), 10 * kInstancePostLimit);
  instance.stop();
}

TEST_F(InstancePost, GoesDirectlyWhateverProxyTheEnvironmentNames) {
  TestService proxy;
  fake.set_env("HTTP_PROXY", proxy.base());
  fake.set_env("ALL_PROXY", proxy.base());
  point_at(instance.port());
  instance.script("POST", "/api/forward", Reply::json(200, Json{{"ok", true}}));
  EXPECT_EQ(post_to_running_instance("/api/forward", Json::object()), InstanceReply::Answered);
  EXPECT_EQ(posts("/api/forward"), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

// The real control server with its gate: the token of control.json opens it, any other is refused.
TEST_F(InstancePost, ThroughTheControlServersGate) {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> routed;
  auto [sender, receiver] = CommandChannel::make();
  auto app = std::make_shared<AppState>(Settings::defaults(), sender);
  auto started = start_control_server(app, [&](std::string_view, std::string_view path, const Json& body, AppState&) {
    std::lock_guard l(mutex);
    routed.emplace_back(std::string(path), body);
    return RouteResult(Json{{"ok", true}});
  });
  ASSERT_TRUE(started) << started.error();
  name_the_stand_in();
  const Json request = forward_request(std::string("korvane://settings"), false);
  EXPECT_EQ(post_to_running_instance("/api/forward", request), InstanceReply::Answered);
  {
    std::lock_guard l(mutex);
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0].first, "/api/forward");
    EXPECT_EQ(routed[0].second, request);
  }
  // Quitting, it takes no forward and says why.
  app->quit.store(true);
  EXPECT_EQ(post_to_running_instance("/api/forward", request), InstanceReply::Quitting);
  EXPECT_EQ(post_to_running_instance("/api/state", Json::object()), InstanceReply::Answered);
  app->quit.store(false);
  {
    std::lock_guard l(mutex);
    EXPECT_EQ(std::count_if(routed.begin(), routed.end(), [](const auto& r) { return r.first == "/api/forward"; }), 1);
  }
  std::string other(started->token);
  other[0] = other[0] == 'a' ? 'b' : 'a';
  point_at(started->port, other);
  EXPECT_EQ(post_to_running_instance("/api/forward", request), InstanceReply::NoAnswer);
  stop_control_server(*started->server);
  std::lock_guard l(mutex);
  EXPECT_EQ(routed.size(), 2u);
}

// A proof answers its own challenge alone, and each post asks with a fresh one: a program that
// once saw a copy's proof (and the challenge it answered) cannot pass for that copy by giving the
// proof again.
TEST_F(InstancePost, AProofGivenOnceDoesNotPassAgain) {
  point_at(instance.port());
  instance.script("POST", "/api/forward", Reply::json(200, Json{{"ok", true}}));
  std::mutex mutex;
  std::vector<std::string> challenges;
  std::optional<std::string> seen_proof;
  instance.on("GET", std::string(kInstanceProofPath), [&](const testing::RecordedRequest& r) {
    std::lock_guard l(mutex);
    challenges.push_back(r.header(kChallengeHeader).value_or(""));
    if (!seen_proof) seen_proof = instance_proof(kToken, challenges.back());
    return Reply::json(200, Json{{"proof", *seen_proof}});
  });
  EXPECT_EQ(post_to_running_instance("/api/forward", Json::object()), InstanceReply::Answered);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post_to_running_instance("/api/forward", Json::object()), InstanceReply::NoAnswer);
  EXPECT_EQ(posts("/api/forward"), 1u);
  std::lock_guard l(mutex);
  ASSERT_EQ(challenges.size(), 4u);
  for (const auto& c : challenges) EXPECT_TRUE(is_instance_challenge(c)) << c;
  EXPECT_EQ(std::set<std::string>(challenges.begin(), challenges.end()).size(), 4u);
  // Not the proof of another token, either.
  EXPECT_NE(instance_proof(kToken, challenges[0]), instance_proof("another-token", challenges[0]));
}

// A copy whose home another copy has taken (here an earlier build that locked a new instance.lock)
// takes nothing more through its gate, though the next look of its engine has not come yet: a
// forward is refused as by a quitting app, so the start waits for the copy that holds the home,
// and every other command is refused with the reason. What it shows, and its quit, still work.
TEST_F(InstancePost, ACopyThatLostItsHomeRefusesEveryCommand) {
  std::atomic<int> routed{0};
  auto [sender, receiver] = CommandChannel::make();
  auto app = std::make_shared<AppState>(Settings::defaults(), sender);
  app->set_home(std::make_unique<HomeInstance>(home()));
  ASSERT_EQ(app->home->take().taken, HomeLock::Taken::Held);
  auto started = start_control_server(app, [&](std::string_view, std::string_view, const Json&, AppState&) {
    ++routed;
    return RouteResult(Json{{"ok", true}});
  });
  ASSERT_TRUE(started) << started.error();
  name_the_stand_in();
  const Json request = forward_request(std::string("korvane://pair?key=K"), false);
  ASSERT_EQ(post_to_running_instance("/api/forward", request), InstanceReply::Answered);

  std::filesystem::remove(home() / "instance.lock");
  platform::InstanceLock earlier = platform::host().lock_instance_file(home() / "instance.lock");
  ASSERT_TRUE(earlier.held);
  EXPECT_EQ(post_to_running_instance("/api/forward", request), InstanceReply::Quitting);
  EXPECT_TRUE(app->home_lost());
  EXPECT_TRUE(app->refuses_forwards());
  for (const char* path : {"/api/settings", "/api/upload-now", "/api/pair", "/api/unpair", "/api/uninstall",
                           "/api/open", "/api/rescan", "/api/check-updates", "/api/new-private-key"}) {
    EXPECT_EQ(post_to_running_instance(path, Json::object()), InstanceReply::NoAnswer) << path;
  }
  EXPECT_EQ(post_to_running_instance("/api/quit", Json::object()), InstanceReply::Answered);
  EXPECT_EQ(routed.load(), 2);
  // Its settings are not saved either, whoever asks: they would go into the other copy's home.
  Settings changed = app->settings_snapshot();
  changed.paused = !changed.paused;
  EXPECT_FALSE(app->save_settings(std::move(changed)));
  EXPECT_FALSE(std::filesystem::exists(home() / "settings.json"));
  const Status status = app->status_snapshot();
  EXPECT_EQ(status.busy, kAnotherCopyRunsLine);
  EXPECT_EQ(status.last_error, kAnotherCopyRunsText);
  stop_control_server(*started->server);
  platform::host().close_file(earlier.fd);
}

// The forward tries again after each pause while its time lasts, and at least once more: a
// running copy busy for a moment is given the time to answer. The running copy here is a lock
// this test holds, as the running app holds it.
TEST_F(InstancePost, TheForwardTriesAgainWhileItsTimeLasts) {
  point_at(instance.port());
  HomeLock running(home());
  ASSERT_EQ(running.take().taken, HomeLock::Taken::Held);
  HomeInstance start(home());
  ASSERT_EQ(start.take().taken, HomeLock::Taken::HeldElsewhere);
  constexpr auto pause = 50ms;
  const struct {
    std::vector<int> statuses;  // the replies in turn; every later one is 503
    std::chrono::milliseconds trying_time;
    bool forwarded;
    std::size_t posts;  // 0: as many as the time allows, twice at least
  } cases[] = {
      {{200}, 10s, true, 1},
      {{400, 200}, 10s, true, 2},
      {{503, 503, 503, 503, 200}, 10s, true, 5},
      {{403, 204}, 0ms, false, 2},
      {{}, 500ms, false, 0},
  };
  const Json request = forward_request(std::nullopt, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.statuses));
    instance.clear_requests();
    instance.clear_scripts();
    instance.script("POST", "/api/forward", Reply::empty(503));
    for (int status : c.statuses) instance.script_once("POST", "/api/forward", Reply::empty(status));
    const auto began = Clock::now();
    LockWaits waits;
    waits.retry_pause = pause;
    waits.trying_time = c.trying_time;
    EXPECT_EQ(start.forward_or_take_over(request, false, waits),
              c.forwarded ? SecondStart::Forwarded : SecondStart::NoAnswer);
    const std::size_t posts = this->posts("/api/forward");
    if (c.posts > 0) {
      EXPECT_EQ(posts, c.posts);
    } else {
      // Not once more after its time, however long each post took: each try after the first
      // follows a whole pause.
      EXPECT_GE(posts, 2u);
      EXPECT_LE(posts, static_cast<std::size_t>(c.trying_time / pause) + 1);
      EXPECT_GE(since(began), c.trying_time - pause);
    }
    if (posts > 1) {
      EXPECT_GE(since(began), (posts - 1) * pause);
    }
    for (const auto& r : instance.requests_to("/api/forward")) EXPECT_EQ(r.body, R"({"args":[],"show":false})");
    EXPECT_FALSE(start.held());
  }
}

// A start that meets the lock held goes on as the app once the copy that holds it lets it go:
// that copy quit, ended during the retries, or was the one an update or a self-install replaces.
// A quitting copy whose place another start took first hands over to that one once it answers.
// Otherwise it ends as a start that is not answered.
TEST_F(InstancePost, AStartRunsAsTheAppOnceTheRunningCopyLetsTheLockGo) {
  using enum SecondStart;
  point_at(instance.port());
  const Reply quitting = Reply::json(kQuittingStatus, Json{{"error", kQuittingText}});
  const struct {
    std::string name;
    std::optional<Reply> reply;  // every forward's after the refusals; none: nothing listens
    int refusals;                // forwards refused as quitting first
    bool hand_over;
    bool lets_go;  // the running copy lets the lock go a moment after the first post
    SecondStart outcome;
    std::optional<std::size_t> posts;  // none: once at least
  } cases[] = {
      {"a quitting copy", quitting, 0, false, true, RunsAsTheApp, std::nullopt},
      {"a quitting copy that never ends", quitting, 0, false, false, NoAnswer, std::nullopt},
      // The lock held throughout stands for the start that took it first.
      {"a quitting copy whose place another start took", Reply::empty(200), 3, false, false, Forwarded, 4},
      {"a copy that ends while it does not answer", Reply::empty(503), 0, false, true, RunsAsTheApp, 1},
      {"a copy that has gone from the network and ends", std::nullopt, 0, false, true, RunsAsTheApp, 0},
      {"a copy that is replaced", Reply::empty(200), 0, true, true, RunsAsTheApp, 0},
      // A copy that stays is answered as any running copy is.
      {"a copy that is to be replaced but stays", Reply::empty(200), 0, true, false, Forwarded, 1},
  };
  const LockWaits waits{
      .retry_pause = 300ms, .trying_time = 1s, .for_quitting = 1500ms, .for_hand_over = 1500ms, .pause = 20ms};
  const Json request = forward_request(std::string("korvane://settings"), false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    instance.clear_requests();
    instance.clear_scripts();
    if (c.reply) {
      point_at(instance.port());
      instance.script("POST", "/api/forward", *c.reply);
      for (int i = 0; i < c.refusals; ++i) instance.script_once("POST", "/api/forward", quitting);
    } else {
      point_at(dead_port());
    }
    auto running = std::make_unique<HomeLock>(home());
    ASSERT_EQ(running->take().taken, HomeLock::Taken::Held);
    HomeInstance start(home());
    ASSERT_EQ(start.take().taken, HomeLock::Taken::HeldElsewhere);
    std::thread ending([&] {
      if (!c.lets_go) return;
      std::this_thread::sleep_for(100ms);
      running.reset();
    });
    const auto began = Clock::now();
    EXPECT_EQ(start.forward_or_take_over(request, c.hand_over, waits), c.outcome);
    ending.join();
    EXPECT_EQ(start.held(), c.outcome == RunsAsTheApp);
    if (c.posts) {
      EXPECT_EQ(posts("/api/forward"), *c.posts);
    } else {
      EXPECT_GE(posts("/api/forward"), 1u);
    }
    // A quitting copy is waited for as long as a quit may take, not only the trying time.
    if (c.outcome == NoAnswer && c.reply && c.reply->status == kQuittingStatus) {
      EXPECT_GE(since(began), waits.for_quitting - waits.pause);
    }
  }
}

// A copy of an earlier build cannot prove that it holds the home: it answers the proof with 403
// as it answers every request without the token. While the process control.json names runs, a
// start asks it to quit, with the token and nothing more, and runs once it has gone.
TEST_F(InstancePost, AStartAsksAnEarlierCopyToQuitAndRunsOnceItHasGone) {
  using enum SecondStart;
  const struct {
    std::string name;
    bool answers_quit;
    bool ends;
    SecondStart outcome;
  } cases[] = {
      {"it quits", true, true, RunsAsTheApp},
      {"it takes the quit but stays", true, false, NoAnswer},
      {"it refuses the quit", false, false, NoAnswer},
  };
  const LockWaits waits{.retry_pause = 100ms, .trying_time = 300ms, .for_quitting = 1s, .pause = 20ms};
  const Json request = forward_request(std::string("korvane://pair?key=SECRET"), false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EarlierCopy earlier(home(), instance);
    instance.clear_requests();
    instance.on("POST", "/api/quit", [&](const testing::RecordedRequest& r) {
      if (!c.answers_quit || r.header(kTokenHeader) != std::string(kToken)) return Reply::json(403, Json{{"error", "forbidden"}});
      if (c.ends) earlier.end_after(100ms);
      return Reply::json(200, Json{{"ok", true}});
    });
    HomeInstance start(home());
    ASSERT_EQ(start.take().taken, HomeLock::Taken::HeldElsewhere);
    EXPECT_EQ(start.forward_or_take_over(request, false, waits), c.outcome);
    EXPECT_EQ(start.held(), c.outcome == RunsAsTheApp);
    // Never the link: only the quit, with its empty body.
    EXPECT_EQ(posts("/api/forward"), 0u);
    const auto quits = instance.requests_to("/api/quit");
    ASSERT_EQ(quits.size(), 1u);
    EXPECT_EQ(quits[0].body, "{}");
    earlier.end_after(0ms);
  }
}

// --- asking a running instance to quit ------------------------------------------------------

// control.json names no Korvane that runs: it is a leftover, whose pid and port any program may
// have taken since. Whatever listens on its port (nothing, a program that answers as an earlier
// build, one that takes the quit as well) is asked nothing, and nothing is waited for.
TEST_F(InstancePost, ALeftoverControlFileIsAskedNothing) {
  testing::Child unrelated("/bin/sleep", {"600"});
  testing::KorvaneStandIn ended;
  ended.end();
  const struct {
    std::string name;
    std::optional<std::string> pid;  // as written into control.json; none: no pid member
  } pids[] = {
      {"no pid", std::nullopt},
      {"a live process of another program", std::to_string(unrelated.pid())},
      {"pid 1", "1"},
      {"this process", std::to_string(::getpid())},
      {"a process that has ended", std::to_string(ended.pid())},
      {"a negative pid", "-5"},
      {"a pid too large for any process", "4294967295"},
      {"a pid past 32 bits", "99999999999"},
      {"a pid as text", "\"" + std::to_string(copy.pid()) + "\""},
  };
  const struct {
    std::string name;
    std::function<void()> arrange;  // the program on the port
    bool listens;
  } programs[] = {
      {"nothing listens", [] {}, false},
      {"403 to everything", [&] { instance.script("GET", std::string(kInstanceProofPath), Reply::json(403, Json{{"error", "forbidden"}})); }, true},
      {"200 to the quit as well", [&] {
         instance.script("GET", std::string(kInstanceProofPath), Reply::json(403, Json{{"error", "forbidden"}}));
         instance.script("POST", "/api/quit", Reply::json(200, Json{{"ok", true}}));
       }, true},
  };
  for (const auto& program : programs) {
    for (const auto& pid : pids) {
      SCOPED_TRACE(program.name + ", " + pid.name);
      instance.clear_requests();
      instance.clear_scripts();
      program.arrange();
      const int port = program.listens ? instance.port() : dead_port();
      write_control(fmt::format(R"({{{}"port": {}, "token": "{}", "version": "1.3.2"}})",
                                pid.pid ? fmt::format(R"("pid": {}, )", *pid.pid) : "", port, kToken));
      EXPECT_FALSE(named_copy());
      const auto start = Clock::now();
      HomeInstance stopper(home());
      EXPECT_EQ(stopper.stop_running_copy(10s), CopyStopped::NoneNamed);
      EXPECT_EQ(post_to_running_instance("/api/forward", Json::object()), InstanceReply::NoAnswer);
      EXPECT_LT(since(start), 1s);
      EXPECT_TRUE(instance.requests().empty());
    }
  }
  std::filesystem::remove(home() / "control.json");
  HomeInstance stopper(home());
  EXPECT_EQ(stopper.stop_running_copy(10s), CopyStopped::NoneNamed);
}

// A Korvane that control.json names and that does not take the quit (it does not answer, or
// refuses) is asked again while the limit lasts, and counts as still running until its process
// has ended: no engine runs beside a copy that stalls. One that ends meanwhile has gone.
TEST_F(InstancePost, ACopyThatDoesNotTakeTheQuitIsAskedAgainAndWaitedFor) {
  const struct {
    std::string name;
    std::function<void()> arrange;
  } programs[] = {
      {"nothing listens", [&] { point_at(dead_port()); }},
      {"it refuses the quit", [&] {
         point_at(instance.port());
         instance.script("POST", "/api/quit", Reply::json(403, Json{{"error", "forbidden"}}));
       }},
      {"it does not answer in time", [&] {
         point_at(instance.port());
         instance.script("GET", std::string(kInstanceProofPath), Reply::json(403, Json{{"error", "forbidden"}}).with_delay(4s));
       }},
  };
  constexpr auto limit = 2500ms;
  for (const auto& program : programs) {
    for (const bool ends : {false, true}) {
      SCOPED_TRACE(program.name + (ends ? ", then it ends" : ", and it stays"));
      instance.clear_requests();
      instance.clear_scripts();
      testing::answer_as_running_copy(instance);
      testing::KorvaneStandIn stalled;
      copy_pid_ = stalled.pid();
      program.arrange();
      std::thread ending([&] {
        if (!ends) return;
        std::this_thread::sleep_for(1200ms);
        stalled.end();
      });
      const auto start = Clock::now();
      HomeInstance stopper(home());
      EXPECT_EQ(stopper.stop_running_copy(limit, 20ms), ends ? CopyStopped::Gone : CopyStopped::StillRuns);
      ending.join();
      if (ends) {
        EXPECT_GE(since(start), 1200ms);
        EXPECT_LT(since(start), limit + kInstancePostLimit);
      } else {
        EXPECT_GE(since(start), limit - 20ms);
      }
      // Asked again after each second it did not take the quit (a quit that never reaches the
      // copy takes no request at all).
      if (program.name == "it refuses the quit") {
        EXPECT_GE(posts("/api/quit"), ends ? 2u : 3u);
      }
      copy_pid_.reset();
    }
  }
}

// A copy that took the quit is waited for until it has gone by the lock and by its process: the
// lock is held here then (where a lock can be had), and the process control.json names has
// ended. The network tells nothing: a copy stops listening well before it lets go of its files.
TEST_F(InstancePost, StopWaitsUntilTheCopyHasGoneByItsLockAndProcess) {
  const struct {
    std::string name;
    bool earlier_build;
    bool holds_lock;  // an earlier build whose instance.lock was deleted under it holds none
    bool ends;
    CopyStopped outcome;
  } cases[] = {
      {"this build, which ends", false, true, true, CopyStopped::Gone},
      {"an earlier build, which ends", true, true, true, CopyStopped::Gone},
      {"an earlier build that lost its lock, which ends", true, false, true, CopyStopped::Gone},
      {"this build, which stays", false, true, false, CopyStopped::StillRuns},
      {"an earlier build that lost its lock and stays", true, false, false, CopyStopped::StillRuns},
  };
  constexpr auto end_pause = 400ms;
  constexpr auto limit = 2s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    instance.clear_requests();
    testing::EarlierCopy copy(home(), instance, std::string(kToken), c.holds_lock);
    if (!c.earlier_build) testing::answer_as_running_copy(instance);
    instance.on("POST", "/api/quit", [&](const testing::RecordedRequest& r) {
      if (r.header(kTokenHeader) != std::string(kToken)) return Reply::json(403, Json{{"error", "forbidden"}});
      // It stops listening at once, and lets go of its lock and ends a while later.
      if (c.ends) copy.end_after(end_pause);
      return Reply::json(200, Json{{"ok", true}});
    });
    const auto start = Clock::now();
    HomeInstance stopper(home());
    EXPECT_EQ(stopper.stop_running_copy(limit, 20ms), c.outcome);
    if (c.outcome == CopyStopped::Gone) {
      EXPECT_TRUE(copy.ended());
      EXPECT_GE(since(start), end_pause);
      EXPECT_LT(since(start), limit);
      EXPECT_TRUE(stopper.held());
    } else {
      EXPECT_GE(since(start), limit - 20ms);
    }
    EXPECT_EQ(posts("/api/quit"), 1u);
    if (!c.earlier_build) {
      // This build's copy proved it holds the home before the token was sent.
      EXPECT_EQ(instance.count("GET", std::string(kInstanceProofPath)), 1u);
    }
  }
}

// Gone is decided by the lock and the process together. A copy whose process has ended while its
// lock is still held (by a child it left, say) still runs as far as the home goes: nothing is held
// here. A copy that has been killed and waits, unreaped, for its parent has ended.
TEST_F(InstancePost, GoneTakesTheLockAndTheProcessBoth) {
  point_at(instance.port());
  instance.script("POST", "/api/quit", Reply::json(200, Json{{"ok", true}}));
  {
    SCOPED_TRACE("the process ended, its lock still held");
    platform::InstanceLock left = platform::host().lock_instance_file(home() / "instance.lock");
    ASSERT_TRUE(left.held);
    testing::KorvaneStandIn ended;
    copy_pid_ = ended.pid();
    point_at(instance.port());
    ended.end();
    HomeInstance stopper(home());
    EXPECT_EQ(stopper.stop_copy(NamedCopy{ControlAddress{static_cast<std::uint64_t>(instance.port()), std::string(kToken)},
                                          ended.pid(), ""},
                                600ms, 20ms),
              CopyStopped::StillRuns);
    EXPECT_FALSE(stopper.held());
    platform::host().close_file(left.fd);
  }
  {
    SCOPED_TRACE("killed and not reaped");
    testing::KorvaneStandIn zombie;
    copy_pid_ = zombie.pid();
    point_at(instance.port());
    const auto named = named_copy();
    ASSERT_TRUE(named);
    zombie.kill_unreaped();
    ASSERT_EQ(::kill(zombie.pid(), 0), 0) << "it was reaped";
    const auto start = Clock::now();
    HomeInstance stopper(home());
    EXPECT_EQ(stopper.stop_copy(named, 10s, 20ms), CopyStopped::Gone);
    EXPECT_LT(since(start), 5s);
    EXPECT_TRUE(stopper.held());
  }
  copy_pid_.reset();
}

// A start from the Finder has no terminal: a start that can take no lock says why in a dialog
// too, as a start that is not answered does.
TEST_F(InstancePost, TheStartFailuresAreShownInADialog) {
  const HomeLock::Attempt attempt{HomeLock::Taken::Unusable, home() / "instance.lock", "Is a directory"};
  EXPECT_EQ(report_no_lock(attempt), kNoLockExitStatus);
  EXPECT_EQ(report_already_running(), kAlreadyRunningExitStatus);
  std::vector<std::string> shown;
  for (const auto& call : fake.run_calls)
    if (call.size() == 10 && call[0] == fake.places.osascript.string()) shown.push_back(call[8]);
  EXPECT_EQ(shown, (std::vector<std::string>{home_lock_failure_text(attempt), std::string(kAlreadyRunningText)}));
}

// --- comparing folders ------------------------------------------------------------------------

TEST(SamePath, LinksLetterCaseAndMissingPaths) {
  TempDir dir;
  std::filesystem::create_directories(dir / "Apps/Sub");
  std::filesystem::create_directory_symlink(dir / "Apps", dir / "link");
  const std::string lower_dir = canonical_lower_path(dir.path());
  EXPECT_EQ(canonical_lower_path(dir / "Apps"), lower_dir + "/apps");
  EXPECT_EQ(canonical_lower_path(dir / "link/./Sub/.."), lower_dir + "/apps");
  // A path that does not exist stays as given, only lower-cased.
  EXPECT_EQ(canonical_lower_path("/No/Such/ÄPPS/../X"), "/no/such/äpps/../x");
  EXPECT_EQ(canonical_lower_path(""), "");
  EXPECT_EQ(canonical_lower_path(std::string("/no/\xff\xfe")), "/no/\xef\xbf\xbd\xef\xbf\xbd");

  const struct {
    std::filesystem::path a, b;
    bool same;
  } cases[] = {
      {dir / "Apps", dir / "apps", true},
      {dir / "link", dir / "APPS", true},
      {dir / "link/Sub", dir / "Apps/sub", true},
      {dir / "Apps", dir / "Apps/Sub", false},
      {"/Applications", "/applications", true},
      {dir / "Missing", dir / "missing", true},
      {dir / "Missing", dir / "Missing/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace kv
