#pragma once
// The control server: the app's only network service, on the loopback address with a port the
// system picks. It serves the control page and its images to anyone on this computer who knows
// the port, and the JSON API under /api/ only to requests that carry this run's token and come
// from the page's own origin (or from no page at all: a second start, the installer).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/control_client.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "ui/routes.hpp"

namespace kv {

class AppState;
class ControlServer;

inline constexpr std::size_t kMaxRequestBody = 262'144;
inline constexpr std::string_view kControlCsp =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The request head, its closing empty line included, and its header lines at most; past either
// the request is answered 431 and nothing more of it is read.
inline constexpr std::size_t kMaxRequestHead = 16 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 64;

// What one connection may take: its whole head within head_time of being accepted, its body
// within body_time after the head, each reply within reply_time; and how many connections are
// held at once, half of them heads still arriving, half requests being answered.
struct ControlLimits {
  std::chrono::milliseconds head_time{10'000};
  std::chrono::milliseconds body_time{30'000};
  std::chrono::milliseconds reply_time{30'000};
  std::size_t max_connections = 64;
};
// A quarter of the open-file limit, at least 8 and at most 1024: the engine's own file work
// keeps the rest.
ControlLimits control_limits_for(std::size_t file_limit);

struct StaticAsset {
  std::string_view path;
  std::string_view content_type;
  std::string_view body;
};
// The page's images, in lookup order.
std::span<const StaticAsset> static_assets();
std::string_view control_page_html();

struct ControlServerStarted {
  std::string token;
  std::uint16_t port = 0;
  // Stops listening; requests already taken are still answered. For tests: the app's server
  // runs for the life of the process.
  std::shared_ptr<ControlServer> server;
};

// What answers the requests that pass the gate; tests put their own in place of the app's routes.
using ControlRouter = std::function<RouteResult(std::string_view method, std::string_view path, const Json& body,
                                                AppState& app)>;

// Binds 127.0.0.1 on a port the system picks, makes this run's token, writes control.json,
// stores the control-page address prefix in the app state and starts the "ui" thread.
Result<ControlServerStarted> start_control_server(std::shared_ptr<AppState> app,
                                                  ControlRouter router = route_api_request,
                                                  const ControlLimits& limits = ControlLimits{});
void stop_control_server(ControlServer& server);

// The control-page address prefix; a page name is appended to it.
std::string control_url_prefix(std::uint16_t port, std::string_view token);
// control.json's text: pretty, keys sorted, no newline after the closing brace.
std::string control_file_text(std::uint32_t pid, std::uint16_t port, std::string_view token);

// True when the two texts are equal; the time taken does not depend on where they differ.
bool token_matches(std::string_view given, std::string_view token);

// A request body as the router sees it: at most kMaxRequestBody bytes of UTF-8 holding one JSON
// value, else null.
Json body_json_or_null(std::string_view body);

}  // namespace kv
