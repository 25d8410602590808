#pragma once
// The control server: the app's only network service, on the loopback address with a port the
// system picks. It serves the control page and its images to anyone on this computer who knows
// the port, and the JSON API under /api/ only to requests that carry this run's token and come
// from the page's own origin (or from no page at all: a second start, the installer).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "ui/control_http.hpp"
#include "ui/control_request.hpp"
#include "ui/routes.hpp"

namespace kv {

class AppState;
class ControlServer;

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

// How a copy that lost its home to another refuses a command (with kAnotherCopyRunsText).
inline constexpr int kHomeLostStatus = 409;

// A request body as the router sees it: at most kMaxRequestBody bytes of UTF-8 holding one JSON
// value, else null.
Json body_json_or_null(std::string_view body);

}  // namespace kv
