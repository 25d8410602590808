#pragma once
// The control API: one route per method and exact path, each answering a JSON value or a short
// sentence for the page's user.
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kv {

class AppState;

// Success answers 200 with the value; failure answers 400 with {"error": text}.
using RouteResult = Result<Json>;

RouteResult route_error_from_text(std::string_view text);

// What the page's settings changes name when settings.json could not take them.
inline constexpr std::string_view kChangeNotSaved = "That change";

// Runs the route of the method and path; "no route {method} {path}" for any other. The body is
// null when the request had none or it was not JSON.
RouteResult route_api_request(std::string_view method, std::string_view path, const Json& body, AppState& app);

}  // namespace kv
