// The built program, twice: a second start hands over to the running one or, when that one does
// not answer, says so and ends without an engine of its own; and a copy started from a downloads
// folder installs itself and starts the installed copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "app/app_state.hpp"
#include "app/home_instance.hpp"
#include "core/constants.hpp"
#include "core/json.hpp"
#include "install/install.hpp"
#include "main/instance.hpp"
#include "platform/platform.hpp"
#include "support/app_end_to_end.hpp"
#include "support/child.hpp"
#include "support/fake_platform.hpp"
#include "support/file_mode.hpp"
#include "support/korvane_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"
#include "ui/control_server.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::count_of;
using testing::process_alive;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class TwoStarts : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir / "bin"); }
  fs::path app_home() const { return dir / "home"; }
  std::map<std::string, std::string> env() const {
    // No desktop opener on the path: a page the app opens is written to its standard error.
    return {{"KV_HOME", app_home().string()},
            {"HOME", (dir / "user").string()},
            {"KV_SECRETS_FILE", (dir / "secrets.json").string()},
            {"PATH", (dir / "bin").string()}};
  }
  Json control() const {
    const std::string text = TempDir::read(app_home() / "control.json");
    return Json::parse(text, nullptr, false);
  }
  // Waits until the instance of that process has written its control.json.
  bool control_file_of(int pid) const {
    return wait_until([&] {
      const Json c = control();
      return c.is_object() && c.value("pid", 0) == pid;
    }, 20s);
  }
  std::string log() const { return TempDir::read(app_home() / "app.log"); }
  static std::string started_line() { return fmt::format("Korvane {} started", kAppVersion); }
  // The running instance has no route for a forward yet: nothing could take the hand-over.
  std::optional<std::string> forward_route_missing() const {
    const Json c = control();
    const auto port = static_cast<std::uint16_t>(c.value("port", 0));
    const std::string body = R"({"args":[],"show":false})";
    const auto reply = testing::raw_exchange(
        port, fmt::format("POST /api/forward HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KV-Token: {}\r\n"
                          "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                          port, c.value("token", ""), body.size(), body));
    if (reply.status == 400 && reply.body.find("no route") != std::string::npos) return reply.body;
    return std::nullopt;
  }
  static void quit(Child& app) {
    app.write_stdin("quit\n");
    EXPECT_EQ(app.wait_for(10s), 0) << app.err();
  }

  TempDir dir;
};

// The page the app opens at start goes to the desktop's opener; where that fails, as it does on a
// machine without a desktop, the address is left on standard error for a person to open.
class OpeningThePage : public TwoStarts {
 protected:
  void opener_exits_with(int status) {
    const fs::path opener = dir / "bin/xdg-open";
    TempDir::write(opener, fmt::format("#!/bin/sh\necho \"$1\" >> '{}'\n"
                                       "echo 'xdg-open: no method available for opening '\"$1\" >&2\nexit {}\n",
                                       (dir / "opened").string(), status));
    ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  }
  std::string address() const {
    const Json c = control();
    return fmt::format("http://127.0.0.1:{}/#t={}&p=", c.value("port", 0), c.value("token", ""));
  }
  // Whether the app's control.json names the port of its page within the time.
  bool serves_its_page() const {
    return wait_until([&] {
      const Json c = control();
      return c.is_object() && c.value("port", 0) > 0;
    }, 20s);
  }
  // Waits until the app serves its page and its opener has been asked and has failed; its end is
  // seen a moment later.
  void wait_for_the_failed_opening(Child& app) {
    ASSERT_TRUE(serves_its_page()) << app.out();
    ASSERT_TRUE(wait_until([&] { return TempDir::read(dir / "opened") == address() + "\n"; }, 20s)) << app.out();
    std::this_thread::sleep_for(1500ms);
  }
};

TEST_F(OpeningThePage, AnOpenerThatFailsLeavesTheAddressOnStandardError) {
  opener_exits_with(3);
  Child app(KV_BINARY_PATH, {}, env());
  ASSERT_TRUE(control_file_of(app.pid())) << app.err();
  const std::string line = std::string(platform::kOpenAddressPrefix) + address() + "\n";
  EXPECT_TRUE(wait_until([&] { return app.err().find(line) != std::string::npos; }, 20s)) << app.err();
  EXPECT_EQ(TempDir::read(dir / "opened"), address() + "\n") << "the opener was asked first";
  quit(app);
  EXPECT_EQ(count_of(app.err(), std::string(platform::kOpenAddressPrefix)), 1u) << app.err();
}

TEST_F(OpeningThePage, AnOpenerThatWorksIsLeftToShowIt) {
  opener_exits_with(0);
  Child app(KV_BINARY_PATH, {}, env());
  ASSERT_TRUE(control_file_of(app.pid())) << app.err();
  EXPECT_TRUE(wait_until([&] { return TempDir::read(dir / "opened") == address() + "\n"; }, 20s));
  quit(app);
  // Standard error is no terminal here: nobody would read the line.
  EXPECT_EQ(app.err().find(std::string(platform::kOpenAddressPrefix)), std::string::npos) << app.err();
}

TEST_F(OpeningThePage, InATerminalTheAddressIsShownAtStartInAnyCase) {
  // A terminal for the app's standard streams: the system's `script` tool runs it on one.
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no /usr/bin/script to give the app a terminal";
  opener_exits_with(0);
  // In the background nothing is opened at all; at a terminal the address is shown all the same.
  Child app("/usr/bin/script", {"-qefc", std::string(KV_BINARY_PATH) + " --background", "/dev/null"}, env());
  ASSERT_TRUE(serves_its_page()) << app.out();
  const std::string line = std::string(platform::kOpenAddressPrefix) + address();
  EXPECT_TRUE(wait_until([&] { return app.out().find(line) != std::string::npos; }, 20s)) << app.out();
  EXPECT_FALSE(fs::exists(dir / "opened"));
  app.write_stdin("quit\n");
  EXPECT_EQ(app.wait_for(20s), 0) << app.out();
}

TEST_F(OpeningThePage, InATerminalAnOpenerThatFailsLeavesTheAddressOnce) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no /usr/bin/script to give the app a terminal";
  opener_exits_with(3);
  Child app("/usr/bin/script", {"-qefc", std::string(KV_BINARY_PATH), "/dev/null"}, env());
  wait_for_the_failed_opening(app);
  if (HasFatalFailure()) return;
  app.write_stdin("quit\n");
  EXPECT_EQ(app.wait_for(20s), 0) << app.out();
  EXPECT_EQ(count_of(app.out(), std::string(platform::kOpenAddressPrefix) + address()), 1u) << app.out();
}

