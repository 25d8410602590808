// The built app's control server: control.json appears, the state answers with the token, quit
// ends the app; and under load (hundreds of connections at once, clients that send their
// headers a byte at a time) it keeps answering, logs nothing per request and gives its memory back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/json.hpp"
#include "settings/settings.hpp"
#include "support/child.hpp"
#include "support/file_mode.hpp"
#include "support/raw_http.hpp"
#include "support/regex_match.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::RawReply;
using testing::TempDir;

// A resident-memory figure of a process in KiB ("VmRSS" or "VmHWM"), 0 when unknown.
std::size_t proc_kib(int pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::stoul(line.substr(key.size() + 1));
  return 0;
}

std::size_t line_count(const std::filesystem::path& file) {
  const std::string text = TempDir::read(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class ControlServerApp : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s = Settings::defaults();
    s.api_base = service.base();
    s.autostart = false;
    TempDir::write(dir / "home/settings.json", serialize_settings(s));
    TempDir::write(dir / "secrets.json", "{}");
    std::map<std::string, std::string> env{{"KV_HOME", (dir / "home").string()},
                                           {"KV_SECRETS_FILE", (dir / "secrets.json").string()}};
    // Under the address sanitizer freed memory waits in a quarantine and goes back to the system
    // only now and then; without both, the app's memory shows what the app itself keeps.
    // (A build without the sanitizer ignores the variable.)
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0:allocator_release_to_os_interval_ms=50";
    app = std::make_unique<Child>(KV_BINARY_PATH, std::vector<std::string>{"--background"}, env);
    ASSERT_TRUE(app->started());
    const auto control = dir / "home/control.json";
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(control) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(control)) << app->err();
    const Json file = Json::parse(TempDir::read(control));
    port = file["port"].get<std::uint16_t>();
    token = file["token"].get<std::string>();
    pid = file["pid"].get<int>();
  }
  void TearDown() override {
    if (app && !app->wait_for(0ms)) {
      app->write_stdin("quit\n");
      app->wait_for(10s);
    }
  }

  std::string get_state() const {
    return fmt::format("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KV-Token: {}\r\nConnection: close\r\n\r\n",
                       port, token);
  }

  testing::TestService service;
  TempDir dir;
  std::unique_ptr<Child> app;
  std::uint16_t port = 0;
  std::string token;
  int pid = 0;
};

TEST_F(ControlServerApp, AnswersWithItsTokenAndQuitsOnRequest) {
  EXPECT_EQ(testing::mode_of(dir / "home/control.json"), 0600u);
  EXPECT_TRUE(testing::full_match(token, "[0-9a-f]{32}"));
  EXPECT_EQ(pid, app->pid());

  const RawReply state = testing::raw_exchange(port, get_state());
  ASSERT_EQ(state.status, 200) << state.body;
  const Json body = Json::parse(state.body);
  EXPECT_EQ(body["platform"], "macos");
  EXPECT_EQ(body["data_dir"], (dir / "home").string());
  EXPECT_EQ(body["settings"]["api_base"], service.base());

  const RawReply quit = testing::raw_exchange(
      port, fmt::format("POST /api/quit HTTP/1.1\r\nHost: localhost:{}\r\nX-KV-Token: {}\r\nContent-Length: 0\r\n\r\n",
                        port, token));
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.body, R"({"ok":true})");
  EXPECT_EQ(app->wait_for(10s), 0);
  // The token is for the page alone: never in the log.
  const std::string log = TempDir::read(dir / "home/app.log");
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("server failed"), std::string::npos) << log;
}

// Opens all connections at once, sends each the request and reads each reply; the count of 200s.
std::size_t concurrent_requests(std::uint16_t port, const std::string& request, std::size_t connections) {
  struct Conn {
    int fd = -1;
    std::size_t sent = 0;
    std::string got;
    bool done = false;
  };
  std::vector<Conn> conns(connections);
  for (Conn& c : conns) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  std::size_t ok = 0, open = connections;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> fds;
    std::vector<Conn*> who;
    for (Conn& c : conns) {
      if (c.done) continue;
      fds.push_back({c.fd, static_cast<short>(c.sent < request.size() ? POLLOUT : POLLIN), 0});
      who.push_back(&c);
    }
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      Conn& c = *who[i];
      if (!fds[i].revents) continue;
      if (c.sent < request.size()) {
        const ssize_t n = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<std::size_t>(n);
        else if (errno != EAGAIN) c.done = true, --open;
        continue;
      }
      char buf[65536];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) c.got.append(buf, static_cast<std::size_t>(n));
      const auto reply = testing::parse_reply(c.got);
      if (reply || n == 0 || (n < 0 && errno != EAGAIN)) {
        if (reply && reply->status == 200) ++ok;
        c.done = true;
        --open;
      }
    }
  }
  for (Conn& c : conns) ::close(c.fd);
  return ok;
}

TEST_F(ControlServerApp, KeepsAnsweringUnderLoad) {
  const std::string request = get_state();
  ASSERT_EQ(concurrent_requests(port, request, 20), 20u);  // warm: threads and allocator in use once
  std::this_thread::sleep_for(500ms);
  const std::size_t rss_before = proc_kib(pid, "VmRSS");
  const std::size_t log_before = line_count(dir / "home/app.log");

  // Clients that send their request a byte at a time, all through the burst.
  constexpr std::size_t kSlow = 20;
  std::vector<int> slow;
  for (std::size_t i = 0; i < kSlow; ++i) slow.push_back(testing::connect_loopback(port));
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    for (std::size_t b = 0; b < request.size(); ++b) {
      for (int fd : slow) (void)testing::send_all(fd, request.substr(b, 1));
      std::this_thread::sleep_for(15ms);
    }
    dripping = false;
  });

  // The burst and the slow clients together stay within the half of the server's 1,024
  // connections kept for heads still arriving (at this machine's file limit): past it the
  // longest-arriving head gives way by design, and those are the slow clients here.
  constexpr std::size_t kConnections = 480;
  std::size_t ok = 0, rounds = 0;
  const auto started = std::chrono::steady_clock::now();
  do {
    ok += concurrent_requests(port, request, kConnections);
    ++rounds;
  } while (dripping.load() && rounds < 20);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  drip.join();
  std::size_t slow_ok = 0;
  for (int fd : slow) {
    slow_ok += testing::read_reply(fd).status == 200;
    ::close(fd);
  }
  const std::size_t peak = proc_kib(pid, "VmHWM");
  EXPECT_EQ(ok, rounds * kConnections);
  EXPECT_EQ(slow_ok, kSlow);
  std::cout << fmt::format("[ load ] {} requests in {:.2f} s ({:.0f}/s), {} at once; {} slow clients; peak {} MiB\n",
                           ok, secs, static_cast<double>(ok) / secs, kConnections, kSlow, peak / 1024);

  // Every request thread has ended: memory is back near its level and nothing was logged.
  RawReply after;
  std::size_t rss_after = 0;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    rss_after = proc_kib(pid, "VmRSS");
    if (rss_after <= rss_before + 64 * 1024) break;
  }
  after = testing::raw_exchange(port, request);
  EXPECT_EQ(after.status, 200);
  EXPECT_LE(rss_after, rss_before + 64 * 1024) << "before " << rss_before << " KiB";
  EXPECT_EQ(line_count(dir / "home/app.log"), log_before);
}

}  // namespace
}  // namespace kv
