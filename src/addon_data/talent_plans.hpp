#pragma once
// The user's talent plans from the site, read with strict limits and written as Lua into the
// stats addon's folder ("Plans.lua"), which the addon loads right after its core file. The
// site's texts reach the game only through these readers: every name is cleaned and every text
// is quoted, so nothing from the reply can end a Lua string or add code to the file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "wow/installations.hpp"

namespace kv {

// What a reply may hold, at most; anything beyond is not looked at (or rejects the plan, for
// nodes and codes).
inline constexpr std::size_t kTalentCharactersRead = 60;
inline constexpr std::size_t kTalentPlansRead = 10;
inline constexpr std::size_t kTalentNodesMax = 51;
inline constexpr std::size_t kTalentCodeMaxBytes = 51;
inline constexpr std::size_t kTalentClassMinBytes = 4;
inline constexpr std::size_t kTalentClassMaxBytes = 12;
inline constexpr std::int64_t kTalentNodeIdMax = 99'999'999;
inline constexpr std::int64_t kTalentLevelMin = 10;
inline constexpr std::int64_t kTalentLevelMax = 60;
inline constexpr std::size_t kTalentLinkMaxBytes = 200;
// How many characters of a name are kept.
inline constexpr std::size_t kTalentNameChars = 40;

inline constexpr std::string_view kTalentPlansFile = "Plans.lua";
inline constexpr std::string_view kTalentPlansTempFile = "Plans.lua.kv-tmp";
inline constexpr std::string_view kNoRevisionText = "the plans have no revision";

struct TalentPlan {
  std::int64_t group = 0;  // 1 or 2: the character's first or second specialisation
  std::int64_t id = 0;
  std::string name;
  std::int64_t level = kTalentLevelMax;
  std::string code;  // ASCII letters and digits
  std::vector<std::int64_t> nodes;
  std::string link;  // empty unless it passed the link rule
  bool operator==(const TalentPlan&) const = default;
};

struct TalentCharacter {
  std::string name;        // cleaned, never empty
  std::string class_name;  // 4 to 12 ASCII capitals
  std::vector<TalentPlan> plans;
  bool operator==(const TalentCharacter&) const = default;
};

struct TalentPlans {
  std::int64_t rev = 0;
  std::vector<TalentCharacter> characters;
  bool operator==(const TalentPlans&) const = default;
};

// An object's member as a signed 64-bit integer, only when it is a JSON integer within that
// range: doubles (3.0 included), texts, booleans, missing members and non-objects give nothing.
std::optional<std::int64_t> json_exact_i64_field(const Json& value, std::string_view name);

// A name as the game gets it: characters below U+0020 and from U+007F to U+009F dropped, "|"
// (the game's escape character) written as "/", at most 40 characters kept, then Unicode white
// space removed at both ends. Invalid UTF-8 is replaced first.
std::string clean_talent_text(std::string_view text);
// The cleaned text of a text member; `fallback` when the member is missing or not a text.
std::string json_string_field_or(const Json& value, std::string_view name, std::string_view fallback);

// One element of a plan's nodes: an integer from 1 to 99,999,999, else nothing.
std::optional<std::int64_t> next_talent_node_id(const Json& element);
// A plan's node ids: nothing when `nodes` is not an array, holds more than 51 elements or any
// element that is not a node id.
std::optional<std::vector<std::int64_t>> collect_talent_node_ids(const Json* nodes);

// Whether a plan's link may be written: the guide's prefix, 38 to 200 bytes, only ASCII letters,
// digits and - : / . _ # ~.
bool is_talent_guide_link(std::string_view link);

// The site's plans reply with every rule applied; what breaks a rule is dropped silently. The
// only error is kNoRevisionText.
Result<TalentPlans> parse_talent_plans(const Json& reply);

// A Lua string literal: `"` and `\` escaped with a backslash, every byte below 0x20 and 0x7F as
// a three-digit decimal escape (so a following digit cannot join it), everything else as is.
std::string lua_quote(std::string_view text);

// The whole Plans.lua text, every line ending in a line feed; `at` is the fetch time.
std::string talent_plans_lua_text(const TalentPlans& plans, std::int64_t at);

// What the user is told after the plans went into the game.
std::string talent_plans_summary_text(const std::vector<TalentCharacter>& characters);

struct TalentPlansWrite {
  std::vector<std::string> places;  // installation folder names whose Plans.lua holds the plans
  std::vector<std::string> errors;  // "{folder} ({path}): {error}"
  std::size_t rewritten = 0;        // files actually written
};

// Writes the stored plans into the VI-Divav folder of every `forever` installation that is not
// ignored and has "VI-Divav.toc", in list order; a file already holding the same bytes is left
// untouched. Each file goes through "Plans.lua.kv-tmp" and a rename; a failed write or rename
// removes the temporary file. Logs INFO when a file was written and WARN for each error.
// Nothing when no plans are stored or they do not parse.
std::optional<TalentPlansWrite> write_talent_plans_lua(const std::optional<Json>& stored, std::int64_t fetched_at,
                                                       const std::vector<WowClient>& installs);

}  // namespace kv