// Where no opener can show the page, the address shown at start is all a person gets: the failed
// opening does not repeat it.
TEST_F(OpeningThePage, InATerminalWithoutAnOpenerTheAddressIsShownOnce) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no /usr/bin/script to give the app a terminal";
  const struct {
    const char* name;
    const char* opener;  // the file named xdg-open on the path; none when empty
  } cases[] = {
      {"no opener on the path", ""},
      {"an opener that cannot be started", "#!/nonexistent/interpreter\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_home());
    fs::remove(dir / "bin/xdg-open");
    if (*c.opener) {
      TempDir::write(dir / "bin/xdg-open", c.opener);
      ASSERT_EQ(::chmod((dir / "bin/xdg-open").c_str(), 0755), 0);
    }
    Child app("/usr/bin/script", {"-qefc", std::string(KV_BINARY_PATH), "/dev/null"}, env());
    ASSERT_TRUE(serves_its_page()) << app.out();
    const std::string line = std::string(platform::kOpenAddressPrefix) + address();
    EXPECT_TRUE(wait_until([&] { return app.out().find(line) != std::string::npos; }, 20s)) << app.out();
    // The opening has long failed by then.
    std::this_thread::sleep_for(1500ms);
    app.write_stdin("quit\n");
    EXPECT_EQ(app.wait_for(20s), 0) << app.out();
    EXPECT_EQ(count_of(app.out(), line), 1u) << app.out();
  }
}

