#include "ui/control_server.hpp"

#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "app/app_state.hpp"
#include "app/control_client.hpp"
#include "app/control_file.hpp"
#include "core/constants.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "crypto/codec.hpp"
#include "crypto/random.hpp"
#include "embedded_assets.hpp"
#include "platform/socket.hpp"
#include "settings/log.hpp"
#include "ui/connections.hpp"

namespace kv {

namespace {

constexpr std::size_t kTokenBytes = 16;

std::string_view asset(std::string_view path) { return assets::find(path).value_or(std::string_view()); }

ControlReply json_reply(int status, const Json& value) { return {status, "application/json", dump_compact(value)}; }

// What a copy that lost its home still answers: the page's view of it, and its quit.
bool answered_after_the_home_is_lost(std::string_view method, std::string_view path) {
  if (method == "GET") return path == "/api/state" || path == "/api/log";
  return method == "POST" && path == "/api/quit";
}

// In a catch block: logs what the request failed with.
void log_request_failure() {
  try {
    throw;
  } catch (const std::exception& e) {
    log_line(kError, fmt::format("control request failed: {}", e.what()));
  } catch (...) {
    log_line(kError, "control request failed");
  }
}

}  // namespace

class ControlServer : public std::enable_shared_from_this<ControlServer> {
 public:
  // Half the connections may be heads still arriving, half requests being answered.
  ControlServer(std::shared_ptr<AppState> app, ControlRouter router, const ControlLimits& limits)
      : app_(std::move(app)),
        router_(std::move(router)),
        limits_(limits),
        max_arriving_(std::max<std::size_t>(limits.max_connections / 2, 1)),
        max_answering_(std::max<std::size_t>(limits.max_connections - limits.max_connections / 2, 1)) {}
  ~ControlServer() { close_listening(); }

  Result<std::uint16_t> bind() {
    const platform::Listening listening = platform::listen_on_loopback();
    if (listening.fd < 0) return fail(listening.error);
    listening_fd_ = listening.fd;
    if (listening.port == 0) return fail("no port");
    port_ = listening.port;
    token_ = hex_encode(random_bytes(kTokenBytes));
    // What the gate answers by itself costs the reader's loop a parse of the head; every request
    // thread hands its connection back to the reader when it has answered.
    heads_ = std::make_unique<HeadReader>(
        listening.fd, wake_.fd(), limits_, max_arriving_,
        [this](std::string_view received, std::size_t head_size) -> std::optional<LoopReply> {
          const std::optional<GateReply> r = answer_at_the_gate(received, head_size, gate());
          if (!r) return std::nullopt;
          LoopReply out{reply_head(r->status, r->content_type, r->whole_body().size()),
                        r->head_only || !r->made.empty() ? std::string_view() : r->body};
          // A body made for this request lives no longer than it: it goes with the head.
          if (!r->head_only) out.head.append(r->made);
          return out;
        },
        [this](int fd, std::string received, std::size_t head_size) {
          return answer_on_own_thread(fd, std::move(received), head_size);
        });
    return port_;
  }

  // The body of the "ui" thread: reads every request head as it arrives, answers at once those
  // the gate answers by itself, starts a thread for each other one and ends each connection once
  // it is answered; returns when the server
  // stops or its socket fails.
  void serve() {
    heads_->run();
    close_listening();
  }
  void stop() { wake_.notify(); }

  const std::string& token() const { return token_; }
  std::uint16_t port() const { return port_; }

 private:
  ControlGate gate() const { return ControlGate{port_, token_, control_page_html(), static_assets()}; }

  // What the router makes of a request that passed the gate. A route that throws is answered
  // 500: a failing request must never take the process down.
  ControlReply route(std::string_view method, std::string_view path, std::string_view body) const {
    // A copy that has lost its home to another takes no command: what it shows, and its quit,
    // are all it still answers. It looks afresh for each request, so a forward that comes before
    // its engine's next look is refused all the same.
    const bool ours = app_->still_ours();
    // A start whose forward a quitting app took would end with nothing running: refused, it
    // waits for the home's lock, or for the copy that holds it, and hands over to that.
    const bool forward = path == "/api/forward";
    if (forward && app_->refuses_forwards()) return json_reply(kQuittingStatus, Json{{"error", kQuittingText}});
    if (!ours && !answered_after_the_home_is_lost(method, path))
      return json_reply(kHomeLostStatus, Json{{"error", kAnotherCopyRunsText}});
    try {
      const RouteResult result = router_(method, path, body_json_or_null(body), *app_);
      // The quit came between the look above and the forward's links: refused as quitting all
      // the same.
      if (!result && forward && app_->refuses_forwards())
        return json_reply(kQuittingStatus, Json{{"error", kQuittingText}});
      return result ? json_reply(200, *result) : json_reply(400, Json{{"error", result.error()}});
    } catch (...) {
      log_request_failure();
    }
    return {500, "text/plain", "internal error"};
  }

