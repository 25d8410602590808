#include "ui/control_server.hpp"

#include <unistd.h>

#include <fmt/core.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "app/app_state.hpp"
#include "core/constants.hpp"
#include "core/fs.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "crypto/codec.hpp"
#include "crypto/random.hpp"
#include "embedded_assets.hpp"
#include "platform/socket.hpp"
#include "settings/home.hpp"
#include "settings/log.hpp"
#include "ui/request_bounds.hpp"

namespace kv {

namespace {

constexpr std::size_t kTokenBytes = 16;

std::string_view asset(std::string_view path) { return assets::find(path).value_or(std::string_view()); }

// The connection the current request thread serves, for its request handlers.
thread_local BoundedConnection* current_connection = nullptr;

// The first header of that name, in any letter case; the headers keep the order they came in.
const std::string* first_header(const httplib::Request& req, const std::string& name) {
  const auto it = req.headers.lower_bound(name);
  if (it == req.headers.end() || ascii_lower(it->first) != ascii_lower(name)) return nullptr;
  return &it->second;
}

void respond(httplib::Response& res, int status, std::string_view content_type, std::string_view body) {
  res.status = status;
  res.set_content(std::string(body), std::string(content_type));
}

void respond_json(httplib::Response& res, int status, const Json& value) {
  respond(res, status, "application/json", dump_compact(value));
}

void respond_route(httplib::Response& res, const RouteResult& result) {
  if (result) {
    respond_json(res, 200, *result);
  } else {
    respond_json(res, 400, Json{{"error", result.error()}});
  }
}

// A "Transfer-Encoding" other than one header naming only the chunked coding (a coding's name is
// in any letter case, as the library reads it).
bool has_unsupported_coding(const httplib::Request& req) {
  const std::size_t codings = req.headers.count("Transfer-Encoding");
  return codings > 1 || (codings == 1 && ascii_lower(req.get_header_value("Transfer-Encoding")) != "chunked");
}

std::string path_of(const httplib::Request& req) {
  const auto query = req.target.find('?');
  return req.target.substr(0, query);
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

  Result<std::uint16_t> bind() {
    // Every reply carries these, the server's own error replies included.
    server_.set_default_headers({{"Cache-Control", "no-store"},
                                 {"X-Content-Type-Options", "nosniff"},
                                 {"Referrer-Policy", "no-referrer"},
                                 {"Content-Security-Policy", std::string(kControlCsp)}});
    server_.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return gate(req, res); });
    // A client that waits for "100 Continue" before its body hears the gate's refusal instead.
    server_.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
      return checks(req, res) == httplib::Server::HandlerResponse::Handled ? res.status : 100;
    });
    // One request per connection: a body the gate refused unread, or one cut at the cap, can
    // never be taken for a request of its own.
    server_.set_keep_alive_max_count(1);
    // Only POSTs with a body get this far: the gate has answered everything else.
    server_.Post("[\\s\\S]*", [this](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) { post_with_body(req, res, reader); });
    server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        log_line(kError, fmt::format("control request failed: {}", e.what()));
      } catch (...) {
        log_line(kError, "control request failed");
      }
      respond(res, 500, "text/plain", "internal error");
    });
    errno = 0;
    const int port = server_.bind_to_any_port("127.0.0.1");
    if (port < 0) return fail(errno ? errno_text(errno) : std::string("cannot listen on 127.0.0.1"));
    if (port == 0 || port > 65535) return fail("no port");
    // The library listens with a backlog of five; a burst of connections from the page's many
    // requests (or anything else) should queue rather than wait for the client's retries.
    platform::widen_listen_queue(server_.socket());
    port_ = static_cast<std::uint16_t>(port);
    token_ = hex_encode(random_bytes(kTokenBytes));
    return port_;
  }

  // The body of the "ui" thread: reads every request head as it arrives and starts a thread
  // for each complete one; returns when the server stops or its socket fails.
  void serve() {
    HeadReader heads(server_.socket(), wake_.fd(), limits_, max_arriving_,
                     [this](int fd, std::string received, std::size_t head_size) {
                       answer_on_own_thread(fd, std::move(received), head_size);
                     });
    heads.run();
    server_.close_listening();
  }
  void stop() { wake_.notify(); }

  const std::string& token() const { return token_; }
  std::uint16_t port() const { return port_; }

 private:
  // Everything the gate answers without a route: the host, the page and images, not found, and
  // a refused API request. Unhandled: an API request that may go to its route.
  httplib::Server::HandlerResponse checks(const httplib::Request& req, httplib::Response& res) const {
    using httplib::Server;
    const std::string path = path_of(req);
    const std::string port = std::to_string(port_);
    const std::string* host = first_header(req, "Host");
    if (!host || (*host != "127.0.0.1:" + port && *host != "localhost:" + port)) {
      respond(res, 421, "text/plain", "wrong host");
      return Server::HandlerResponse::Handled;
    }
    if (path == "/" || path == "/index.html") {
      respond(res, 200, "text/html; charset=utf-8", control_page_html());
      return Server::HandlerResponse::Handled;
    }
    for (const StaticAsset& a : static_assets()) {
      if (path == a.path) {
        respond(res, 200, a.content_type, a.body);
        return Server::HandlerResponse::Handled;
      }
    }
    if (!path.starts_with("/api/")) {
      respond(res, 404, "text/plain", "not found");
      return Server::HandlerResponse::Handled;
    }
    const std::string* origin = first_header(req, "Origin");
    const bool origin_ok = !origin || *origin == "http://127.0.0.1:" + port || *origin == "http://localhost:" + port;
    const std::string* token = first_header(req, std::string(kTokenHeader));
    if (!origin_ok || !token || !token_matches(*token, token_)) {
      respond_json(res, 403, Json{{"error", "forbidden"}});
      return Server::HandlerResponse::Handled;
    }
    // The library reads a body in chunks or by its length; any other coding it would read until
    // the client closes, and a route would act on whatever came.
    if (has_unsupported_coding(req)) {
      respond_json(res, 501, Json{{"error", "unsupported transfer encoding"}});
      return Server::HandlerResponse::Handled;
    }
    return Server::HandlerResponse::Unhandled;
  }

  httplib::Server::HandlerResponse gate(const httplib::Request& req, httplib::Response& res) {
    using httplib::Server;
    if (checks(req, res) == Server::HandlerResponse::Handled) return Server::HandlerResponse::Handled;
    const std::string path = path_of(req);
    // The body matters only to POST routes; every other request is answered without reading it.
    // A request that declares neither a length nor chunks has no body: the server would wait
    // for the client to close instead.
    const bool has_body = first_header(req, "Content-Length") || first_header(req, "Transfer-Encoding");
    if (req.method == "POST" && has_body) return Server::HandlerResponse::Unhandled;
    respond_route(res, router_(req.method, path, Json(nullptr), *app_));
    return Server::HandlerResponse::Handled;
  }

  void post_with_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    bool cut = false;
    const bool whole = reader([&](const char* data, std::size_t length) {
      const std::size_t room = kMaxRequestBody - body.size();
      body.append(data, std::min(length, room));
      if (length > room) cut = true;
      return !cut;
    });
    // A body that did not come in time is not acted on; its connection is already ended.
    if (current_connection && current_connection->body_expired()) return;
    // Nor is one that ended before its length or its last chunk: it is not the request sent.
    if (!whole && !cut) {
      respond_json(res, 400, Json{{"error", "incomplete request body"}});
      return;
    }
    respond_route(res, router_(req.method, path_of(req), body_json_or_null(body), *app_));
  }

  // One thread per request, so a slow route holds up nobody else, up to the bound; past it
  // the request is refused at once. The thread catches everything: a failing request must
  // never take the process down.
  void answer_on_own_thread(int fd, std::string received, std::size_t head_size) {
    if (answering_.fetch_add(1) >= max_answering_) {
      --answering_;
      refuse_connection(fd);
      return;
    }
    try {
      std::thread([self = shared_from_this(), fd, received = std::move(received), head_size]() mutable {
        self->answer(fd, std::move(received), head_size);
        --self->answering_;
      }).detach();
    } catch (const std::system_error&) {
      --answering_;
      refuse_connection(fd);
    }
  }

  void answer(int fd, std::string received, std::size_t head_size) {
    head_size = drop_range_headers(received, head_size);
    {
      BoundedConnection connection(fd, limits_, std::move(received), head_size);
      current_connection = &connection;
      try {
        server_.answer(connection);
      } catch (const std::exception& e) {
        log_line(kError, fmt::format("control request failed: {}", e.what()));
      } catch (...) {
        log_line(kError, "control request failed");
      }
      current_connection = nullptr;
    }
    platform::shutdown_socket(fd);
    platform::close_socket(fd);
  }

  // The library's server, with its listening socket in reach: it parses and answers one
  // request per connection, from a head already read and checked.
  class Listener final : public httplib::Server {
   public:
    int socket() const { return svr_sock_; }
    void answer(httplib::Stream& connection) {
      bool closed = false;
      (void)process_request(connection, true, closed, nullptr);
    }
    void close_listening() {
      const int fd = svr_sock_.exchange(INVALID_SOCKET);
      if (fd != INVALID_SOCKET) platform::close_socket(fd);
    }

  };

  std::shared_ptr<AppState> app_;
  ControlRouter router_;
  ControlLimits limits_;
  std::size_t max_arriving_;
  std::size_t max_answering_;
  std::atomic<std::size_t> answering_{0};
  platform::Wakeup wake_;
  Listener server_;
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

