#pragma once
// The client of the service's web API. Built from the api_base setting; every call goes through
// one HTTP agent with fixed limits: no redirects followed, HTTPS only (plain http only for a base
// on 127.0.0.1 or localhost; no request is made when the transport cannot be held to that), the
// system's CA store, and a reply body read to at most 1 MiB.
// Nothing here logs, and no call retries by itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kv {

namespace platform {
struct CurlLibrary;
}

struct WhoAmI;

// The most of a reply body that is read; a longer body counts as empty.
inline constexpr std::size_t kMaxReplyBytes = 1048576;

// The agent's limits. Only tests shorten them.
struct HttpLimits {
  // The whole call, from the name lookup to the last byte of the body.
  std::chrono::milliseconds total{std::chrono::seconds(90)};
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
};

// Whether the agent goes through the proxy the environment names. A local post to the app's own
// control server is always direct: no proxy can reach it, and its token must not pass through one.
enum class ProxyUse : uint8_t { FromEnvironment, Never };

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as is; none for a request without a body.
  std::optional<std::string> body;

  void add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

// Adds the header Authorization with the value ("Bearer {key}" at every caller).
void set_bearer_auth(HttpRequest& request, std::string_view value);

// A reply as received, whatever its status.
struct HttpReply {
  uint16_t status = 0;
  // In the order received; names as the service wrote them.
  std::vector<std::pair<std::string, std::string>> headers;
  // At most the read limit's bytes.
  std::string body;
  // The body could not be read whole: the transfer failed after the headers (the text says why)
  // or it went past the read limit (`body_too_large`).
  std::optional<std::string> body_error;
  bool body_too_large = false;

  // The first value of a header, the name in any letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// A reply read as status and JSON body (null when the body was empty, unreadable or not JSON).
struct ApiResponse {
  uint16_t status = 0;
  Json body;
};

class ApiClient {
 public:
  explicit ApiClient(std::string_view api_base);
  ApiClient(std::string_view api_base, HttpLimits limits);
  ApiClient(std::string_view api_base, HttpLimits limits, ProxyUse proxy);
  // Over the given transport library (tests hand in one that refuses some of its options); none
  // gives a client whose every exchange fails.
  ApiClient(std::string_view api_base, HttpLimits limits, ProxyUse proxy, const platform::CurlLibrary* library);

  // The api_base text without its trailing "/" characters.
  const std::string& base() const { return base_; }
  // False only for a plain-http base on 127.0.0.1 or localhost with a port and nothing after it.
  bool https_only() const { return https_only_; }
  const HttpLimits& limits() const { return limits_; }

  // One exchange over the agent: the reply whatever its status, or the transport's error text
  // when no reply came. The body is read to at most `body_limit` bytes; the body of a 200 reply
  // goes into a buffer of `body_reserve` bytes (at most the limit) set aside when its first byte
  // comes.
  Result<HttpReply> send(const HttpRequest& request, std::size_t body_limit = kMaxReplyBytes,
                         std::size_t body_reserve = 0) const;

  // The shared steps of a call to the service: GET without a body, POST with the compact JSON
  // body; the upload key as bearer. Any status comes back; the caller turns the ones it does not
  // accept into ApiError::from_status. No reply gives Network.
  ApiResult<ApiResponse> call(std::string_view path, std::string_view upload_key,
                              const std::optional<Json>& json_body = std::nullopt) const;

  // GET /api/upload/whoami.
  ApiResult<WhoAmI> whoami(std::string_view upload_key) const;

 private:
  struct Agent;
  std::string base_;
  bool https_only_ = true;
  HttpLimits limits_;
  // Copies share the agent and its idle connections; one exchange at a time.
  std::shared_ptr<Agent> agent_;
};

std::string trim_trailing_slashes(std::string_view text);
// Whether a base may use plain http: "http://127.0.0.1:" or "http://localhost:" exactly, then
// neither "/" nor "@".
bool is_loopback_http_base(std::string_view base);

// Status and JSON body; a numeric "retry-after" header is merged into the body's
// error.retry_after_s when the body names none. Never fails.
ApiResponse read_response_json(const HttpReply& reply);

// The control page's automatic-update choice, stored on the site.
ApiResult<void> upload_app_settings(const ApiClient& client, std::string_view upload_key, bool auto_update);

}  // namespace kv
