/*
 * Keeps the user's settings as one JSON file and turns them into the forms other code needs.
 * load_settings runs the file's bytes through the record reader and falls back to defaults;
 * write_settings_file takes the way back, from ordered JSON to an atomic write. Field names stand
 * in both the reader and the serializer, so a new setting has to be added to both or it does not
 * survive a save and a load. The helpers at the end check values that arrive as JSON and build
 * JSON pieces for replies.
 */
#include "settings/settings.hpp"

#include <fmt/core.h>

#include <system_error>

#include "core/constants.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "settings/home.hpp"
#include "settings/log.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

// One table for both directions keeps the words read and the words written the same. Its order is
// also the order in which the names are handed to the error for an unknown word.
const std::vector<std::pair<std::string_view, LogArchive>>& archive_words() {
  static const std::vector<std::pair<std::string_view, LogArchive>> words = {
      {"compress", LogArchive::Compress}, {"delete", LogArchive::Delete}, {"keep", LogArchive::Keep}};
  return words;
}

}  // namespace

Settings Settings::defaults() {
  // The other fields start from the struct's own initial values; api_base alone would be left
  // empty where a value is needed.
  Settings s;
  s.api_base = std::string(kDefaultApiBase);
  return s;
}

CharChoice Settings::char_choice_for(std::string_view character) const {
  // The site's settings replace the local choice whole: once they are present, `share` is not
  // looked at, even for a character the site does not list.
  if (site) return site->char_choice_for(character);
  CharChoice c;
  c.share = share;
  return c;
}

CharacterPolicy settings_character_policy(const Settings& settings) {
  return [&settings](std::string_view character) { return settings.char_choice_for(character); };
}

std::string_view log_archive_text(LogArchive a) {
  for (const auto& [word, value] : archive_words())
    if (value == a) return word;
  // Reached only for a value outside the table.
  return "compress";
}

Result<LogArchive> log_archive_from_text(std::string_view text) {
  std::vector<std::string_view> names;
  for (const auto& [word, value] : archive_words()) {
    if (word == text) return value;
    names.push_back(word);
  }
  return fail(rec::unknown_variant_text(text, names));
}

rec::Reader<Settings> Settings::deserialize() {
  using namespace rec;
  // Built once, at the first call. The last entry supplies defaults() as the record to start from,
  // since a plain Settings{} has an empty api_base.
  static const auto reader = record_reader(Record<Settings>{
      "Settings",
      {
          field("api_base", &Settings::api_base, Reader<std::string>(read_string)),
          field("wow_roots", &Settings::wow_roots, list(Reader<std::string>(read_string))),
          field("client_overrides", &Settings::client_overrides, map_of(Reader<std::string>(read_string))),
          field("log_retention_days", &Settings::log_retention_days, Reader<uint32_t>(read_u32)),
          field("log_archive", &Settings::log_archive, word_of<LogArchive>("LogArchive", archive_words())),
          field("paused", &Settings::paused, Reader<bool>(read_bool)),
          field("autostart", &Settings::autostart, Reader<bool>(read_bool)),
          field("share", &Settings::share, Share::deserialize()),
          field("upload_combat_logs", &Settings::upload_combat_logs, Reader<bool>(read_bool)),
          field("auto_updates", &Settings::auto_updates, Reader<bool>(read_bool)),
          field("auto_update_notice", &Settings::auto_update_notice, optional(Reader<std::string>(read_string))),
          field("install_kv_stats", &Settings::install_kv_stats, Reader<bool>(read_bool)),
          field("install_kv_speed", &Settings::install_kv_speed, Reader<bool>(read_bool)),
          field("setup_done", &Settings::setup_done, Reader<bool>(read_bool)),
          field("low_priority", &Settings::low_priority, Reader<bool>(read_bool)),
          field("site", &Settings::site, optional(SiteSettings::deserialize())),
      },
      true,
      [] { return Settings::defaults(); }});
  return reader;
}

fs::path settings_path() { return app_home_dir() / "settings.json"; }