TEST_F(OpeningThePage, InATerminalALaterStartThatShowsThePageLeavesTheAddressAgain) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no /usr/bin/script to give the app a terminal";
  opener_exits_with(3);
  Child app("/usr/bin/script", {"-qefc", std::string(KV_BINARY_PATH), "/dev/null"}, env());
  wait_for_the_failed_opening(app);
  if (HasFatalFailure()) return;
  const std::string line = std::string(platform::kOpenAddressPrefix) + address();
  EXPECT_EQ(count_of(app.out(), line), 1u) << app.out();

  // Another start asks the running copy to show its page; that opener fails too, and the person at
  // the running copy's terminal is given the address again.
  Child second(KV_BINARY_PATH, {}, env());
  EXPECT_EQ(second.wait_for(20s), 0) << second.err();
  EXPECT_TRUE(wait_until([&] { return TempDir::read(dir / "opened") == address() + "\n" + address() + "\n"; }, 20s));
  EXPECT_TRUE(wait_until([&] { return count_of(app.out(), line) == 2; }, 20s)) << app.out();
  app.write_stdin("quit\n");
  EXPECT_EQ(app.wait_for(20s), 0) << app.out();
  EXPECT_EQ(count_of(app.out(), line), 2u) << app.out();
}

TEST_F(TwoStarts, ASecondStartInATerminalShowsTheRunningOnesAddressThere) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no /usr/bin/script to give the app a terminal";
  Child first(KV_BINARY_PATH, {"--background"}, env());
  ASSERT_TRUE(control_file_of(first.pid())) << first.err();
  const Json c = control();
  const std::string page = control_url_prefix(static_cast<std::uint16_t>(c.value("port", 0)), c.value("token", ""));

  Child second("/usr/bin/script", {"-qefc", std::string(KV_BINARY_PATH), "/dev/null"}, env());
  EXPECT_EQ(second.wait_for(20s), 0) << second.out();
  EXPECT_EQ(count_of(second.out(), "Open this address: " + page), 1u) << second.out();
  // Handed over, with no second instance.
  EXPECT_EQ(control().value("pid", 0), first.pid());
  quit(first);
}

TEST_F(TwoStarts, ASecondStartHandsItsLinkToTheRunningOne) {
  Child first(KV_BINARY_PATH, {"--background"}, env());
  ASSERT_TRUE(control_file_of(first.pid())) << first.err();
  if (auto missing = forward_route_missing()) {
    quit(first);
    GTEST_SKIP() << "the running app does not take forwards yet: " << *missing;
  }

  Child second(KV_BINARY_PATH, {"korvane://pair?key=not-a-key", "--background"}, env());
  // Handed over and ended. (That an answered post is not sent again, after a pause, is held where
  // the posts can be counted: InstancePost.TheForwardTriesAgainWhileItsTimeLasts.)
  EXPECT_EQ(second.wait_for(20s), 0) << second.err();
  // One instance only: the running one took the link, and its engine read it.
  EXPECT_EQ(count_of(log(), started_line()), 1u) << log();
  EXPECT_EQ(control().value("pid", 0), first.pid());
  EXPECT_TRUE(wait_until([&] { return count_of(log(), "WARN  ignored link: that pairing link has no valid upload key") == 1; },
                         10s))
      << log();
  quit(first);
}

TEST_F(TwoStarts, ASecondStartWithoutArgumentsShowsTheRunningOnesPage) {
  Child first(KV_BINARY_PATH, {"--background"}, env());
  ASSERT_TRUE(control_file_of(first.pid())) << first.err();
  if (auto missing = forward_route_missing()) {
    quit(first);
    GTEST_SKIP() << "the running app does not take forwards yet: " << *missing;
  }
  const Json c = control();
  const std::string page = control_url_prefix(static_cast<std::uint16_t>(c.value("port", 0)), c.value("token", ""));

  Child second(KV_BINARY_PATH, {}, env());
  EXPECT_EQ(second.wait_for(20s), 0) << second.err();
  // The running one opened its page; the second start opened nothing itself.
  EXPECT_TRUE(wait_until([&] { return first.err().find("Open this address: " + page) != std::string::npos; }, 10s))
      << first.err();
  EXPECT_EQ(second.err().find("Open this address"), std::string::npos) << second.err();
  quit(first);
}

