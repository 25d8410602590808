#pragma once
// Downloads from the service's download area. Everything the app installs from the network comes
// through here: only from below "{api_base}/downloads/", never following a redirect, read under a
// byte limit, and (download_checked) accepted only when its length and SHA-256 match what the
// signed manifest says. Nothing once the home's gate is closed (core/home_gate.hpp).
#include <cstdint>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/error.hpp"
#include "core/result.hpp"

namespace kv {

// Ok only when the URL begins with "{base without trailing slashes}/downloads/" (exact bytes),
// that prefix begins with "https://" or is plain http to the host 127.0.0.1 exactly (a port of
// digits allowed, nothing else), the URL holds neither ".." nor "@" anywhere, and its path holds
// neither "%" nor a backslash. Else "refusing a download from outside {prefix}: {url}".
Outcome check_download_url(std::string_view url, std::string_view base);

// A GET of a URL below the client's base ("{base}/"), without the upload key. A body is accepted
// only when it is shorter than `limit`: once `limit` bytes have come, reading stops and the
// result is the Network kind. Any status but 200 is the Busy kind (retry 3600 s, "GET {url}").
// `reserve` bytes are set aside for a 200 reply's body before its first byte is stored, so a body
// of the expected size is read into one buffer; it is a size the caller trusts (never the reply's
// own length).
ApiResult<std::string> download_from_site(const ApiClient& client, std::string_view url, uint64_t limit,
                                          uint64_t reserve = 0);

// download_from_site with the limit size + 1 (a body of exactly `size` bytes is read whole, a
// longer one fails while reading, and no more than size + 1 bytes are ever held), then the length
// and the SHA-256 (either letter case) must match.
Result<std::string> download_checked(const ApiClient& client, std::string_view url, uint64_t size,
                                     std::string_view sha256);

}  // namespace kv