std::string control_file_text(std::uint32_t pid, std::uint16_t port, std::string_view token) {
  return dump_pretty(Json{{"pid", pid}, {"port", port}, {"token", std::string(token)}, {"version", std::string(kAppVersion)}});
}

bool token_matches(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i]);
  return diff == 0;
}

Json body_json_or_null(std::string_view body) {
  if (body.empty() || !is_valid_utf8(body)) return nullptr;
  auto parsed = rec::read_text(body, rec::Reader<Json>(rec::read_any));
  return parsed ? std::move(*parsed) : Json(nullptr);
}

namespace {

// Failures are silent: the server runs all the same, and only other processes lose their way to it.
void write_control_file(std::uint16_t port, std::string_view token) {
  const auto path = control_file_path();
  if (!ensure_dir(path.parent_path())) return;
  AtomicWriteOptions options;
  options.mode = 0600;  // the token never sits in a file others can read, not even for a moment
  options.fsync = true;
  options.fsync_folder = true;
  options.remove_temp_on_failure = false;
  (void)write_file_atomic(path, control_file_text(static_cast<std::uint32_t>(::getpid()), port, token), options);
}

}  // namespace

ControlLimits control_limits_for(std::size_t file_limit) {
  ControlLimits limits;
  limits.max_connections = std::clamp<std::size_t>(file_limit / 4, 8, 1024);
  return limits;
}

Result<ControlServerStarted> start_control_server(std::shared_ptr<AppState> app, ControlRouter router,
                                                  const ControlLimits& limits) {
  auto server = std::make_shared<ControlServer>(app, std::move(router), limits);
  auto port = server->bind();
  if (!port) return fail(port.error());
  write_control_file(*port, server->token());
  app->set_control_url(control_url_prefix(*port, server->token()));
  if (auto started = spawn_named_thread("ui", 0, [server] { server->serve(); }); !started) return fail(started.error());
  return ControlServerStarted{server->token(), *port, server};
}

void stop_control_server(ControlServer& server) { server.stop(); }

}  // namespace kv
