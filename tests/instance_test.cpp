// Talking to the running instance: the post through control.json, the second start's forward with
// its tries, asking an instance to quit and waiting for it, and the path comparison of the
// applications folders. Every post goes over a real socket to a real server on 127.0.0.1.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/app_state.hpp"
#include "app/home_lock.hpp"
#include "install/install.hpp"
#include "main/instance.hpp"
#include "support/app_home.hpp"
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
    write_control(fmt::format(R"({{"pid": 42, "port": {}, "token": "{}", "version": "1.4.1"}})", port, token));
  }
  std::size_t posts(std::string_view path) const { return instance.count("POST", path); }
  TestService instance;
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
  write_control(R"({"extra": [1, {"a": 2}], "port": )" + port + R"(, "token": "t"})");
  EXPECT_EQ(post_to_running_instance("/api/quit", Json::object()), InstanceReply::Answered);
  write_control(R"({"port": 70000, "token": "t"})");
  EXPECT_EQ(post_to_running_instance("/api/quit", Json::object()), InstanceReply::NoAnswer);
  // A token that would start a header line of its own is never sent.
  write_control(R"({"port": )" + port + R"(, "token": "t\r\nX-Other: 1"})");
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
  const Json request = forward_request(std::string("korvane://settings"), false);
  EXPECT_EQ(post_to_running_instance("/api/forward", request), InstanceReply::Answered);
  {
    std::lock_guard l(mutex);
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0].first, "/api/forward");
    EXPECT_EQ(routed[0].second, request);
  }
  // Quitting, or giving the home up to another copy, it takes no forward and says why.
  for (std::atomic<bool>* flag : {&app->quit, &app->handing_over}) {
    flag->store(true);
    EXPECT_EQ(post_to_running_instance("/api/forward", request), InstanceReply::Quitting);
    EXPECT_EQ(post_to_running_instance("/api/state", Json::object()), InstanceReply::Answered);
    flag->store(false);
  }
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
  EXPECT_EQ(routed.size(), 3u);
}

// The forward tries again after each pause while its time lasts, and at least once more: a
// running copy busy for a moment is given the time to answer. The running copy here is a lock
// this test holds, as the running app holds it.
TEST_F(InstancePost, TheForwardTriesAgainWhileItsTimeLasts) {
  point_at(instance.port());
  HomeLock running(home());
  ASSERT_EQ(running.take().taken, HomeLock::Taken::Held);
  HomeLock start_lock(home());
  ASSERT_EQ(start_lock.take().taken, HomeLock::Taken::HeldElsewhere);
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
    const auto start = Clock::now();
    LockWaits waits;
    waits.retry_pause = pause;
    waits.trying_time = c.trying_time;
    EXPECT_EQ(forward_or_take_over(start_lock, request, false, waits),
              c.forwarded ? SecondStart::Forwarded : SecondStart::NoAnswer);
    const std::size_t posts = this->posts("/api/forward");
    if (c.posts > 0) {
      EXPECT_EQ(posts, c.posts);
    } else {
      // Not once more after its time, however long each post took: each try after the first
      // follows a whole pause.
      EXPECT_GE(posts, 2u);
      EXPECT_LE(posts, static_cast<std::size_t>(c.trying_time / pause) + 1);
      EXPECT_GE(since(start), c.trying_time - pause);
    }
    if (posts > 1) {
      EXPECT_GE(since(start), (posts - 1) * pause);
    }
    for (const auto& r : instance.requests_to("/api/forward")) EXPECT_EQ(r.body, R"({"args":[],"show":false})");
    EXPECT_FALSE(start_lock.held());
  }
}

