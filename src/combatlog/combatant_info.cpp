/*
 * Reads a combatant line from left to right by the shape of its fields instead of fixed positions.
 * The first bracketed field gives the talents and the field before it the spec; the search then
 * moves on to a gear list and from there to the buffs. split_group_items takes the brackets apart
 * at each level, and its views last only as long as the line's text. A part that is not found
 * keeps its default.
 */
#include "combatlog/combatant_info.hpp"

#include "core/text.hpp"

namespace kv {

namespace {

bool opens_group(std::string_view t) { return !t.empty() && (t[0] == '(' || t[0] == '['); }

// Bytes of the UTF-8 sequence that ends just before `end`.
std::size_t last_char_size(std::string_view t) {
  // Steps back over continuation bytes, at most four in all: for a text ending in C3 A9 the byte
  // A9 is one and C3 is not, so the size is 2.
  std::size_t n = 1;
  while (n < t.size() && n < 4 && (static_cast<unsigned char>(t[t.size() - n]) & 0xC0) == 0x80) ++n;
  return n;
}

// The text must not be empty, since its first byte is read. A size announced beyond the end is cut
// to the text.
std::size_t first_char_size(std::string_view t) {
  const auto c = static_cast<unsigned char>(t[0]);
  const std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return n <= t.size() ? n : t.size();
}

// A gear item: "(id,ilvl,(enchant,...),(...),(gems...))".
bool looks_like_gear_item(std::string_view item) {
  if (item.empty() || item[0] != '(') return false;
  const auto sub = split_group_items(item);
  return sub.size() >= 3 && sub[2][0] == '(';  // items are never empty
}

std::optional<uint32_t> non_zero(std::string_view text) {
  const auto v = read_field_u32(text);
  return v && *v != 0 ? v : std::nullopt;
}

std::vector<GearItem> read_gear(const std::vector<std::string_view>& items) {
  std::vector<GearItem> gear;
  // Slots count from 1 by position: if the fourth item has id 0, the fifth still becomes slot 5.
  for (std::size_t k = 1; k <= items.size(); ++k) {
    const auto sub = split_group_items(items[k - 1]);
    const auto id = sub.empty() ? std::nullopt : non_zero(sub[0]);
    if (!id) continue;  // an empty slot still takes its position
    GearItem g;
    g.slot = static_cast<uint8_t>(k);
    g.item_id = *id;
    if (sub.size() >= 2) g.ilvl = non_zero(sub[1]);
    if (sub.size() >= 3) {
      // The third value is itself a group whose first number is the enchant: "(12,0,0)" gives 12.
      const auto enchant = split_group_items(sub[2]);
      if (!enchant.empty()) g.enchant = non_zero(enchant[0]);
    }
    if (sub.size() >= 5) g.gems = parse_int_list(split_group_items(sub[4]));
    gear.push_back(std::move(g));
  }
  return gear;
}

}  // namespace

std::vector<uint32_t> read_buff_ids(const std::vector<std::string_view>& items) {
  bool by_caster = false;
  // One GUID anywhere switches the whole list to the by-caster reading.
  for (std::string_view item : items) by_caster |= is_unit_guid(item);
  if (!by_caster) return parse_int_list(items);
  // Each caster's GUID is followed by the spell id, and in the current game's logs by the stack
  // count as well, which is no spell.
  std::vector<uint32_t> out;
  bool expect_id = false;
  for (std::string_view item : items) {
    if (is_unit_guid(item)) {
      expect_id = true;
    } else if (expect_id) {
      // The first item after a GUID uses up the expectation even when it is no valid id, so a
      // stack count cannot take its place. GUID,774,3,GUID,139,1 gives 774 and 139.
      if (const auto v = non_zero(item)) out.push_back(*v);
      expect_id = false;
    }
  }
  return out;
}

std::vector<std::string_view> split_group_items(std::string_view group) {
  std::vector<std::string_view> items;
  std::string_view t = trim_white_space(group);
  if (t.size() < 2) return items;
  // Whole characters are removed, not bytes, so a multi-byte one at either end is not cut in half.
  t.remove_prefix(first_char_size(t));
  if (t.empty()) return items;
  t.remove_suffix(last_char_size(t));
  long depth = 0;
  std::size_t start = 0;
  auto add = [&](std::size_t end) {
    const std::string_view item = trim_white_space(t.substr(start, end - start));
    if (!item.empty()) items.push_back(item);
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    // Both bracket kinds share one counter. "[1,(2,3),4]" has commas at depth 0 only around
    // "(2,3)", so it gives "1", "(2,3)" and "4".
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 0) {
      add(i);
      start = i + 1;
    }
  }
  // No comma follows the last item, so it is added here.
  add(t.size());
  return items;
}

std::vector<uint32_t> parse_int_list(const std::vector<std::string_view>& items) {
  std::vector<uint32_t> out;
  out.reserve(items.size());
  for (std::string_view item : items)
    if (const auto v = non_zero(item)) out.push_back(*v);
  return out;
}

CombatantInfo read_combatant_info(const EventFields& f) {
  CombatantInfo info;
  std::size_t first = 0;
  while (first < f.size() && !opens_group(f.get(first))) ++first;
  if (first == f.size()) return info;
  if (first > 0) info.spec_id = non_zero(f.get(first - 1));
  info.talents = cut_code_points(f.get(first), kMaxTalentChars);

  std::size_t i = first + 1;
  bool gear_found = false;
  for (; i < f.size(); ++i) {
    const std::string_view field = f.get(i);
    if (field.empty() || field[0] != '[') continue;
    const auto items = split_group_items(field);
    // An empty square group counts as gear with nothing worn, so the buff search starts right
    // after it.
    if (items.empty()) {
      gear_found = true;
      break;
    }
    // Both the item count and the shape of each item must fit, otherwise another list could be
    // taken for gear.
    if (items.size() < 12 || items.size() > 20) continue;
    bool all = true;
    for (std::string_view item : items)
      if (!looks_like_gear_item(item)) {
        all = false;
        break;
      }
    if (!all) continue;
    info.gear = read_gear(items);
    gear_found = true;
    break;
  }
  if (!gear_found) return info;
  // Steps past the gear field first, or it would be examined again as the buff list.
  for (++i; i < f.size(); ++i) {
    const std::string_view field = f.get(i);
    if (field.empty() || field[0] != '[') continue;
    const auto items = split_group_items(field);
    bool nested = false;
    // Only the first square group after the gear is considered; one with nested groups is not a
    // buff list and leaves the buffs empty.
    for (std::string_view item : items) nested |= item[0] == '(';
    if (!nested) info.buffs = read_buff_ids(items);
    break;
  }
  return info;
}

}  // namespace kv
