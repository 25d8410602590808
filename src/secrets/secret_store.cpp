#include "secrets/secret_store.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "core/constants.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "settings/home.hpp"

namespace kv {

namespace fs = std::filesystem;

std::optional<fs::path> secrets_file_path() {
  if (auto value = platform::env("KV_SECRETS_FILE")) return fs::path(*value);
  return std::nullopt;
}

namespace {

std::recursive_mutex& store_mutex() {
  static std::recursive_mutex m;
  return m;
}

enum class FileState { read, missing, unreadable };

struct FileRead {
  FileState state = FileState::missing;
  SecretMap secrets;      // when read (empty for a file that is not valid)
  std::string error;      // when unreadable
  // When read but not valid: why, and the file's bytes, kept before a store replaces them.
  std::optional<std::string> damage;
  std::string bytes;
};

// The error names no secret: it goes to the log.
Result<SecretMap> parse_secrets(std::string_view bytes) {
  // A byte-order mark is not JSON.
  if (bytes.starts_with("\xEF\xBB\xBF")) return fail("it starts with a byte-order mark");
  const Json doc = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return fail("not a JSON object");
  SecretMap out;
  for (const auto& [name, value] : doc.items()) {
    if (!value.is_string()) return fail("a value that is not text");
    out[name] = value.get<std::string>();
  }
  return out;
}

// Tells a file that is not there apart from one that is there and cannot be read: only the
// first may be treated as holding nothing.
FileRead load_secrets_file(const fs::path& path) {
  FileRead r;
  auto bytes = read_file(path);
  if (!bytes) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    // (status reports "not found" through ec as well, so the type alone decides.)
    if (st.type() == fs::file_type::not_found) {
      r.state = FileState::missing;
    } else {
      r.state = FileState::unreadable;
      r.error = fmt::format("could not read the secrets file: {}", bytes.error());
    }
    return r;
  }
  r.state = FileState::read;
  if (auto parsed = parse_secrets(*bytes)) {
    r.secrets = std::move(*parsed);
  } else {
    r.damage = std::move(parsed.error());
    r.bytes = std::move(*bytes);
  }
  return r;
}

// A file that is not valid counts as empty and the store about to be made replaces it; a stray
// byte (a byte-order mark) must not cost the user's keys without a trace, so its bytes are kept
// first, private like the file itself. Without that copy nothing is replaced.
Outcome keep_damaged_file(const fs::path& path, const FileRead& file) {
  if (!file.damage) return {};
  if (auto kept = keep_broken_copy(path, file.bytes, *file.damage, 0600); !kept)
    return fail(fmt::format("could not keep a copy of the damaged secrets file: {}", kept.error()));
  return {};
}

}  // namespace

std::unique_lock<std::recursive_mutex> lock_secret_store() {
  return std::unique_lock<std::recursive_mutex>(store_mutex());
}

Result<KeychainEntry> keychain_entry_for(std::string_view name) {
  if (name.empty()) return fail("a keychain item needs a non-empty name");
  return KeychainEntry{std::string(kBundleId), std::string(name)};
}

Result<std::optional<std::string>> KeychainEntry::find() const {
  return platform::current().keychain_find(service, account);
}

Outcome KeychainEntry::store(std::string_view secret) const {
  return platform::current().keychain_store(service, account, secret);
}

Outcome KeychainEntry::remove() const { return platform::current().keychain_delete(service, account); }

SecretMap read_secrets_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return {};
  auto parsed = parse_secrets(*bytes);
  return parsed ? std::move(*parsed) : SecretMap{};
}

Outcome write_secrets_file(const fs::path& path, const SecretMap& secrets) {
  // An empty path would put the secrets into "./.tmp" before the rename fails.
  if (path.empty()) return fail(errno_text(ENOENT));
  Json doc = Json::object();
  for (const auto& [name, value] : secrets) doc[name] = value;
  AtomicWriteOptions options;
  options.temp_path = temp_sibling(path);
  options.mode = 0600;
  options.fsync = true;
  options.fsync_folder = true;
  return write_file_atomic(path, dump_compact(doc), options);
}

Result<std::optional<std::string>> lookup_secret(std::string_view name) {
  auto lock = lock_secret_store();
  if (auto path = secrets_file_path()) {
    FileRead file = load_secrets_file(*path);
    if (file.state == FileState::unreadable) return fail(std::move(file.error));
    auto it = file.secrets.find(std::string(name));
    if (it == file.secrets.end()) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(it->second)};
  }
  auto entry = keychain_entry_for(name);
  if (!entry) return fail(std::move(entry.error()));
  auto found = entry->find();
  if (!found) return fail(fmt::format("could not read from the system keychain: {}", found.error()));
  if (*found && !is_valid_utf8(**found)) return std::optional<std::string>{};
  return found;
}

std::optional<std::string> get_secret(std::string_view name) {
  auto found = lookup_secret(name);
  if (!found) return std::nullopt;
  return std::move(*found);
}

Outcome set_secret(std::string_view name, std::string_view value) {
  auto lock = lock_secret_store();
  if (auto path = secrets_file_path()) {
    FileRead file = load_secrets_file(*path);
    if (file.state == FileState::unreadable) return fail(std::move(file.error));
    if (auto kept = keep_damaged_file(*path, file); !kept) return kept;
    file.secrets[std::string(name)] = std::string(value);
    return write_secrets_file(*path, file.secrets);
  }
  auto entry = keychain_entry_for(name);
  if (!entry) return fail(std::move(entry.error()));
  if (auto stored = entry->store(value); !stored)
    return fail(fmt::format("could not save to the system keychain: {}", stored.error()));
  return {};
}

void delete_secret(std::string_view name) {
  auto lock = lock_secret_store();
  if (auto path = secrets_file_path()) {
    FileRead file = load_secrets_file(*path);
    if (file.state == FileState::unreadable) return;
    if (!keep_damaged_file(*path, file)) return;
    file.secrets.erase(std::string(name));
    (void)write_secrets_file(*path, file.secrets);
    return;
  }
  auto entry = keychain_entry_for(name);
  if (!entry) return;
  (void)entry->remove();
}

std::optional<std::string> read_upload_key() {
  auto key = get_secret(kUploadKeyItem);
  if (!key || key->empty()) return std::nullopt;
  return key;
}

bool looks_like_upload_key(std::string_view text) {
  constexpr std::size_t kBodyLength = 43;
  const std::string trimmed = unicode_trim(text);
  if (trimmed.size() != kUploadKeyPrefix.size() + kBodyLength) return false;
  if (!trimmed.starts_with(kUploadKeyPrefix)) return false;
  for (char c : std::string_view(trimmed).substr(kUploadKeyPrefix.size())) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kv
