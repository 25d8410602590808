#pragma once
// What one request to the control server may cost and what every reply of it carries: the bounds
// of a request, the time and connection limits, the security headers and the writer of a whole
// reply. The request path and the server both build on it; it builds on neither.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// The most of a request body that is read; the rest of a longer one is not.
inline constexpr std::size_t kMaxRequestBody = 262'144;

// The request head, its closing empty line included, and its header lines at most; past either
// the request is answered 431 and nothing more of it is read.
inline constexpr std::size_t kMaxRequestHead = 16 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 64;

// A chunked body's framing, counted apart from its bytes. One chunk line (the size, its
// extensions and the CRLF) holds at most kMaxChunkLine bytes; the last chunk's line with the
// trailer fields and the empty line after them, at most a head's bytes; and all the framing of
// one body (every chunk line, the CRLF after each chunk's data, the trailer section) at most
// kMaxBodyFraming. Past any of them the request is answered 400 and never reaches its route.
inline constexpr std::size_t kMaxChunkLine = 4096;
inline constexpr std::size_t kMaxTrailerSection = kMaxRequestHead;
inline constexpr std::size_t kMaxBodyFraming = 2 * kMaxRequestBody;

inline constexpr std::string_view kControlCsp =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// What one connection may take: its whole head within head_time of being accepted, its body
// within body_time after the head, its reply within reply_time, and after the reply linger_time
// for the client to take it; and how many connections are held at once: half of them heads
// still arriving, half requests being answered, and as many as the heads each replying and
// ending.
struct ControlLimits {
  std::chrono::milliseconds head_time{10'000};
  std::chrono::milliseconds body_time{30'000};
  std::chrono::milliseconds reply_time{30'000};
  std::chrono::milliseconds linger_time{2'000};
  std::size_t max_connections = 64;
};
// A quarter of the open-file limit, at least 8 and at most 1024: the engine's own file work
// keeps the rest.
ControlLimits control_limits_for(std::size_t file_limit);

// A whole reply: the status line, the content type and the four security headers in that order,
// the length and "Connection: close", then the body unless `head_only` (a reply to HEAD).
std::string respond_with_security_headers(int status, std::string_view content_type, std::string_view body,
                                          bool head_only = false);
// The same reply's head alone, its empty line included, for a body of `length` bytes.
std::string reply_head(int status, std::string_view content_type, std::size_t length);
// A short plain-text reply of the same form.
std::string plain_reply(int status, std::string_view body);

}  // namespace kv