// A start that meets the lock held goes on as the app once the copy that holds it lets it go:
// that copy quit, ended during the retries, or was the one an update or a self-install replaces.
// Otherwise it ends as a start that is not answered.
TEST_F(InstancePost, AStartRunsAsTheAppOnceTheRunningCopyLetsTheLockGo) {
  using enum SecondStart;
  point_at(instance.port());
  const Reply quitting = Reply::json(kQuittingStatus, Json{{"error", kQuittingText}});
  const struct {
    std::string name;
    std::optional<Reply> reply;  // every forward's; none: nothing listens
    bool hand_over;
    bool lets_go;  // the running copy lets the lock go a moment after the first post
    SecondStart outcome;
    std::size_t posts;
  } cases[] = {
      {"a quitting copy", quitting, false, true, RunsAsTheApp, 1},
      {"a quitting copy that never ends", quitting, false, false, NoAnswer, 1},
      {"a copy that ends while it does not answer", Reply::empty(503), false, true, RunsAsTheApp, 1},
      {"a copy that has gone from the network and ends", std::nullopt, false, true, RunsAsTheApp, 0},
      {"a copy that is replaced", Reply::empty(200), true, true, RunsAsTheApp, 0},
      // A copy that stays is answered as any running copy is.
      {"a copy that is to be replaced but stays", Reply::empty(200), true, false, Forwarded, 1},
  };
  LockWaits waits;
  waits.retry_pause = 300ms;
  waits.trying_time = 1s;
  waits.for_quitting = 1500ms;
  waits.for_hand_over = 1500ms;
  waits.pause = 20ms;
  const Json request = forward_request(std::string("korvane://settings"), false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    instance.clear_requests();
    instance.clear_scripts();
    if (c.reply) {
      point_at(instance.port());
      instance.script("POST", "/api/forward", *c.reply);
    } else {
      point_at(dead_port());
    }
    auto running = std::make_unique<HomeLock>(home());
    ASSERT_EQ(running->take().taken, HomeLock::Taken::Held);
    HomeLock start_lock(home());
    ASSERT_EQ(start_lock.take().taken, HomeLock::Taken::HeldElsewhere);
    std::thread ending([&] {
      if (!c.lets_go) return;
      std::this_thread::sleep_for(100ms);
      running.reset();
    });
    EXPECT_EQ(forward_or_take_over(start_lock, request, c.hand_over, waits), c.outcome);
    ending.join();
    EXPECT_EQ(start_lock.held(), c.outcome == RunsAsTheApp);
    EXPECT_EQ(posts("/api/forward"), c.posts);
  }
}

TEST_F(InstancePost, TheControlPortForWaiting) {
  const struct {
    std::string text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {R"({"port": 0})", 0},
      {R"({"port": 65535, "pid": 3})", 65535},
      {R"({"port": 65536})", std::nullopt},
      {R"({"port": -1})", std::nullopt},
      {R"({"port": 80.0})", std::nullopt},
      {R"({"port": "80"})", std::nullopt},
      {R"([80])", std::nullopt},
      {R"({"pid": 80})", std::nullopt},
  };
  for (const auto& c : cases) {
    write_control(c.text);
    EXPECT_EQ(read_control_port(), c.port) << c.text;
  }
}

// --- asking a running instance to quit ------------------------------------------------------

TEST_F(InstancePost, StopReturnsAtOnceWhenNobodyAgrees) {
  const struct {
    std::string name;
    std::function<void()> arrange;
  } cases[] = {
      {"no control.json", [&] { std::filesystem::remove(home() / "control.json"); }},
      {"nothing listens", [&] { point_at(dead_port()); }},
      {"refused", [&] {
         point_at(instance.port());
         instance.script("POST", "/api/quit", Reply::json(403, Json{{"error", "forbidden"}}));
       }},
  };
  for (const auto& c : cases) {
    c.arrange();
    const auto start = Clock::now();
    stop_running_instance();
    // No wait and no final pause: a wait would take at least one poll pause and the final pause.
    EXPECT_LT(since(start), kStopPollPause + kStopFinalPause) << c.name;
  }
  ASSERT_EQ(posts("/api/quit"), 1u);
  EXPECT_EQ(instance.requests_to("/api/quit")[0].body, "{}");
}

TEST_F(InstancePost, StopWaitsUntilTheInstanceHasGone) {
  const struct {
    std::string name;
    // What the instance does when it agrees to quit.
    std::function<void()> going;
  } cases[] = {
      {"its control.json goes", [&] { std::filesystem::remove(home() / "control.json"); }},
      {"its port closes", [&] { point_at(dead_port()); }},
      {"its control.json is no longer readable as such", [&] { write_control(R"({"port": 65536})"); }},
  };
  for (const auto& c : cases) {
    point_at(instance.port());
    instance.clear_requests();
    instance.on("POST", "/api/quit", [&](const testing::RecordedRequest&) {
      c.going();
      return Reply::json(200, Json{{"ok", true}});
    });
    const auto start = Clock::now();
    stop_running_instance();
    // One poll finds it gone, then the final pause; never the whole wait.
    EXPECT_GE(since(start), kStopPollPause + kStopFinalPause) << c.name;
    EXPECT_LT(since(start), kStopWaitLimit) << c.name;
    EXPECT_EQ(instance.count("POST", "/api/quit"), 1u) << c.name;
  }
}

TEST_F(InstancePost, StopPollsWhileThePortStillAnswers) {
  // The instance agrees, keeps listening for a while, then closes its port.
  point_at(instance.port());
  std::atomic<bool> agreed{false};
  instance.on("POST", "/api/quit", [&](const testing::RecordedRequest&) {
    agreed = true;
    return Reply::json(200, Json{{"ok", true}});
  });
  std::thread closer([&] {
    while (!agreed) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);
    instance.stop();
  });
  const auto start = Clock::now();
  stop_running_instance();
  closer.join();
  // Until the port closes, then the final pause; the whole wait and its final pause would take at
  // least ten times as long.
  EXPECT_GE(since(start), 1s + kStopFinalPause);
  EXPECT_LT(since(start), kStopWaitLimit + kStopFinalPause);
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