std::string serialize_settings(const Settings& s) {
  OrderedJson o = OrderedJson::object();
  o["api_base"] = s.api_base;
  o["wow_roots"] = s.wow_roots;
  // Set before the loop so that no overrides still gives {} and not a missing key.
  o["client_overrides"] = OrderedJson::object();
  for (const auto& [k, v] : s.client_overrides) o["client_overrides"][k] = v;
  o["log_retention_days"] = s.log_retention_days;
  o["log_archive"] = std::string(log_archive_text(s.log_archive));
  o["paused"] = s.paused;
  o["autostart"] = s.autostart;
  o["share"] = share_to_ordered(s.share);
  o["upload_combat_logs"] = s.upload_combat_logs;
  o["auto_updates"] = s.auto_updates;
  // Left out when there is none, while `site` below is written as null.
  if (s.auto_update_notice) o["auto_update_notice"] = *s.auto_update_notice;
  o["install_kv_stats"] = s.install_kv_stats;
  o["install_kv_speed"] = s.install_kv_speed;
  o["setup_done"] = s.setup_done;
  o["low_priority"] = s.low_priority;
  o["site"] = s.site ? site_settings_to_ordered(*s.site) : OrderedJson(nullptr);
  return dump_pretty(o);
}

Result<Settings> parse_settings(std::string_view text) { return rec::read_text(text, Settings::deserialize()); }

Settings load_settings() {
  const fs::path path = settings_path();
  auto bytes = read_file(path);
  if (!bytes) return Settings::defaults();
  auto parsed = parse_settings(*bytes);
  if (parsed) return std::move(*parsed);
  (void)keep_broken_copy(path, *bytes, parsed.error());  // a copy that fails is no reason to stop
  return Settings::defaults();
}

Outcome write_settings_file(const Settings& s) {
  const fs::path path = settings_path();
  // With an empty KV_HOME the path is a bare "settings.json": there is no folder to make, and
  // ensure_dir would fail on the empty path.
  if (path.has_parent_path()) {
    if (auto r = ensure_dir(path.parent_path()); !r) return r;
  }
  AtomicWriteOptions options;
  options.temp_path = temp_sibling(path);
  options.fsync = true;
  options.fsync_folder = true;
  options.remove_temp_on_failure = false;
  // The folder was made above, through the home's gate; the write is not to make it on its own.
  options.create_parents = false;
  return write_file_atomic(path, serialize_settings(s), options);
}

std::string not_saved_text(std::string_view what, std::string_view cause) {
  return fmt::format("{} was not saved: {}", what, cause);
}

// Call it again with the same `index` to walk the whole array. For [" ", 5, " a "] from 0 it
// passes the blank text and the number, returns "a" and leaves `index` at 3; the next call gives
// none.
std::optional<std::string> next_nonblank_string(const Json& array, std::size_t& index) {
  if (!array.is_array()) return std::nullopt;
  while (index < array.size()) {
    const Json& item = array[index++];
    if (!item.is_string()) continue;
    std::string trimmed = unicode_trim(item.get_ref<const std::string&>());
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> client_override_value(const std::string& key, const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // Compared exactly, so "Ignore" and " ignore" are refused.
  if (text == "forever" || text == "classic_era" || text == "ignore") return std::pair{key, text};
  return std::nullopt;
}

std::map<std::string, std::string> parse_client_overrides(const Json& object) {
  std::map<std::string, std::string> out;
  if (!object.is_object()) return out;
  // Entries that do not pass are dropped without an error: {"a": "ignore", "b": "other"} gives
  // only "a".
  for (auto it = object.begin(); it != object.end(); ++it)
    if (auto pair = client_override_value(it.key(), it.value())) out.insert_or_assign(pair->first, pair->second);
  return out;
}

namespace {

Json choice_json(const CharChoice& c) {
  Json o = Json::object();
  json_map_put_share(o, c.share);
  o["private"] = c.private_;
  o["levelling"] = c.levelling;
  return o;
}

}  // namespace

void json_map_put_share(Json& map, const Share& share) {
  map["share"] = Json{{"bags", share.bags}, {"bank", share.bank}, {"gold", share.gold}};
}

void json_map_put_site_app(Json& map, const SiteApp& app) { map["app"] = Json{{"auto_update", app.auto_update}}; }

void json_map_put_site(Json& map, const std::optional<SiteSettings>& site) {
  if (!site) {
    map["site"] = nullptr;
    return;
  }
  Json o = Json::object();
  // A site without app settings gets no "app" key, whereas a missing `updated_at` is written as
  // null.
  if (site->app) json_map_put_site_app(o, *site->app);
  Json chars = Json::array();
  for (const NamedChoice& e : site->characters) {
    Json entry = choice_json(e.choice);
    // The name goes beside the choice's own fields, the same flat shape NamedChoice is read from.
    entry["name"] = e.name;
    chars.push_back(std::move(entry));
  }
  o["characters"] = std::move(chars);
  o["defaults"] = choice_json(site->defaults);
  o["rev"] = site->rev;
  o["updated_at"] = site->updated_at ? Json(*site->updated_at) : Json(nullptr);
  map["site"] = std::move(o);
}

}  // namespace kv
