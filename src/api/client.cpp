#include "api/client.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>

#include "core/constants.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "platform/curl_library.hpp"
#include "platform/platform.hpp"

namespace kv {

namespace {

bool has_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The proxy the environment names, in the usual order of precedence; none means a direct
// connection (an explicitly empty proxy also keeps the transport from looking on its own).
struct ProxyChoice {
  std::string proxy;
  std::optional<std::string> no_proxy;
};

ProxyChoice proxy_from_environment() {
  ProxyChoice choice;
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    auto v = platform::env(name);
    if (v && !v->empty()) {
      choice.proxy = *v;
      break;
    }
  }
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    auto v = platform::env(name);
    if (v && !v->empty()) {
      choice.no_proxy = *v;
      break;
    }
  }
  return choice;
}

// What one exchange collects while the transfer runs.
struct Exchange {
  HttpReply reply;
  std::size_t limit = kMaxReplyBytes;
  std::size_t reserve = 0;
  bool in_headers = false;    // a status line was seen and its header block has not ended
  bool headers_done = false;  // the final reply's header block has ended
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (after an interim 1xx one): its headers replace any earlier ones.
    ex->reply.headers.clear();
    ex->reply.status = 0;
    const auto sp = line.find(' ');
    if (sp != line.npos) {
      std::string_view code = line.substr(sp + 1, 3);
      unsigned value = 0;
      auto res = std::from_chars(code.data(), code.data() + code.size(), value);
      if (res.ec == std::errc() && value <= std::numeric_limits<uint16_t>::max())
        ex->reply.status = static_cast<uint16_t>(value);
    }
    ex->in_headers = true;
    return n;
  }
  if (line.empty()) {
    if (ex->in_headers && ex->reply.status >= 200) ex->headers_done = true;
    ex->in_headers = false;
    return n;
  }
  const auto colon = line.find(':');
  if (colon != line.npos && colon > 0)
    ex->reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string& body = ex->reply.body;
  // One buffer of the size the caller expects, rather than one that doubles as the body grows;
  // only for the body the caller is waiting for, not that of an error reply.
  if (body.empty() && ex->reply.status == 200 && ex->reserve > body.capacity())
    body.reserve(std::min(ex->reserve, ex->limit));
  if (n > ex->limit - body.size()) {
    body.append(data, ex->limit - body.size());
    ex->reply.body_too_large = true;
    return 0;  // ends the transfer
  }
  body.append(data, n);
  return n;
}

// A retry-after value of visible ASCII (and tabs) that is an unsigned decimal number fitting 64
// bits, at most one "+" before it; a date or anything else counts as none.
std::optional<uint64_t> retry_after_seconds(const std::string& value) {
  for (unsigned char ch : value)
    if (!(ch == '\t' || (ch >= 32 && ch <= 126))) return std::nullopt;
  std::string_view v = trim_blanks(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char ch : v)
    if (ch < '0' || ch > '9') return std::nullopt;
  uint64_t n = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), n);
  if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

// Holds the transfer to https, or to http and https for a loopback base. The option that names
// the protocols as text comes with libcurl 7.85; an older library (macOS 12 has 7.79) refuses
// it and takes the same protocols as a bit mask. When neither takes, no request may be made:
// without the rule it could go out over any protocol the library knows.
Outcome restrict_protocols(const platform::CurlLibrary& curl, CURL* h, bool https_only) {
  if (curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, https_only ? "https" : "http,https") == CURLE_OK) return {};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const long mask = https_only ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS;
  if (curl.easy_setopt(h, CURLOPT_PROTOCOLS, mask) == CURLE_OK) return {};
#pragma GCC diagnostic pop
  return fail(https_only ? "the HTTP client cannot be held to https"
                         : "the HTTP client cannot be held to http and https");
}

}  // namespace

struct ApiClient::Agent {
  std::mutex mutex;
  const platform::CurlLibrary* curl;
  CURL* handle = nullptr;
  ProxyChoice proxy;

