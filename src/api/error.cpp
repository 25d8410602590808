/*
 * Turns a failed call into one ApiError and that error into a line of text. from_status reads the
 * reply's error object through two lookup helpers that treat a missing or wrongly typed member as
 * absent, then picks the kind from the status. The factories set only the fields their kind uses,
 * and display prints only those, so a field outside the kind keeps its default.
 */
#include "api/error.hpp"

#include <fmt/core.h>

#include <optional>

#include "core/constants.hpp"

namespace kv {

namespace {

// The pointer leads into `body`, so it holds only while that value lives unchanged. A null body,
// as left by an unreadable reply, gives nullptr too.
const Json* error_member(const Json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto e = body.find("error");
  if (e == body.end() || !e->is_object()) return nullptr;
  auto m = e->find(std::string(key));
  return m == e->end() ? nullptr : &*m;
}

std::string error_text(const Json& body, std::string_view key) {
  const Json* m = error_member(body, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace

ApiError ApiError::network(std::string text) {
  ApiError e;
  e.kind = Kind::Network;
  e.text = std::move(text);
  return e;
}

ApiError ApiError::unauthorized(std::string text) {
  ApiError e;
  e.kind = Kind::Unauthorized;
  e.text = std::move(text);
  return e;
}

ApiError ApiError::rejected(std::string code, std::string message, uint16_t status) {
  ApiError e;
  e.kind = Kind::Rejected;
  e.code = std::move(code);
  e.message = std::move(message);
  e.status = status;
  return e;
}

ApiError ApiError::busy(uint16_t status, uint64_t retry_after_s, std::string message) {
  ApiError e;
  e.kind = Kind::Busy;
  e.status = status;
  e.retry_after_s = retry_after_s;
  e.message = std::move(message);
  return e;
}

std::string api_error_code(const Json& body) { return error_text(body, "code"); }

ApiError ApiError::from_status(uint16_t status, const Json& body) {
  std::string message = error_text(body, "message");
  std::string code = api_error_code(body);
  // Only a plain unsigned integer counts; 7.5, 7e0 and -1 do not.
  std::optional<uint64_t> retry;
  if (const Json* r = error_member(body, "retry_after_s"); r && r->is_number_unsigned())
    retry = r->get<uint64_t>();
  // With no message the code stands in: a 401 carrying only the code "revoked" gets the text
  // "revoked".
  if (status == 401) return unauthorized(message.empty() ? std::move(code) : std::move(message));
  if (status == 429) return busy(status, retry.value_or(kRetryAfterTooManyRequests), std::move(message));
  // The reply's own wait wins over the default: a 503 naming 20 gives 20 seconds, one naming none
  // gives 300.
  if (status >= 500) return busy(status, retry.value_or(kRetryAfterServerError), std::move(message));
  if (status == 408) return busy(status, retry.value_or(kRetryAfterTimeout), std::move(message));
  // The service moved or is being moved: what was sent waits, and the redirect is not followed.
  if (is_redirect(status)) return busy(status, retry.value_or(kRetryAfterRedirect), std::move(message));
  // What is left, such as 404 or a 204 the caller does not accept, is final. Without a code, 404
  // becomes "http_404".
  if (code.empty()) code = fmt::format("http_{}", status);
  return rejected(std::move(code), std::move(message), status);
}

std::string ApiError::display() const {
  switch (kind) {
    case Kind::Network: return fmt::format("can't reach {} ({})", kServiceHost, text);
    case Kind::Unauthorized: return fmt::format("upload key not accepted ({})", text);
    case Kind::Rejected: return fmt::format("refused {} {}: {}", status, code, message);
    case Kind::Busy: return fmt::format("busy {}, retry in {}s: {}", status, retry_after_s, message);
  }
  return text;
}

}  // namespace kv
