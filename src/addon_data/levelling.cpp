/*
 * Joins the levelling splits of one character to what the character tables know of it and builds a
 * single document. build_levelling_document looks the character up first, then collects the usable
 * splits, derives the current level from both sources and settles the key and realm spelling. The
 * lookup compares names and realms by different rules: names ignore only ASCII case, while realms
 * also lose their separators. read_levelling_saved_data supplies the table from disk and turns
 * each kind of failure into a message.
 */
#include "addon_data/levelling.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "addon_data/digest.hpp"
#include "addon_data/items.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "outbox/installed_report.hpp"
#include "savedvars/reader.hpp"

namespace kv {
namespace {

// A realm as the game spells it in different places ("Ember Vale", "EmberVale", "Ember-Vale",
// "Kael'thas") compared as one.
std::string normalized_realm(std::string_view realm) {
  std::string kept;
  kept.reserve(realm.size());
  // Only these three ASCII characters are dropped, and no byte of a multi-byte UTF-8 character
  // equals one of them, so other letters stay whole.
  for (char c : realm)
    if (c != ' ' && c != '\'' && c != '-') kept.push_back(c);
  return unicode_lower(kept);
}

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal bytes apart from ASCII letter case; other letters must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] within range in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}

// Points into the entry, so the result lasts only as long as the entry. An empty text is returned
// as well, unlike with json_string_field, and so still takes precedence over the key.
const std::string* text_member(const Json& entry, std::string_view name) {
  const Json* member = json_member(entry, name);
  return member && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::optional<CharacterInfo> find_character_info(const CharacterTables& tables, std::string_view name,
                                                 std::string_view realm) {
  const std::string wanted_realm = normalized_realm(realm);
  for (const auto& [file, table] : tables) {
    // The walk below reads member keys, which only an object has.
    if (!table.is_object()) continue;
    for (auto it = table.begin(); it != table.end(); ++it) {
      const std::string_view key = it.key();
      const Json& entry = it.value();
      // Split at the first hyphen because realms may hold more: "Ann-Ember-Vale" gives "Ann" and
      // "Ember-Vale". A key without a hyphen counts wholly as the name, with an empty realm.
      const auto dash = key.find('-');
      const std::string* name_text = text_member(entry, "name");
      const std::string_view entry_name = name_text ? std::string_view(*name_text) : key.substr(0, dash);
      if (!equal_ignoring_ascii_case(entry_name, name)) continue;
      const std::string* realm_text = text_member(entry, "realm");
      const std::string_view entry_realm = realm_text                  ? std::string_view(*realm_text)
                                           : dash == std::string_view::npos ? std::string_view()
                                                                            : key.substr(dash + 1);
      // A matching name on another realm does not end the search.
      if (normalized_realm(entry_realm) != wanted_realm) continue;
      const std::string* class_text = text_member(entry, "class");
      return CharacterInfo{std::string(key), class_text ? std::optional<std::string>(*class_text) : std::nullopt,
                           levelling_i64_field(entry, "level")};
    }
  }
  return std::nullopt;
}

std::string character_key(const CharacterTables& tables, std::string_view name, std::string_view realm) {
  if (auto info = find_character_info(tables, name, realm)) return std::move(info->key);
  std::string squeezed(realm);
  // Only spaces go, apostrophes and hyphens stay: "Ann" on "Ember Vale" becomes "Ann-EmberVale".
  // The realm is not lower-cased as it is for the comparison.
  std::erase(squeezed, ' ');
  return fmt::format("{}-{}", name, squeezed);
}

std::optional<std::int64_t> levelling_i64_field(const Json& value, std::string_view name) {
  return json_i64_field(value, name);
}

void to_json(Json& out, const LevellingSplit& s) {
  out = Json{{"at", s.at}, {"level", s.level}, {"played_s", s.played_s}, {"total_s", json_or_null(s.total_s)}};
}

std::optional<LevellingSplit> next_levelling_split(LuaCursor& cursor) {
  while (const LuaEntry* entry = cursor.take()) {
    // The list index is the level itself, so an index out of range makes the entry unusable.
    if (entry->index < kLowestLevel || entry->index > kHighestLevel) continue;
    const Json& value = *entry->value;
    const auto played = levelling_i64_field(value, "played");
    if (!played) continue;
    const auto total = levelling_i64_field(value, "total");
    // Negative times are raised to 0, but a missing total stays absent so that it is not mistaken
    // for zero seconds.
    return LevellingSplit{entry->index, std::max<std::int64_t>(*played, 0),
                          total ? std::optional<std::int64_t>(std::max<std::int64_t>(*total, 0)) : std::nullopt,
                          json_timestamp_field(value, "t")};
  }
  return std::nullopt;
}

Result<Json> read_levelling_saved_data(const std::filesystem::path& path) {
  const std::string shown = path_to_string_lossy(path);
  const auto bytes = read_file(path);
  if (!bytes) return fail(fmt::format("cannot read {}: {}", shown, bytes.error()));
  auto value = read_saved_variable(*bytes, kLevellingVariable);
  // Three outcomes are told apart: a parse error carrying its line, a file that parses but lacks
  // the variable, and the value itself, which lies inside an optional inside the result.
  if (!value)
    return fail(fmt::format("SavedVariables line {}: {}", value.error().line, value.error().message));
  if (!value->has_value()) return fail(fmt::format("{} not found in {}", kLevellingVariable, shown));
  return std::move(**value);
}

std::optional<DocumentItem> build_levelling_document(const Json& tarnwick, const CharacterTables& tables,
                                                     std::string_view name, std::string_view realm,
                                                     const std::optional<std::string>& addon_version,
                                                     std::int64_t site_revision) {
  // The level pointer below points into this optional, so it must stay alive and unchanged while
  // that pointer is used.
  const std::optional<CharacterInfo> info = find_character_info(tables, name, realm);
  // Pointed at rather than copied: g++ 12 warns falsely of a copied optional left unset.
  const std::int64_t* known_level = info && info->level ? &*info->level : nullptr;

  const LuaEntries entries = lua_list_entries(json_member(tarnwick, "splits"));
  LuaCursor cursor{entries};
  std::vector<LevellingSplit> splits;
  while (auto split = next_levelling_split(cursor)) splits.push_back(std::move(*split));
  // splits.back() below must be the highest level. Keys such as "5" and "+5" can name the same
  // level; the stable sort keeps their order, so the later one counts as last.
  std::stable_sort(splits.begin(), splits.end(),
                   [](const LevellingSplit& a, const LevellingSplit& b) { return a.level < b.level; });

  std::int64_t level = 0;
  Json played_s;
  Json updated_at;
  if (!splits.empty()) {
    const LevellingSplit& last = splits.back();
    // A split puts the character at least one level above it, and the higher source wins: a last
    // split of 41 with a known level of 40 gives 42, with a known level of 45 it gives 45.
    level = known_level ? std::max(*known_level, last.level + 1) : last.level + 1;
    played_s = json_or_null(last.total_s);
    updated_at = last.at;
  } else if (known_level) {
    // With only a known level, the played time and update time remain null and the split list is
    // empty.
    level = *known_level;
  } else {
    return std::nullopt;
  }
  // A split at level 100 would give 101 and is held at 100; a known level of 0 is raised to 1.
  level = std::clamp(level, kLowestLevel, kHighestLevel);

  // An existing entry's key is used as spelled there; character_key is needed only when the lookup
  // found nothing, and then composes one.
  std::string key = info ? info->key : character_key(tables, name, realm);
  // The payload's realm follows the key's spelling, such as "EmberVale" for a folder named "Ember
  // Vale"; the folder's own spelling serves only for a key without a hyphen. The name, by
  // contrast, is always the folder's.
  const auto dash = key.find('-');
  Json splits_json = Json::array();
  for (const LevellingSplit& split : splits) splits_json.push_back(split);
  Json payload = Json{{"addon_version", json_or_null(addon_version)},
                      {"char_key", key},
                      {"class", info ? json_or_null(info->class_) : Json()},
                      {"level", level},
                      {"name", name},
                      {"played_s", std::move(played_s)},
                      {"realm", dash == std::string::npos ? std::string(realm) : key.substr(dash + 1)},
                      {"splits", std::move(splits_json)},
                      {"updated_at", std::move(updated_at)}};
  // Computed while the payload is still whole, as the next line moves it away.
  std::string digest = document_digest_with_rev(kKindLevelling, site_revision, payload);
  return DocumentItem{std::string(kKindLevelling), key, {key}, std::move(payload), std::move(digest)};
}

}  // namespace kv