  // One thread per request that passed the gate, so a slow route holds up nobody else, up to
  // the bound; past it the request is refused at once. The thread catches everything: a failing request must
  // never take the process down.
  bool answer_on_own_thread(int fd, std::string received, std::size_t head_size) {
    if (answering_.fetch_add(1) >= max_answering_) {
      --answering_;
      return false;
    }
    try {
      std::thread([self = shared_from_this(), fd, received = std::move(received), head_size]() mutable {
        self->answer(fd, received, head_size);
      }).detach();
    } catch (const std::system_error&) {
      --answering_;
      return false;
    }
    return true;
  }

  // The thread counts as answering until its reply is made, and not a moment longer: the reply
  // is sent after that, as much as the socket takes at once, and the reader writes the rest, so
  // a client that does not read holds no request thread, and one that has its reply finds the
  // thread free for its next request.
  void answer(int fd, std::string_view received, std::size_t head_size) {
    SocketChannel channel(fd, limits_);
    try {
      handle_control_request(received, head_size, channel, gate(),
                             [this](std::string_view method, std::string_view path, std::string_view body) {
                               return route(method, path, body);
                             });
    } catch (...) {
      log_request_failure();
    }
    --answering_;
    try {
      heads_->finish(fd, channel.take_unsent());
    } catch (...) {
      platform::close_socket(fd);
    }
  }

  void close_listening() {
    const int fd = listening_fd_.exchange(-1);
    if (fd >= 0) platform::close_socket(fd);
  }

  std::shared_ptr<AppState> app_;
  ControlRouter router_;
  ControlLimits limits_;
  std::size_t max_arriving_;
  std::size_t max_answering_;
  std::atomic<std::size_t> answering_{0};
  platform::Wakeup wake_;
  std::unique_ptr<HeadReader> heads_;
  std::atomic<int> listening_fd_{-1};
  std::string token_;
  std::uint16_t port_ = 0;
};

std::span<const StaticAsset> static_assets() {
  static const std::array<StaticAsset, 5> rows{{
      {"/favicon.ico", "image/x-icon", asset("ui/favicon.ico")},
      {"/favicon.svg", "image/svg+xml", asset("ui/favicon.svg")},
      {"/favicon-32.png", "image/png", asset("ui/favicon-32.png")},
      {"/icon.png", "image/png", asset("ui/icon.png")},
      {"/art/hero.jpg", "image/jpeg", asset("ui/art/hero.jpg")},
  }};
  return rows;
}

namespace {

// The page names the service's host, the upload-key and recovery-code prefixes and the app's
// version through {{...}} placeholders, filled in once here from the constants the rest of the app
// uses: the asset stays a plain HTML file to open and edit, and none of those values is written
// twice. A placeholder left unfilled shows in the page as it is, which the page's tests catch.
std::string fill_page_placeholders(std::string_view page) {
  const std::pair<std::string_view, std::string_view> values[] = {
      {"{{host}}", kServiceHost},
      {"{{upload_key_prefix}}", kUploadKeyPrefix},
      {"{{recovery_code_prefix}}", kRecoveryCodePrefix},
      {"{{version}}", kAppVersion},
  };
  std::string out;
  out.reserve(page.size());
  std::size_t at = 0;
  while (at < page.size()) {
    const std::size_t open = page.find("{{", at);
    if (open == std::string_view::npos) break;
    out.append(page.substr(at, open - at));
    at = open;
    bool filled = false;
    for (const auto& [name, value] : values) {
      if (page.substr(open).starts_with(name)) {
        out.append(value);
        at += name.size();
        filled = true;
        break;
      }
    }
    if (!filled) {
      out.append("{{");
      at += 2;
    }
  }
  out.append(page.substr(std::min(at, page.size())));
  return out;
}

}  // namespace

std::string_view control_page_html() {
  static const std::string page = fill_page_placeholders(asset("ui/index.html"));
  return page;
}

std::string control_url_prefix(std::uint16_t port, std::string_view token) {
  return fmt::format("http://127.0.0.1:{}/#t={}&p=", port, token);
}

Json body_json_or_null(std::string_view body) {
  if (body.empty() || !is_valid_utf8(body)) return nullptr;
  auto parsed = rec::read_text(body, rec::Reader<Json>(rec::read_any));
  return parsed ? std::move(*parsed) : Json(nullptr);
}

Result<ControlServerStarted> start_control_server(std::shared_ptr<AppState> app, ControlRouter router,
                                                  const ControlLimits& limits) {
  auto server = std::make_shared<ControlServer>(app, std::move(router), limits);
  auto port = server->bind();
  if (!port) return fail(port.error());
  // The server runs whether or not the file can be written now; the engine writes it later.
  app->publish_control_file(control_file_text(static_cast<std::uint32_t>(::getpid()), *port, server->token()));
  app->set_control_url(control_url_prefix(*port, server->token()));
  if (auto started = spawn_named_thread("ui", 0, [server] { server->serve(); }); !started) return fail(started.error());
  return ControlServerStarted{server->token(), *port, server};
}

void stop_control_server(ControlServer& server) { server.stop(); }

}  // namespace kv
