#pragma once
// A character's private record (money, bags, bank, mailbox) as the section that is encrypted
// into its private blob, or shown to the user in the data preview.
#include <string_view>

#include "core/json.hpp"
#include "savedvars/tree.hpp"

namespace kv {

// {bags, bank, char_key, mail {at, mails}, money, money_at, v: 1}. Never fails: a record of any
// type gives the full key set, with nulls and empty lists where the record has nothing.
Json build_private_section(std::string_view char_key, const SavedVarsNode& record);
Json build_private_section(std::string_view char_key, const Json& record);

}  // namespace kv
