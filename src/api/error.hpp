#pragma once
// The error of every call to the service, with the texts shown in the status, the log and
// dialogs.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kv {

struct ApiError {
  enum class Kind : uint8_t {
    Network,       // no reply: name lookup, connection, TLS, time-out, a refused plain-http URL
    Unauthorized,  // 401
    Rejected,      // any other status the call does not accept
    Busy,          // 429, 408, 500 and above, and every redirect (300 to 399), which is never followed
  };
  Kind kind = Kind::Network;
  // Network: the transport's own text. Unauthorized: the reply's message, else its code.
  std::string text;
  std::string code;     // Rejected
  std::string message;  // Rejected, Busy
  uint16_t status = 0;  // Rejected, Busy
  uint64_t retry_after_s = 0;  // Busy

  static ApiError network(std::string text);
  static ApiError unauthorized(std::string text);
  static ApiError rejected(std::string code, std::string message, uint16_t status);
  static ApiError busy(uint16_t status, uint64_t retry_after_s, std::string message);

  // The error for a reply whose status the call does not accept.
  static ApiError from_status(uint16_t status, const Json& body);

  // "can't reach {host} (...)", "upload key not accepted (...)", "refused {status} {code}: ...",
  // "busy {status}, retry in {n}s: ...".
  std::string display() const;

  bool operator==(const ApiError&) const = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// Retry times when a busy reply names none.
inline constexpr uint64_t kRetryAfterTooManyRequests = 120;
inline constexpr uint64_t kRetryAfterTimeout = 60;
inline constexpr uint64_t kRetryAfterServerError = 300;
inline constexpr uint64_t kRetryAfterRedirect = 300;

// 300 to 399: a redirect, which says nothing against what was sent.
inline constexpr bool is_redirect(uint16_t status) { return status >= 300 && status <= 399; }

// body.error.code when it is a text, else "".
std::string api_error_code(const Json& body);

}  // namespace kv
