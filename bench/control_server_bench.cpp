// The control server's pace: the page polls GET /api/state every few seconds while it is open,
// and a second start, the installer and the uninstaller talk to it too. Each request is a new
// connection, as the server answers one request per connection: connect, send the tokened
// request, read the reply to its end. With 1 and with 8 clients at once.
//
// And the worst request a client can make of the body's reading: a chunk line that never ends
// (an extension's quoted value left open), sent four bytes a write.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "settings/settings.hpp"
#include "ui/control_server.hpp"

namespace {

struct Running {
  std::filesystem::path home;
  std::shared_ptr<kv::AppState> app;
  kv::ControlServerStarted server;
  std::string request;
};

Running& running() {
  static Running* r = [] {
    auto* out = new Running;
    char dir[] = "/tmp/kv-bench-control-XXXXXX";
    out->home = ::mkdtemp(dir);
    ::setenv("KV_HOME", out->home.c_str(), 1);
    auto [tx, rx] = kv::CommandChannel::make();
    static auto receiver = std::move(rx);  // kept open for the life of the benchmark
    out->app = std::make_shared<kv::AppState>(kv::Settings::defaults(), tx);
    auto started = kv::start_control_server(out->app);
    if (!started) std::abort();
    out->server = std::move(*started);
    out->request = fmt::format("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KV-Token: {}\r\n\r\n",
                               out->server.port, out->server.token);
    return out;
  }();
  return *r;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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
