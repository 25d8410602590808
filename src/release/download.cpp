#include "release/download.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "core/home_gate.hpp"
#include "core/text.hpp"
#include "crypto/codec.hpp"
#include "release/verify.hpp"

namespace kv {

namespace {

// Plain http only to this computer: the prefix's host is exactly 127.0.0.1, with no user part and
// at most a port of digits. A text test would let "127.0.0.1.example.com" or "127.0.0.10" through.
bool is_loopback_http_prefix(std::string_view prefix) {
  constexpr std::string_view scheme = "http://";
  if (!prefix.starts_with(scheme)) return false;
  const std::string_view rest = prefix.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t colon = authority.find(':');
  if (authority.substr(0, colon) != "127.0.0.1") return false;
  if (colon == authority.npos) return true;
  const std::string_view port = authority.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The URL's path: after the scheme and host, up to its query or fragment.
std::string_view url_path(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == url.npos) return url;
  const std::string_view rest = url.substr(scheme + 3);
  const std::size_t slash = rest.find_first_of("/?#");
  if (slash == rest.npos || rest[slash] != '/') return {};
  const std::string_view path = rest.substr(slash);
  return path.substr(0, path.find_first_of("?#"));
}

// A server decodes a path's escapes once more ("%2e%2e" is ".."), and some read "\" as "/": a
// "\", a "%" that starts no escape, and the escapes that spell ".", "/", "\" or "%" never reach
// it. Every other escape ("%20" in a file name) is only a byte of a name.
bool path_is_plain(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\') return false;
    if (path[i] != '%') continue;
    if (path.size() - i < 3) return false;
    const int high = hex_digit_value(path[i + 1]);
    const int low = hex_digit_value(path[i + 2]);
    if (high < 0 || low < 0) return false;
    const char decoded = static_cast<char>(high * 16 + low);
    if (decoded == '.' || decoded == '/' || decoded == '\\' || decoded == '%') return false;
    i += 2;
  }
  return true;
}

}  // namespace

Outcome check_download_url(std::string_view url, std::string_view base) {
  const std::string prefix = trim_trailing_slashes(base) + "/downloads/";
  const bool scheme_ok = std::string_view(prefix).starts_with("https://") || is_loopback_http_prefix(prefix);
  const bool path_ok = path_is_plain(url_path(url));
  if (scheme_ok && url.starts_with(prefix) && url.find("..") == url.npos && url.find('@') == url.npos && path_ok)
    return {};
  return fail(fmt::format("refusing a download from outside {}: {}", prefix, url));
}

ApiResult<std::string> download_from_site(const ApiClient& client, std::string_view url, uint64_t limit,
                                          uint64_t reserve) {
  if (!url.starts_with(client.base() + "/"))
    return std::unexpected(ApiError::network(fmt::format("refusing a download from outside {}", client.base())));
  // A copy whose home another copy has taken downloads nothing more.
  if (auto open = through_home_gate(); !open) return std::unexpected(ApiError::network(std::move(open.error())));
  HttpRequest request;
  request.url = std::string(url);
  const std::size_t body_limit = static_cast<std::size_t>(std::min<uint64_t>(limit, std::numeric_limits<std::size_t>::max()));
  auto reply = client.send(request, body_limit, static_cast<std::size_t>(std::min<uint64_t>(reserve, body_limit)));
  if (!reply) return std::unexpected(ApiError::network(std::move(reply.error())));
  if (reply->status != 200) return std::unexpected(ApiError::busy(reply->status, 3600, fmt::format("GET {}", url)));
  // Reaching the limit fails too, even when the body would have ended right there.
  if (reply->body_too_large || reply->body.size() >= body_limit)
    return std::unexpected(ApiError::network(fmt::format("the response body is larger than request limit: {}", limit)));
  if (reply->body_error) return std::unexpected(ApiError::network(std::move(*reply->body_error)));
  return std::move(reply->body);
}

Result<std::string> download_checked(const ApiClient& client, std::string_view url, uint64_t size,
                                     std::string_view sha256) {
  const uint64_t limit = size == std::numeric_limits<uint64_t>::max() ? size : size + 1;
  // Room for the whole expected body plus the one byte that shows it is too long; never more
  // than the largest package a manifest may list.
  const uint64_t reserve = std::min<uint64_t>(limit, kMaxAppPackageSize + 1);
  auto body = download_from_site(client, url, limit, reserve);
  if (!body) return fail(body.error().display());
  if (body->size() != size) return fail(fmt::format("download is {} bytes, expected {}", body->size(), size));
  if (sha256_hex(*body) != ascii_lower(sha256)) return fail("download failed its checksum");
  return std::move(*body);
}

}  // namespace kv
