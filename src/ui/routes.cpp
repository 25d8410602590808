#include "ui/routes.hpp"

#include <fmt/core.h>

#include "app/app_state.hpp"
#include "ui/replies.hpp"

namespace kv {

namespace {

Json ok() { return Json{{"ok", true}}; }

RouteResult send(AppState& app, EngineCommand::Kind kind) {
  app.send_command(EngineCommand::of(kind));
  return ok();
}

RouteResult quit(AppState& app) {
  // The flag first: the tray ends the process on it even when the engine has already stopped.
  app.quit.exchange(true);
  return send(app, EngineCommand::Kind::Quit);
}

RouteResult dismiss_notice(AppState& app) {
  if (auto saved = app.update_settings([](Settings& s) { s.auto_update_notice.reset(); }); !saved)
    return route_error_from_text(saved.error());
  return ui_state_json(app);
}

}  // namespace

RouteResult route_error_from_text(std::string_view text) { return fail(std::string(text)); }

RouteResult route_api_request(std::string_view method, std::string_view path, const Json& body, AppState& app) {
  (void)body;
  using Kind = EngineCommand::Kind;
  if (method == "GET") {
    if (path == "/api/log") return log_reply_json();
    if (path == "/api/state") return ui_state_json(app);
  } else if (method == "POST") {
    if (path == "/api/quit") return quit(app);
    if (path == "/api/rescan") return send(app, Kind::Rescan);
    if (path == "/api/upload-now") return send(app, Kind::UploadNow);
    if (path == "/api/check-updates") return send(app, Kind::CheckUpdates);
    if (path == "/api/dismiss-notice") return dismiss_notice(app);
  }
  return route_error_from_text(fmt::format("no route {} {}", method, path));
}

}  // namespace kv