  // An empty choice connects directly, whatever the environment says.
  Agent(ProxyUse use, const platform::CurlLibrary* library)
      : curl(library), proxy(use == ProxyUse::FromEnvironment ? proxy_from_environment() : ProxyChoice{}) {
    if (curl) handle = curl->easy_init();
  }
  ~Agent() {
    if (handle) curl->easy_cleanup(handle);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
};

std::string trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

bool is_loopback_http_base(std::string_view base) {
  for (std::string_view prefix : {std::string_view("http://127.0.0.1:"), std::string_view("http://localhost:")}) {
    if (!base.starts_with(prefix)) continue;
    const std::string_view rest = base.substr(prefix.size());
    return rest.find_first_of("/@") == rest.npos;
  }
  return false;
}

void set_bearer_auth(HttpRequest& request, std::string_view value) {
  request.add_header("Authorization", std::string(value));
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (ascii_lower(k) == wanted) return v;
  return std::nullopt;
}

ApiClient::ApiClient(std::string_view api_base) : ApiClient(api_base, HttpLimits{}) {}

ApiClient::ApiClient(std::string_view api_base, HttpLimits limits)
    : ApiClient(api_base, limits, ProxyUse::FromEnvironment) {}

ApiClient::ApiClient(std::string_view api_base, HttpLimits limits, ProxyUse proxy)
    : ApiClient(api_base, limits, proxy, platform::curl_library()) {}

ApiClient::ApiClient(std::string_view api_base, HttpLimits limits, ProxyUse proxy,
                     const platform::CurlLibrary* library)
    : base_(trim_trailing_slashes(api_base)),
      https_only_(!is_loopback_http_base(base_)),
      limits_(limits),
      agent_(std::make_shared<Agent>(proxy, library)) {}

Result<HttpReply> ApiClient::send(const HttpRequest& request, std::size_t body_limit,
                                  std::size_t body_reserve) const {
  // A line break in a header would start a header of its own: refused before anything is sent.
  for (const auto& [k, v] : request.headers)
    if (k.empty() || has_line_break_or_nul(k) || k.find(':') != k.npos || has_line_break_or_nul(v))
      return fail("a request header holds a line break");
  if (has_line_break_or_nul(request.method) || request.method.empty()) return fail("invalid request method");

  std::lock_guard lock(agent_->mutex);
  CURL* h = agent_->handle;
  if (!h) return fail("the HTTP client could not be started");
  const platform::CurlLibrary& curl = *agent_->curl;
  // Reset forgets every option but keeps the idle connections.
  curl.easy_reset(h);
  if (auto held = restrict_protocols(curl, h, https_only_); !held) return fail(std::move(held.error()));

  Exchange ex;
  ex.limit = body_limit;
  ex.reserve = body_reserve;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = curl.slist_append(headers, (k + ": " + v).c_str());
  // No "Expect: 100-continue" pause before larger bodies.
  headers = curl.slist_append(headers, "Expect:");

  curl.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_MAXREDIRS, 0L);
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  curl.easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(h, CURLOPT_PROXY, agent_->proxy.proxy.c_str());
  if (agent_->proxy.no_proxy) curl.easy_setopt(h, CURLOPT_NOPROXY, agent_->proxy.no_proxy->c_str());
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  // The transport reads the body from this memory during the transfer.
  static const std::string no_body;
  const std::string& body = request.body ? *request.body : no_body;
  if (request.method == "GET" && !request.body) {
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl.easy_setopt(h, CURLOPT_POST, 1L);
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }

  const CURLcode rc = curl.easy_perform(h);
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl.slist_free_all(headers);

  if (rc == CURLE_OK) return std::move(ex.reply);
  const std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl.easy_strerror(rc));
  // Once a whole header block came, it is a reply; only its body failed.
  if (ex.headers_done) {
    if (!ex.reply.body_too_large) ex.reply.body_error = text;
    return std::move(ex.reply);
  }
  return fail(text);
}

ApiResponse read_response_json(const HttpReply& reply) {
  ApiResponse out;
  out.status = reply.status;
  std::optional<uint64_t> retry;
  if (auto v = reply.header("retry-after")) retry = retry_after_seconds(*v);

  if (!reply.body_error && !reply.body_too_large) {
    auto parsed = rec::read_text(reply.body, rec::Reader<Json>(rec::read_any));
    if (parsed) out.body = std::move(*parsed);
  }

  if (retry) {
    if (out.body.is_object()) {
      auto e = out.body.find("error");
      if (e != out.body.end() && e->is_object()) {
        auto r = e->find("retry_after_s");
        if (r == e->end() || r->is_null()) (*e)["retry_after_s"] = *retry;
      }
    } else {
      out.body = Json{{"error", Json{{"code", ""}, {"message", ""}, {"retry_after_s", *retry}}}};
    }
  }
  return out;
}

ApiResult<ApiResponse> ApiClient::call(std::string_view path, std::string_view upload_key,
                                       const std::optional<Json>& json_body) const {
  HttpRequest request;
  request.method = json_body ? "POST" : "GET";
  request.url = base_ + std::string(path);
  set_bearer_auth(request, fmt::format("Bearer {}", upload_key));
  if (json_body) {
    request.add_header("Content-Type", "application/json");
    request.body = dump_compact(*json_body);
  }
  auto reply = send(request);
  if (!reply) return std::unexpected(ApiError::network(std::move(reply.error())));
  return read_response_json(*reply);
}

ApiResult<void> upload_app_settings(const ApiClient& client, std::string_view upload_key, bool auto_update) {
  auto r = client.call("/api/upload/settings/app", upload_key, Json{{"auto_update", auto_update}});
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->status != 200) return std::unexpected(ApiError::from_status(r->status, r->body));
  return {};
}

}  // namespace kv
