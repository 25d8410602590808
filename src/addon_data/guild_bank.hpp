#pragma once
// The "guildbank" documents: one per guild bank the stats addon has seen, with its tabs, money,
// item and money logs and, when the addon saw it, the guild's roster.
#include <cstdint>
#include <optional>
#include <vector>

#include "addon_data/document.hpp"
#include "addon_data/fields.hpp"
#include "core/json.hpp"

namespace kv {

// One document per entry of `guildBank`, in ascending byte order of the guild keys; none when
// the table or its `guildBank` is no object.
std::vector<DocumentItem> build_guild_bank_documents(const SavedVarsNode& db);
std::vector<DocumentItem> build_guild_bank_documents(const Json& db);

// The age of a log line in hours from its `ago` table ({y, mo, d, h}: a year counts 365 days, a
// month 30): nothing without an `ago` (nullptr or null), 0 for an `ago` that is no table. The
// sum clamps at the ends of the signed 64-bit range.
std::optional<std::int64_t> ago_hours(const SavedVarsNode* ago);
std::optional<std::int64_t> ago_hours(const Json* ago);

// The next member object ({class, level, name, rank, rank_index}) of a roster's `members` list
// of "name|rank index|rank|level|class" texts; a rank holding '|' is joined back. Values that
// are no text, and texts of 4 fields or fewer, are skipped.
std::optional<Json> split_pipe_record(LuaCursor& cursor);
std::optional<Json> split_pipe_record(NodeCursor& cursor);

}  // namespace kv
