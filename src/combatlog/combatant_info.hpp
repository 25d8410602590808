#pragma once
// Reading a combatant-info line: the player's spec, talents, gear and buffs at the pull, and the
// bracketed groups they are written in.
#include <cstdint>
#include <string_view>
#include <vector>

#include "combatlog/encounter.hpp"
#include "combatlog/fields.hpp"

namespace kv {

// The top-level items of a bracketed group such as "[a,(b,c)]": the text without its first and
// last character, split at commas outside nested brackets, each item trimmed, empty ones dropped.
// The items are views into `group`.
std::vector<std::string_view> split_group_items(std::string_view group);

// The items that read as non-zero unsigned 32-bit numbers, in order.
std::vector<uint32_t> parse_int_list(const std::vector<std::string_view>& items);

// The spell ids of a buff list. A list of bare numbers gives its non-zero numbers; a list that
// names the casters gives the first non-zero number after each caster's GUID, so the stack counts
// that the current game writes after each id are not taken for spells.
std::vector<uint32_t> read_buff_ids(const std::vector<std::string_view>& items);

// Talents are kept up to this many characters.
inline constexpr std::size_t kMaxTalentChars = 400;

// The info of one combatant-info line; field 0, the player's GUID, is not read.
CombatantInfo read_combatant_info(const EventFields& fields);

}  // namespace kv
