/*
 * Checks an upload key and keeps it once the service has accepted it. Each step runs only after
 * the one before succeeded: shape, whoami request, secret store, private key, log line. A key that
 * is refused, or that could not be checked, therefore never replaces a stored one.
 */
#include "api/pairing.hpp"

#include <fmt/core.h>

#include "core/constants.hpp"
#include "core/text.hpp"
#include "crypto/private_key.hpp"
#include "secrets/secret_store.hpp"
#include "settings/log.hpp"

namespace kv {

std::string bad_key_shape_text() {
  return fmt::format("That doesn't look like an upload key. Copy it from {}/me/app (it starts with {}).", kServiceHost,
                     kUploadKeyPrefix);
}

std::string unknown_key_text() {
  return fmt::format("The site doesn't know that key (revoked or mistyped). Make a new one on {}/me/app.",
                     kServiceHost);
}

Result<WhoAmI> check_upload_key(std::string_view api_base, std::string_view key) {
  const std::string trimmed = unicode_trim(key);
  if (!looks_like_upload_key(trimmed)) return fail(bad_key_shape_text());
  const ApiClient client(api_base);
  auto answer = client.whoami(trimmed);
  if (answer) return std::move(*answer);
  // Only a 401 speaks against the key; an outage or a busy reply keeps its own text.
  if (answer.error().kind == ApiError::Kind::Unauthorized) return fail(unknown_key_text());
  return fail(answer.error().display());
}

Result<WhoAmI> pair_with_upload_key(std::string_view api_base, std::string_view key) {
  const std::string trimmed = unicode_trim(key);
  auto who = check_upload_key(api_base, trimmed);
  if (!who) return who;
  if (auto stored = set_secret(kUploadKeyItem, trimmed); !stored) return fail(std::move(stored.error()));
  // A failure here comes after the store, so the upload key stays stored although pairing reports
  // an error.
  if (auto pk = load_or_create_private_key(); !pk) return fail(std::move(pk.error()));
  log_line(kInfo, fmt::format("paired as {} (key {})", who->name, who->key_id.value_or("")));
  return who;
}

}  // namespace kv
