#pragma once
// The app's secrets by name: the upload key and the private key. They live in the system
// keychain, or in a JSON file when KV_SECRETS_FILE is set (its value is the file's path). The
// choice is made afresh at every call, so a change of the variable takes effect at once.
// Secret values never reach the log or an error text.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kv {

// The keychain item of one secret: service = the bundle identifier, account = the secret's name.
// Making the handle touches nothing; its operations go through the platform's keychain.
struct KeychainEntry {
  std::string service;
  std::string account;

  // None when the item does not exist; an error when the keychain could not be asked.
  Result<std::optional<std::string>> find() const;
  // Adds the item or replaces its data.
  Outcome store(std::string_view secret) const;
  Outcome remove() const;
};

// Fails only for a name no item can have (the empty one).
Result<KeychainEntry> keychain_entry_for(std::string_view name);

// The stored secret; none when it is missing or cannot be read for any reason.
std::optional<std::string> get_secret(std::string_view name);
// Stores the secret, replacing an earlier value. The error is the failing step's system text, the
// keychain's own text for a handle that cannot be made, or "could not save to the system
// keychain: {}". A secrets file that exists but cannot be read is left alone (its other secrets
// would be lost) and its read error returned. One that reads but is not valid counts as empty and
// is replaced, once its bytes are kept as "<name>.broken" (0600).
Outcome set_secret(std::string_view name, std::string_view value);
// Removes the secret; reports nothing. A file that is not valid is kept as for set_secret.
void delete_secret(std::string_view name);

// The stored upload key, unchanged; a stored empty text counts as none.
std::optional<std::string> read_upload_key();
// The shape of an upload key: after trimming Unicode white space, the upload-key prefix followed
// by 43 characters of the URL-safe base64 alphabet (no "=").
bool looks_like_upload_key(std::string_view text);

// The file backing's path when KV_SECRETS_FILE is present (also when empty), used unchanged; none
// when the keychain holds the secrets.
std::optional<std::filesystem::path> secrets_file_path();

using SecretMap = std::map<std::string, std::string>;

// The file backing's reader: empty when the file cannot be read or is not one JSON object of
// texts.
SecretMap read_secrets_file(const std::filesystem::path& path);
// The file backing's writer: compact JSON with sorted keys, written to the temporary sibling
// (mode 0600 from its creation, flushed to the disk) and renamed over the path.
Outcome write_secrets_file(const std::filesystem::path& path, const SecretMap& secrets);

// For a check-then-store over several calls (the private key's creation): every operation of the
// store holds this one lock, and a caller may hold it across several of them.
[[nodiscard]] std::unique_lock<std::recursive_mutex> lock_secret_store();

// Like get_secret, but a store that could not be read (a secrets file that exists and cannot be
// read, a keychain lookup that failed) is an error rather than absence, so that no caller takes
// "unreadable" for "never stored". A file that reads but is not valid, and a keychain text that
// is not UTF-8, count as absent.
Result<std::optional<std::string>> lookup_secret(std::string_view name);

}  // namespace kv
