#include "release/download.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "core/text.hpp"
#include "crypto/codec.hpp"
#include "release/verify.hpp"

namespace kv {

Outcome check_download_url(std::string_view url, std::string_view base) {
  const std::string prefix = trim_trailing_slashes(base) + "/downloads/";
  const bool scheme_ok = std::string_view(prefix).starts_with("https://") ||
                         std::string_view(prefix).starts_with("http://127.0.0.1");
  if (scheme_ok && url.starts_with(prefix) && url.find("..") == url.npos && url.find('@') == url.npos) return {};
  return fail(fmt::format("refusing a download from outside {}: {}", prefix, url));
}

ApiResult<std::string> download_from_site(const ApiClient& client, std::string_view url, uint64_t limit,
                                          uint64_t reserve) {
  if (!url.starts_with(client.base() + "/"))
    return std::unexpected(ApiError::network(fmt::format("refusing a download from outside {}", client.base())));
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
