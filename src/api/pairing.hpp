#pragma once
// Pairing this computer with the user's account: the upload key's shape is checked, the service
// is asked who owns it, and only then is it stored. The key itself never reaches the log or an
// error text.
#include <string_view>

#include "api/whoami.hpp"
#include "core/result.hpp"

namespace kv {

// The account behind the key (trimmed first), or a sentence for the user. Stores nothing.
Result<WhoAmI> check_upload_key(std::string_view api_base, std::string_view key);

// check_upload_key, then the key stored as the secret "upload-key" and the private key made
// sure of; logs "paired as {name} (key {key_id})". A failure before the store stores nothing.
Result<WhoAmI> pair_with_upload_key(std::string_view api_base, std::string_view key);

// Texts of the key check.
std::string bad_key_shape_text();
std::string unknown_key_text();

}  // namespace kv
