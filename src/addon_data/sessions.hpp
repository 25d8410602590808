#pragma once
// The "session" documents: the damage meter's recorded sessions with their group members, boss
// encounters (pulls) and loot. A session too large for one upload is sent in parts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon_data/document.hpp"
#include "addon_data/fields.hpp"
#include "core/json.hpp"

namespace kv {

// The meter's columns when the table names none.
inline constexpr std::string_view kBuiltinMeterColumns =
    "class,specIcon,damage,healing,absorbs,interrupts,dispels,taken,avoidable,deaths,diedAt";
// A session whose compact payload is longer than this is split into parts by pulls.
inline constexpr std::size_t kSessionPartBytes = 300'000;
// Loot rows kept per session; later loot is dropped.
inline constexpr std::size_t kMaxSessionLootRows = 400;

// For each session in list order, its document or its parts in order.
std::vector<DocumentItem> build_session_documents(const SavedVarsNode& db);
std::vector<DocumentItem> build_session_documents(const Json& db);
// Bytes of JSON this thread has serialised so far to measure sessions and their pieces: what a
// split costs, beyond the one digest of each document.
std::uint64_t session_bytes_measured();

// "p:{encounter}:{difficulty or 0}:{start minute}": the name of one pull, the same for a meter
// encounter and the combat log's summary of it. The minute is floored (-1 s is minute -1).
std::string format_pull_key(std::int64_t encounter_id, std::optional<std::int64_t> difficulty_id,
                            std::int64_t start_unix_secs);

// One encounter of a session as its document holds it. `gear_sets` is the table's `gearSets`
// (nullptr when absent); `columns` the meter's column list text.
Json build_encounter(const SavedVarsNode* gear_sets, std::string_view columns, const SavedVarsNode& encounter);
Json build_encounter(const Json* gear_sets, std::string_view columns, const Json& encounter);

// The next loot row of a session's loot list; tables without a non-empty text `who` or an
// integer `id` are skipped.
std::optional<Json> build_loot_rows(NodeCursor& cursor);

// The entries of a session's `members` object, one row each, in key order.
struct MemberCursor {
  SavedVarsNode::const_iterator next;
  SavedVarsNode::const_iterator end;
};
std::optional<Json> build_roster_entries(MemberCursor& cursor);

// Highest damage first (a `damage` that is no integer counts as 0); equal damage keeps its order.
void sort_players_by_damage(std::vector<Json>& rows);

}  // namespace kv
