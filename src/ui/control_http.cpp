/*
 * Formats control-server replies as strings and derives the connection limit from the open-file
 * limit. Whole replies take their head from reply_head, so status, type and length vary while the
 * security headers stay the same. It keeps no state and touches no socket; sending is the caller's
 * work.
 */
#include "ui/control_http.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace kv {

namespace {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // A status missing above still goes out under its own number, with this phrase.
    default: return "Unknown";
  }
}

}  // namespace

ControlLimits control_limits_for(std::size_t file_limit) {
  ControlLimits limits;
  // A limit of 256 gives 64; 20 gives 5, raised to 8; 8192 gives 2048, cut to 1024.
  limits.max_connections = std::clamp<std::size_t>(file_limit / 4, 8, 1024);
  return limits;
}

std::string reply_head(int status, std::string_view content_type, std::size_t length) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\nContent-Security-Policy: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      status, reason_phrase(status), content_type, kControlCsp, length);
}

std::string respond_with_security_headers(int status, std::string_view content_type, std::string_view body,
                                          bool head_only) {
  // The length counts the body even when head_only leaves it out, as HTTP allows for HEAD.
  std::string out = reply_head(status, content_type, body.size());
  if (!head_only) out.append(body);
  return out;
}

std::string plain_reply(int status, std::string_view body) {
  return respond_with_security_headers(status, "text/plain", body);
}

}  // namespace kv