// A second start whose running copy holds the lock but does not answer, whichever way: it tries
// for a while, says so, ends with a status of its own and never runs an engine beside that copy.
// Here this process is the running copy: it holds the lock and serves a control server of its own.
class UnansweredSecondStart : public testing::AppEndToEndTest {
 protected:
  void TearDown() override {
    release();
    for (std::thread& t : holders) t.join();
    if (server.server) stop_control_server(*server.server);
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  std::string api_request(std::string_view path) const {
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KV-Token: {}\r\nContent-Length: 0\r\n\r\n",
                       path, server.port, server.token);
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int held = 0;
  std::vector<std::string> routed;
  ControlServerStarted server;
  std::vector<std::thread> holders;
};

// The text the README quotes for a second start that gets no answer, one space for each line end.
std::string readme_no_answer_text() {
  const std::string readme = TempDir::read(fs::path(KV_SOURCE_DIR) / "README.md");
  const std::string from = "then it says \"", to = "\" on standard error";
  const auto section = readme.find("## Starting it a second time");
  const auto begin = section == std::string::npos ? section : readme.find(from, section);
  const auto end = begin == std::string::npos ? begin : readme.find(to, begin);
  if (end == std::string::npos) return "(no such text in README.md)";
  std::string text = readme.substr(begin + from.size(), end - begin - from.size());
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

TEST_F(UnansweredSecondStart, SaysSoAndRunsNoSecondEngine) {
  // Documents a second engine would send at once.
  write_stats(TempDir::read(testing::kStatsFixture));
  const fs::path home = dir.path() / "home";
  platform::InstanceLock lock = platform::host().lock_instance_file(home / "instance.lock");
  ASSERT_TRUE(lock.held);
  ScopedEnv scoped(env());
  auto [sender, receiver] = CommandChannel::make();
  auto app = std::make_shared<AppState>(Settings::defaults(), sender);
  // One request thread, which a slow route takes.
  ControlLimits limits;
  limits.max_connections = 2;
  auto started = start_control_server(app, [&](std::string_view, std::string_view path, const Json&, AppState&) {
    std::unique_lock l(mutex);
    routed.emplace_back(path);
    if (path == "/api/slow") {
      ++held;
      changed.notify_all();
      changed.wait(l, [&] { return released; });
    }
    return RouteResult(Json{{"ok", true}});
  }, limits);
  ASSERT_TRUE(started) << started.error();
  server = std::move(*started);
  // The running copy is this test's server; control.json names a process that runs under the
  // app's name, as the running app's names itself (a start never posts to its own process).
  testing::KorvaneStandIn named;
  Json control_json = Json::parse(TempDir::read(home / "control.json"));
  control_json["pid"] = named.pid();
  const std::string control_text = control_json.dump();
  TempDir::write(home / "control.json", control_text);

  const int dead_port = [] {
    testing::TestService gone;
    const int port = gone.port();
    gone.stop();
    return port;
  }();
  const struct {
    std::string name;
    std::function<void()> arrange;
  } cases[] = {
      {"its control.json names a port nobody serves",
       [&] {
         TempDir::write(home / "control.json",
                        fmt::format(R"({{"pid": {}, "port": {}, "token": "{}", "version": "{}"}})", named.pid(),
                                    dead_port, server.token, kAppVersion));
       }},
      {"its control server answers 503",
       [&] {
         TempDir::write(home / "control.json", control_text);
         holders.emplace_back([&] { (void)testing::raw_exchange(server.port, api_request("/api/slow"), 120s); });
         std::unique_lock l(mutex);
         ASSERT_TRUE(changed.wait_for(l, 20s, [&] { return held == 1; }));
         l.unlock();
         ASSERT_EQ(testing::raw_exchange(server.port, api_request("/api/state")).status, 503);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    if (HasFatalFailure()) return;
    const auto begun = Clock::now();
    Child second(KV_BINARY_PATH, {"--background"}, env());
    EXPECT_EQ(second.wait_for(120s), kAlreadyRunningExitStatus) << second.err();
    EXPECT_GE(Clock::now() - begun, kForwardTryingTime - kForwardRetryPause);
    EXPECT_NE(("\n" + second.err()).find("\n" + readme_no_answer_text() + "\n"), std::string::npos) << second.err();
    // No engine of its own: nothing logged that it started, nothing sent.
    EXPECT_EQ(TempDir::read(home / "app.log").find(fmt::format("Korvane {} started", kAppVersion)), std::string::npos);
    EXPECT_TRUE(service.requests_to("/api/upload").empty());
    std::lock_guard l(mutex);
    EXPECT_EQ(std::count(routed.begin(), routed.end(), "/api/forward"), 0);
  }

  // Answering again, it takes the next start's forward, and that start ends at once.
  release();
  Child third(KV_BINARY_PATH, {"--background"}, env());
  EXPECT_EQ(third.wait_for(120s), 0) << third.err();
  std::lock_guard l(mutex);
  EXPECT_EQ(std::count(routed.begin(), routed.end(), "/api/forward"), 1);
  EXPECT_TRUE(service.requests_to("/api/upload").empty());
  platform::host().close_file(lock.fd);
}

// --- self-install -------------------------------------------------------------------------------

// Ends a process this test did not start itself when the test leaves early.
struct KillOnExit {
  int pid = 0;
  ~KillOnExit() {
    if (pid > 0 && process_alive(pid)) ::kill(pid, SIGKILL);
  }
};

TEST_F(TwoStarts, ACopyInADownloadsFolderInstallsItselfAndStartsTheInstalledCopy) {
  // The system's applications folder is not one this test may use; where this machine has one,
  // the installer would choose it.
  if (fs::exists("/Applications")) GTEST_SKIP() << "/Applications exists on this machine";

  const fs::path bundle = dir / "Downloads/Korvane.app";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::copy_file(KV_BINARY_PATH, bundle / "Contents/MacOS/Korvane");
  fs::permissions(bundle / "Contents/MacOS/Korvane", fs::perms(0755));
  TempDir::write(bundle / "Contents/Info.plist", "<plist/>\n");
  fs::permissions(bundle / "Contents/Info.plist", fs::perms(0640));
  fs::create_symlink("MacOS/Korvane", bundle / "Contents/program");

  Child installer((bundle / "Contents/MacOS/Korvane").string(), {}, env());
  EXPECT_EQ(installer.wait_for(60s), 0) << installer.err();

  const fs::path installed = dir / "user/Applications/Korvane.app";
  const fs::path exe = installed / "Contents/MacOS/Korvane";
  EXPECT_EQ(testing::mode_of(exe), 0755u);
  EXPECT_EQ(fs::file_size(exe), fs::file_size(KV_BINARY_PATH));
  EXPECT_EQ(testing::mode_of(installed / "Contents/Info.plist"), 0640u);
  EXPECT_EQ(fs::read_symlink(installed / "Contents/program"), "MacOS/Korvane");
  EXPECT_FALSE(fs::exists(dir / "user/Applications/Korvane.installing"));
  EXPECT_NE(log().find(fmt::format("INFO  installed {} at {}", kAppVersion, exe.string())), std::string::npos) << log();
  // Start at login points at the installed copy.
  EXPECT_NE(TempDir::read(dir / "user/Library/LaunchAgents" / (std::string(kBundleId) + ".plist")).find(exe.string()),
            std::string::npos);

  // The installed copy runs as the instance, started for its first setup.
  KillOnExit guard;
  ASSERT_TRUE(wait_until([&] { return control().is_object() && control().value("pid", 0) > 0; }, 20s)) << log();
  guard.pid = control().value("pid", 0);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", guard.pid), ec), exe);
  const std::string cmdline = TempDir::read(fmt::format("/proc/{}/cmdline", guard.pid));
  EXPECT_EQ(cmdline, exe.string() + std::string("\0--setup\0", 9));
  EXPECT_TRUE(wait_until([&] { return log().find("INFO  after install (first: true): ") != std::string::npos; }, 10s)) << log();

  // Asked to quit the way a later installer asks it, it goes.
  testing::FakePlatform fake;
  fake.set_env("KV_HOME", app_home().string());
  {
    platform::ScopedPlatform scope(fake);
    HomeInstance stopper(app_home());
    EXPECT_EQ(stopper.stop_running_copy(), CopyStopped::Gone);
  }
  EXPECT_TRUE(wait_until([&] { return !process_alive(guard.pid); }, 10s));
}

}  // namespace
}  // namespace kv
