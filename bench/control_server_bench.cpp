// The control server's pace: the page polls GET /api/state every few seconds while it is open,
// and a second start, the installer and the uninstaller talk to it too. Each request is a new
// connection, as the server answers one request per connection: connect, send the tokened
// request, read the reply to its end. With 1 and with 8 clients at once.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <netinet/in.h>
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

// One whole exchange; the bytes of the reply.
std::size_t request_once(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t got = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
  }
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

}  // namespace
