/*
 * Keeps secrets in one JSON file that is read afresh for every lookup, store and removal, so
 * nothing is cached between calls. Each of these holds one process-wide lock from before the load
 * until it returns. A store or removal changes the loaded map and writes the whole document back;
 * a failed load ends the operation before that write.
 */
#include "platform/keychain_file.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace kv::platform {

namespace fs = std::filesystem;

namespace {

using Items = std::map<std::string, std::map<std::string, std::string>>;

// One lock for every instance: they may name the same file.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

Result<Items> load(const fs::path& file) {
  auto bytes = read_file(file);
  if (!bytes) {
    std::error_code ec;
    // Asked only after the read failed: a missing file counts as an empty keychain, so the first
    // store can create it, while any other failure is reported.
    const auto st = fs::status(file, ec);
    // (status reports "not found" through ec as well, so the type alone decides.)
    if (st.type() == fs::file_type::not_found) return Items{};
    return fail(fmt::format("could not read the keychain file {}: {}", file.string(), bytes.error()));
  }
  const auto damaged = [&] { return fail(fmt::format("the keychain file {} is damaged", file.string())); };
  // With exceptions off, a syntax error or an empty file gives a discarded value, which is no
  // object, so the next check catches both.
  const Json doc = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return damaged();
  Items items;
  for (const auto& [service, accounts] : doc.items()) {
    if (!accounts.is_object()) return damaged();
    for (const auto& [account, secret] : accounts.items()) {
      if (!secret.is_string()) return damaged();
      // A service enters the map only with its first account, so {"a":{}} loads as no items.
      items[service][account] = secret.get<std::string>();
    }
  }
  return items;
}

// Creates the folder as 0700 (never looser for a moment) and tightens an existing one.
Outcome prepare_folder(const fs::path& folder) {
  if (folder.empty()) return fail("the keychain folder is not known");
  std::error_code ec;
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  // A folder left by an earlier save is fine, but EEXIST also comes for a plain file of that name,
  // hence the directory check that follows.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  if (!fs::is_directory(folder, ec)) return fail(errno_text(ENOTDIR));
  if (::chmod(folder.c_str(), 0700) != 0) return fail(errno_text(errno));
  return {};
}

Outcome save(const fs::path& folder, const fs::path& file, const Items& items) {
  if (auto ready = prepare_folder(folder); !ready) return ready;
  // Starts as an object, not null, so that removing the last item writes {}, which load accepts;
  // null would be read back as damaged.
  Json doc = Json::object();
  for (const auto& [service, accounts] : items)
    for (const auto& [account, secret] : accounts) doc[service][account] = secret;
  AtomicWriteOptions options;
  options.temp_path = temp_sibling(file);
  options.mode = 0600;
  options.fsync = true;
  options.fsync_folder = true;
  // The folder was made above with its own mode.
  options.create_parents = false;
  return write_file_atomic(file, dump_compact(doc), options);
}

}  // namespace

// An empty value counts as relative too: with "" or "data" and the home /home/u, the result is
// /home/u/.local/share/korvane.
std::optional<fs::path> default_keychain_folder(const std::optional<std::string>& xdg_data_home,
                                                const std::optional<fs::path>& home) {
  // The base-directory rules ignore a relative value.
  if (xdg_data_home && fs::path(*xdg_data_home).is_absolute()) return fs::path(*xdg_data_home) / "korvane";
  if (home && home->is_absolute()) return *home / ".local" / "share" / "korvane";
  return std::nullopt;
}

KeychainFile::KeychainFile(fs::path folder) : folder_(std::move(folder)) {}

fs::path KeychainFile::file() const { return folder_ / "keychain.json"; }

Result<std::optional<std::string>> KeychainFile::find(std::string_view service,
                                                      std::string_view account) const {
  std::lock_guard lock(file_mutex());
  auto items = load(file());
  if (!items) return fail(std::move(items.error()));
  const auto s = items->find(std::string(service));
  if (s == items->end()) return std::optional<std::string>{};
  const auto a = s->second.find(std::string(account));
  if (a == s->second.end()) return std::optional<std::string>{};
  return std::optional<std::string>{a->second};
}

Outcome KeychainFile::store(std::string_view service, std::string_view account, std::string_view secret) {
  // JSON holds text only; anything else would come back altered.
  if (!is_valid_utf8(service) || !is_valid_utf8(account) || !is_valid_utf8(secret))
    return fail("the keychain stand-in stores UTF-8 text only");
  std::lock_guard lock(file_mutex());
  auto items = load(file());
  if (!items) return fail(std::move(items.error()));
  (*items)[std::string(service)][std::string(account)] = std::string(secret);
  return save(folder_, file(), *items);
}

Outcome KeychainFile::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(file_mutex());
  auto items = load(file());
  if (!items) return fail(std::move(items.error()));
  const auto s = items->find(std::string(service));
  // The end check comes first, as erase needs a real entry; erase gives 0 when the service has no
  // such account.
  if (s == items->end() || s->second.erase(std::string(account)) == 0)
    return fail("the item was not found");
  if (s->second.empty()) items->erase(s);
  return save(folder_, file(), *items);
}

}  // namespace kv::platform
