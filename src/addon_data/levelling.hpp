#pragma once
// The "levelling" documents: how long a character took to reach each level, from the speed
// addon's per-character table (TarnwickDB in VA-Dodov.lua, the name of the addon it replaced),
// joined to what the stats addon knows of the character (its key, class and level).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "addon_data/document.hpp"
#include "addon_data/fields.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kv {

inline constexpr std::string_view kLevellingVariable = "TarnwickDB";
inline constexpr std::int64_t kLowestLevel = 1;
inline constexpr std::int64_t kHighestLevel = 100;

// The stats addon's `chars` tables, by the path of the file each came from (the engine's
// stats_chars); walked in path order. Each is keyed "Name-Realm" and its entries may hold
// `name`, `realm`, `class` and `level`.
using CharacterTables = std::map<std::string, Json>;

struct CharacterInfo {
  std::string key;  // the matching entry's key in its table
  std::optional<std::string> class_;
  std::optional<std::int64_t> level;
  bool operator==(const CharacterInfo&) const = default;
};

// The first entry, table by table in path order and entry by entry in key order, whose name
// equals `name` in bytes apart from ASCII letter case and whose realm equals `realm` once both
// have lost their spaces, apostrophes and hyphens and are lower-cased. An entry's `name` and
// `realm` texts stand before the two halves of its key.
std::optional<CharacterInfo> find_character_info(const CharacterTables& tables, std::string_view name,
                                                 std::string_view realm);
// The key of the matching entry, else "{name}-{realm without spaces}".
std::string character_key(const CharacterTables& tables, std::string_view name, std::string_view realm);

// A number member as a signed 64-bit integer, the same rule as json_i64_field.
std::optional<std::int64_t> levelling_i64_field(const Json& value, std::string_view name);

// One usable entry of TarnwickDB's `splits`.
struct LevellingSplit {
  std::int64_t level = 0;       // 1..100
  std::int64_t played_s = 0;    // played seconds when the level was reached, at least 0
  std::optional<std::int64_t> total_s;  // total played seconds, at least 0
  Json at;                      // UTC time text of the record, or null
  bool operator==(const LevellingSplit&) const = default;
};
// {"at", "level", "played_s", "total_s"}.
void to_json(Json& out, const LevellingSplit& split);

// The next usable split of a walk over the `splits` entries: entries indexed outside 1..100 or
// without a numeric `played` are passed over. None at the end.
std::optional<LevellingSplit> next_levelling_split(LuaCursor& cursor);

// The TarnwickDB value of the file. Errors: "cannot read {path}: {error}", "SavedVariables line
// {line}: {message}", "TarnwickDB not found in {path}".
Result<Json> read_levelling_saved_data(const std::filesystem::path& path);

// The character's levelling document, subject and only character its key; `name` and `realm`
// are the names of its folders. None when there is neither a split nor a level known for the
// character.
std::optional<DocumentItem> build_levelling_document(const Json& tarnwick, const CharacterTables& tables,
                                                     std::string_view name, std::string_view realm,
                                                     const std::optional<std::string>& addon_version,
                                                     std::int64_t site_revision);

}  // namespace kv
