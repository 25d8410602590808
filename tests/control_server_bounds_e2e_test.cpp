// The built app's control server against hostile local clients, under the 256-file limit a
// desktop session commonly gives: a request head of millions of tiny header lines costs no
// memory, clients that trickle their heads are closed and never keep the page from answering,
// and more of them than the server takes leave it running and answering.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "settings/settings.hpp"
#include "support/child.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Child;
using testing::TempDir;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::size_t peak_kib(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}

std::string open_files_limit(int pid) {
  std::ifstream in(fmt::format("/proc/{}/limits", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Max open files")) return line;
  return "";
}

class ControlServerBoundsApp : public ::testing::Test {
 protected:
  // The shell's limit commands the app starts under.
  virtual std::string limits() const { return "ulimit -n 256"; }

  void SetUp() override {
    Settings s = Settings::defaults();
    s.api_base = service.base();
    s.autostart = false;
    TempDir::write(dir / "home/settings.json", serialize_settings(s));
    TempDir::write(dir / "secrets.json", "{}");
    std::filesystem::create_directories(dir / "user");
    std::map<std::string, std::string> env{{"KV_HOME", (dir / "home").string()},
                                           {"HOME", (dir / "user").string()},
                                           {"KV_SECRETS_FILE", (dir / "secrets.json").string()}};
    // Freed memory goes back to the system at once, so the peak shows what was held.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0:allocator_release_to_os_interval_ms=50";
    // The limit is set by the shell, which then becomes the app; the app's path is an argument.
    app = std::make_unique<Child>("/bin/sh",
                                  std::vector<std::string>{"-c", limits() + " && exec \"$0\" \"$@\"",
                                                           KV_BINARY_PATH, "--background"},
                                  env);
    ASSERT_TRUE(app->started());
    const auto control = dir / "home/control.json";
    const auto until = Clock::now() + 20s;
    while (!std::filesystem::exists(control) && Clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(control)) << app->err();
    const Json file = Json::parse(TempDir::read(control));
    port = file["port"].get<std::uint16_t>();
    pid = file["pid"].get<int>();
    token = file["token"].get<std::string>();
    std::cout << "[ bounds ] " << open_files_limit(pid) << "\n";
    ASSERT_NE(open_files_limit(pid), "");
    ASSERT_EQ(page().status, 200);
  }
  void TearDown() override {
    if (app && !app->wait_for(0ms)) {
      app->write_stdin("quit\n");
      app->wait_for(10s);
    }
  }

  testing::RawReply page(std::chrono::milliseconds limit = 10s) const {
    return testing::raw_exchange(port, fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port),
                                 limit);
  }

  struct Flood {
    std::size_t probes = 0;
    std::size_t answered = 0;                // probes answered 200 within the probe's time
    std::optional<double> first_answer_s;    // after the last slow client connected
    std::size_t closed = 0;                  // slow clients the app closed while they trickled
    std::size_t closed_within_20s = 0;
    double latest_close_s = 0;
  };

  // `clients` connections that send a request line and then one header line every 3 s for 30 s,
  // while the page is asked for every `probe_every`, each time given `probe_limit` to answer.
  Flood flood(std::size_t clients, std::chrono::milliseconds probe_every, std::chrono::milliseconds probe_limit) {
    struct Slow {
      int fd = -1;
      Clock::time_point since;
      bool open = true;
    };
    Flood f;
    std::vector<Slow> slow(clients);
    const std::string line = fmt::format("GET /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port);
    for (Slow& s : slow) {
      s.fd = testing::connect_loopback(port);
      s.since = Clock::now();
      if (s.fd < 0 || !testing::send_all(s.fd, line)) s.open = false;
    }
    const auto start = Clock::now();
    std::atomic<bool> done{false};
    std::thread prober([&] {
      while (!done.load()) {
        const auto asked = Clock::now();
        const bool ok = page(probe_limit).status == 200;
        ++f.probes;
        if (ok) {
          ++f.answered;
          if (!f.first_answer_s) f.first_answer_s = std::chrono::duration<double>(Clock::now() - start).count();
        }
        while (!done.load() && Clock::now() < asked + probe_every) std::this_thread::sleep_for(20ms);
      }
    });
    const auto close = [&](Slow& s) {
      s.open = false;
      const double after = seconds_since(s.since);
      ++f.closed;
      if (after <= 20.0) ++f.closed_within_20s;
      f.latest_close_s = std::max(f.latest_close_s, after);
    };
    std::size_t sent_lines = 0;
    while (seconds_since(start) < 30.0) {
      if (seconds_since(start) >= 3.0 * static_cast<double>(sent_lines + 1)) {
        ++sent_lines;
        for (Slow& s : slow)
          if (s.open && !testing::send_all(s.fd, fmt::format("X-Slow-{}: {}\r\n", sent_lines, sent_lines))) close(s);
      }
      std::vector<pollfd> fds;
      std::vector<Slow*> who;
      for (Slow& s : slow)
        if (s.open) fds.push_back({s.fd, POLLIN | POLLRDHUP, 0}), who.push_back(&s);
      if (fds.empty()) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buf[4096];
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        // A refusal's reply is read and the close that follows it counted.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || (fds[i].revents & (POLLRDHUP | POLLHUP)))
          close(*who[i]);
      }
    }
    done = true;
    prober.join();
    for (Slow& s : slow) ::close(s.fd);
    return f;
  }

  testing::TestService service;
  TempDir dir;
  std::unique_ptr<Child> app;
  std::uint16_t port = 0;
  int pid = 0;
  std::string token;
};

TEST_F(ControlServerBoundsApp, AHeadOfMillionsOfTinyLinesCostsNoMemory) {
  const std::size_t before = peak_kib(pid);
  const int fd = testing::connect_loopback(port);
  ASSERT_GE(fd, 0);
  // A send the app no longer takes ends the sending instead of waiting for good.
  const timeval wait{10, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait), 0);
  ASSERT_TRUE(testing::send_all(fd, fmt::format("GET /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port)));
  // 30 MB of header lines of five bytes each, sent until the app stops taking them.
  const std::string block = [] {
    std::string b;
    for (int i = 0; i < 13'107; ++i) b += "a:b\r\n";
    return b;
  }();
  std::size_t sent = 0;
  const auto until = Clock::now() + 120s;
  while (sent < 30'000'000 && Clock::now() < until && testing::send_all(fd, block)) sent += block.size();
  if (sent >= 30'000'000) (void)testing::send_all(fd, "\r\n");
  const testing::RawReply reply = testing::read_reply(fd, 60s);
  ::close(fd);
  std::this_thread::sleep_for(500ms);
  const std::size_t peak = peak_kib(pid);
  std::cout << fmt::format("[ bounds ] 30 MB head: {} bytes taken before the app stopped reading, reply {}, peak {} MiB "
                           "(before it {} MiB)\n",
                           sent, reply.status, peak / 1024, before / 1024);
  EXPECT_EQ(reply.status, 431);
  EXPECT_LT(peak, 250u * 1024);
  EXPECT_EQ(page().status, 200);
  EXPECT_FALSE(app->wait_for(0ms).has_value());
}

TEST_F(ControlServerBoundsApp, ABurstOfCompleteRequestsIsAnsweredWhole) {
  // More complete requests than heads may be arriving at once, all queued before the app takes any.
  const std::string request =
      fmt::format("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KV-Token: {}\r\nConnection: close\r\n\r\n",
                  port, token);
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    fds.push_back(testing::connect_loopback(port));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(testing::send_all(fds.back(), request));
  }
  std::size_t answered = 0, busy = 0;
  for (int fd : fds) {
    const int status = testing::read_reply(fd, 30s).status;
    ::close(fd);
    answered += status == 200;
    busy += status == 503;
  }
  std::cout << fmt::format("[ bounds ] 40 requests at once: {} answered, {} told the app is busy\n", answered, busy);
  EXPECT_EQ(answered + busy, fds.size());
  EXPECT_GE(answered, 32u);
  EXPECT_FALSE(app->wait_for(0ms).has_value());
}

TEST_F(ControlServerBoundsApp, TricklingHeadsAreClosedAndThePageStillAnswers) {
  const Flood f = flood(100, 3s, 3s);
  std::cout << fmt::format("[ bounds ] 100 slow clients: {} of {} page probes answered within 3 s; {} slow clients "
                           "closed ({} within 20 s, the last after {:.1f} s)\n",
                           f.answered, f.probes, f.closed, f.closed_within_20s, f.latest_close_s);
  EXPECT_GT(f.probes, 0u);
  EXPECT_EQ(f.answered, f.probes);
  EXPECT_EQ(f.closed_within_20s, 100u);
  EXPECT_FALSE(app->wait_for(0ms).has_value());
}

TEST_F(ControlServerBoundsApp, MoreSlowClientsThanItTakesLeaveItAnswering) {
  const Flood f = flood(300, 1s, 5s);
  std::cout << fmt::format("[ bounds ] 300 slow clients: {} of {} page probes answered, the first after {} s; {} slow "
                           "clients closed ({} within 20 s)\n",
                           f.answered, f.probes, f.first_answer_s ? fmt::format("{:.1f}", *f.first_answer_s) : "never",
                           f.closed, f.closed_within_20s);
  ASSERT_TRUE(f.first_answer_s.has_value());
  EXPECT_LE(*f.first_answer_s, 5.0);
  EXPECT_FALSE(app->wait_for(0ms).has_value());
  EXPECT_EQ(page().status, 200);
}

// Started with a soft limit of 256 under a higher hard one, the app takes the hard one.
class RaisedFileLimitApp : public ControlServerBoundsApp {
 protected:
  static rlim_t hard() {
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    return std::min<rlim_t>(own.rlim_max, 4096);
  }
  std::string limits() const override { return fmt::format("ulimit -Sn 256 && ulimit -Hn {}", hard()); }
};

TEST_F(RaisedFileLimitApp, TakesTheHardLimitOfOpenFiles) {
  if (hard() <= 256) GTEST_SKIP() << "no hard limit above 256 here";
  std::istringstream line(open_files_limit(pid).substr(std::string("Max open files").size()));
  std::size_t soft = 0, hard_seen = 0;
  line >> soft >> hard_seen;
  EXPECT_EQ(soft, hard());
  EXPECT_EQ(hard_seen, hard());
}

}  // namespace
}  // namespace kv
