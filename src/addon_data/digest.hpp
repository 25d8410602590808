#pragma once
// Document digests: 32 lowercase hexadecimal digits over a label, a zero byte and the payload's
// compact JSON text. The digest is the upload's idempotency key and what the queue compares to
// skip a document that has not changed.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "crypto/private_key.hpp"

namespace kv {

std::string document_digest(std::string_view label, const Json& payload);
// For documents whose content depends on the sharing choices: a revision above 0 is appended to
// the label as "@{revision}", so new site settings give new digests.
std::string document_digest_with_rev(std::string_view label, std::int64_t revision,
                                     const Json& payload);
// The same bytes under HMAC-SHA-256 with the private key, for private sections: the service
// sees the digest but must not be able to test guesses of the plain section against it.
std::string keyed_document_digest_with_rev(const PrivateKey& key, std::string_view label,
                                           std::int64_t revision, const Json& payload);

}  // namespace kv
