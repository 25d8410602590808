// The control server's pace: the page polls GET /api/state every few seconds while it is open,
// and a second start, the installer and the uninstaller talk to it too. Each request is a new
// connection, as the server answers one request per connection: connect, send the tokened
// request, read the reply to its end. With 1 and with 8 clients at once.
//
// The same while 600 other clients, each with a receive buffer of 1 KiB, ask for the largest
// image and never read it, under the app's own bounds for this process's file limit: the
// requests answered 200 are counted, and the slowest one's time kept.
//
// And the worst request a client can make of the body's reading: a chunk line that never ends
// (an extension's quoted value left open), sent four bytes a write.
//
// And the page's own requests, tokened, while 2,000 connections opened at about 1,500 a second
// each ask for the largest image without the token and never read it: the median and the worst
// time of a request, beside the same without that flood.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "platform/platform.hpp"
#include "settings/settings.hpp"
#include "ui/control_server.hpp"

namespace {

struct Running {
  std::filesystem::path home;
  std::shared_ptr<kv::AppState> app;
  kv::ControlServerStarted server;
  std::string request;
};

Running* start_running(const kv::ControlLimits& limits) {
  auto* out = new Running;
  char dir[] = "/tmp/kv-bench-control-XXXXXX";
  out->home = ::mkdtemp(dir);
  ::setenv("KV_HOME", out->home.c_str(), 1);
  auto [tx, rx] = kv::CommandChannel::make();
  static std::vector<kv::CommandChannel::Receiver> receivers;  // kept open for the life of the benchmark
  receivers.push_back(std::move(rx));
  out->app = std::make_shared<kv::AppState>(kv::Settings::defaults(), tx);
  auto started = kv::start_control_server(out->app, kv::route_api_request, limits);
  if (!started) std::abort();
  out->server = std::move(*started);
  out->request = fmt::format("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KV-Token: {}\r\n\r\n",
                             out->server.port, out->server.token);
  return out;
}

Running& running() {
  static Running* r = start_running(kv::ControlLimits{});
  return *r;
}

// With a receive buffer given, that buffer and small segments are set before connecting.
int connect_to(std::uint16_t port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) {
    const int segment = 536;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The bytes of the reply, read to the connection's end.
std::size_t read_reply(int fd) {
  std::size_t got = 0;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
  return got;
}

// One whole exchange; the bytes of the reply.
std::size_t request_once(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return 0;
  std::size_t got = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
    got = read_reply(fd);
  ::close(fd);
  return got;
}

// The status code of one whole exchange; 0 without a reply.
int status_of(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return 0;
  std::string got;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.size() >= 12 ? std::atoi(got.c_str() + 9) : 0;
}

// A server under the app's bounds for this process's file limit, with 600 clients that asked for
// the largest image and read none of it, each heard from before the timing starts.
Running& running_beside_clients_that_never_read() {
  static Running* r = [] {
    Running* out = start_running(kv::control_limits_for(kv::platform::raise_file_limit()));
    const std::string ask = fmt::format("GET /art/hero.jpg HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", out->server.port);
    static std::vector<int> slow;
    for (int i = 0; i < 600; ++i) {
      const int fd = connect_to(out->server.port, 1024);
      if (fd < 0) std::abort();
      (void)::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
      slow.push_back(fd);
    }
    for (const int fd : slow) {
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, 10'000);
    }
    return out;
  }();
  return *r;
}

// Arg 0: GET /api/state; 1: the page.
void BM_ControlRequestsBesideClientsThatNeverRead(benchmark::State& state) {
  Running& r = running_beside_clients_that_never_read();
  const std::string request = state.range(0) == 0
                                  ? r.request
                                  : fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", r.server.port);
  std::size_t answered = 0;
  double slowest_ms = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    answered += status_of(r.server.port, request) == 200;
    slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  state.counters["answered_200"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kAvgIterations);
  state.counters["slowest_ms"] = slowest_ms;
}
BENCHMARK(BM_ControlRequestsBesideClientsThatNeverRead)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The status code of one whole exchange and the time it took, given at most 10 s to answer.
struct Timed {
  int status = 0;
  double ms = 0;
};
Timed timed_exchange(std::uint16_t port, const std::string& request) {
  const auto started = std::chrono::steady_clock::now();
  Timed out;
  const int fd = connect_to(port);
  if (fd >= 0) {
    const timeval wait{10, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string got;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[16384];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    out.status = got.size() >= 12 ? std::atoi(got.c_str() + 9) : 0;
  }
  out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return out;
}

// Connections to 127.0.0.1 that each ask for the largest image without the token and never read:
// `count` of them at `per_second`, for at most `most`; all held open until the flood is dropped.
class Flood {
 public:
  Flood(std::uint16_t port, int count, int per_second, std::chrono::seconds most)
      : thread_([this, port, count, per_second, most] {
          const std::string ask = fmt::format("GET /art/hero.jpg HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
          const auto start = std::chrono::steady_clock::now();
          for (int i = 0; i < count && !stop_.load(); ++i) {
            const auto due = start + std::chrono::microseconds(1'000'000LL * i / per_second);
            if (due > start + most) break;
            std::this_thread::sleep_until(due);
            const int fd = connect_to(port);
            if (fd < 0) continue;
            (void)::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
            fds_.push_back(fd);
          }
        }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_) ::close(fd);
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<int> fds_;
  std::thread thread_;
};

// Arg 0: without the flood; 1: through it. Each iteration is one tokened GET /api/state, as the
// page makes it, every 50 ms; a fresh server under the app's bounds for this process's file limit.
void BM_ControlPageThroughAFlood(benchmark::State& state) {
  Running* r = start_running(kv::control_limits_for(kv::platform::raise_file_limit()));
  std::vector<double> times;
  std::size_t answered = 0;
  {
    std::unique_ptr<Flood> flood;
    if (state.range(0) == 1) flood = std::make_unique<Flood>(r->server.port, 2000, 1500, std::chrono::seconds(5));
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(50);
      const Timed t = timed_exchange(r->server.port, r->request);
      answered += t.status == 200;
      times.push_back(t.ms);
    }
  }
  kv::stop_control_server(*r->server.server);
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times.empty() ? 0 : times[times.size() / 2];
  state.counters["worst_ms"] = times.empty() ? 0 : times.back();
  state.counters["over_1s"] = static_cast<double>(std::count_if(times.begin(), times.end(), [](double ms) { return ms > 1000; }));
  state.counters["answered_200"] = static_cast<double>(answered);
}
BENCHMARK(BM_ControlPageThroughAFlood)->Arg(0)->Arg(1)->Iterations(26)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ControlStateRequests(benchmark::State& state) {
  Running& r = running();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::size_t got = request_once(r.server.port, r.request);
    if (got == 0) {
      state.SkipWithError("no reply");
      break;
    }
    bytes += got;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ControlStateRequests)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);

// A tokened POST whose only chunk line opens a quoted extension value and never closes it: 200 KB
// of it in writes of 4 bytes (each its own segment), as long as the server takes them, then the
// end of the sending and the reply read. The process's CPU time counts the server's reading too.
void BM_ControlChunkLineThatNeverEnds(benchmark::State& state) {
  Running& r = running();
  const std::string head = fmt::format(
      "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KV-Token: {}\r\nTransfer-Encoding: chunked\r\n\r\n1;a=\"",
      r.server.port, r.server.token);
  constexpr std::size_t kLine = 200'000;
  constexpr std::size_t kWrite = 4;
  const std::string piece(kWrite, 'q');
  std::size_t taken = 0, replies = 0;
  for (auto _ : state) {
    const int fd = connect_to(r.server.port);
    if (fd < 0) {
      state.SkipWithError("no connection");
      break;
    }
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::size_t sent = 0;
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size()))
      while (sent < kLine && ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kWrite))
        sent += kWrite;
    ::shutdown(fd, SHUT_WR);
    replies += read_reply(fd) > 0;
    ::close(fd);
    taken += sent;
  }
  state.counters["line_bytes_sent"] =
      benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kAvgIterations);
  state.counters["answered"] = benchmark::Counter(static_cast<double>(replies), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ControlChunkLineThatNeverEnds)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
