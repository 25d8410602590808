#pragma once
// The "guildbank" documents: one per guild bank the stats addon has seen.
#include <vector>

#include "addon_data/document.hpp"
#include "core/json.hpp"

namespace kv {

// One document per entry of `guildBank`, in ascending byte order of the guild keys; none when
// the table or its `guildBank` is no object.
std::vector<DocumentItem> build_guild_bank_documents(const Json& db);

}  // namespace kv
