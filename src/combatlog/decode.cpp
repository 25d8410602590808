/*
 * Turns an event name and its split fields into a DecodedEvent in two stages. The name alone gives
 * the kind and the number of prefix fields, by prefix and suffix tables or a table of whole names;
 * decode_event then uses that class to find the spell, the optional unit block and the start of
 * the suffix. EventNameClasses remembers classes between lines and is the only state kept here,
 * while the decoding itself depends on its arguments alone. The two helpers at the end read an NPC
 * id from a GUID and choose a label for damage.
 */
#include "combatlog/decode.hpp"

#include <array>
#include <cstring>

#include "combatlog/numbers.hpp"

namespace kv {

namespace {

struct Named {
  std::string_view name;
  EventKind kind;
};

// What follows a known prefix.
constexpr std::array<Named, 35> kSuffixes = {{
    {"DAMAGE", EventKind::Damage},
    {"MISSED", EventKind::Missed},
    {"HEAL", EventKind::Heal},
    {"ABSORBED", EventKind::Absorbed},
    {"CAST_START", EventKind::CastStart},
    {"CAST_SUCCESS", EventKind::CastSuccess},
    {"INTERRUPT", EventKind::Interrupt},
    {"DISPEL", EventKind::Dispel},
    {"STOLEN", EventKind::Dispel},
    {"AURA_APPLIED", EventKind::AuraApplied},
    {"AURA_REFRESH", EventKind::AuraApplied},
    {"AURA_REMOVED", EventKind::AuraRemoved},
    {"SUMMON", EventKind::Summon},
    {"CREATE", EventKind::Ignored},
    {"DAMAGE_LANDED", EventKind::Ignored},
    {"HEAL_SUPPORT", EventKind::Ignored},
    {"DAMAGE_SUPPORT", EventKind::Ignored},
    {"INSTAKILL", EventKind::Ignored},
    {"CAST_FAILED", EventKind::Ignored},
    {"ENERGIZE", EventKind::Ignored},
    {"DRAIN", EventKind::Ignored},
    {"LEECH", EventKind::Ignored},
    {"AURA_APPLIED_DOSE", EventKind::Ignored},
    {"AURA_REMOVED_DOSE", EventKind::Ignored},
    {"AURA_BROKEN", EventKind::Ignored},
    {"AURA_BROKEN_SPELL", EventKind::Ignored},
    {"DISPEL_FAILED", EventKind::Ignored},
    {"EXTRA_ATTACKS", EventKind::Ignored},
    {"RESURRECT", EventKind::Ignored},
    {"DURABILITY_DAMAGE", EventKind::Ignored},
    {"DURABILITY_DAMAGE_ALL", EventKind::Ignored},
    {"HEAL_ABSORBED", EventKind::Ignored},
    {"EMPOWER_START", EventKind::Ignored},
    {"EMPOWER_END", EventKind::Ignored},
    {"EMPOWER_INTERRUPT", EventKind::Ignored},
}};

// Names without one of the prefixes.
constexpr std::array<Named, 17> kWholeNames = {{
    {"UNIT_DIED", EventKind::Death},
    {"UNIT_DESTROYED", EventKind::Death},
    {"UNIT_DISSIPATES", EventKind::Death},
    {"DAMAGE_SHIELD", EventKind::Damage},
    {"DAMAGE_SPLIT", EventKind::Damage},
    {"DAMAGE_SHIELD_MISSED", EventKind::Missed},
    {"EMOTE", EventKind::Ignored},
    {"PARTY_KILL", EventKind::Ignored},
    {"MAP_CHANGE", EventKind::Ignored},
    {"ENCHANT_APPLIED", EventKind::Ignored},
    {"ENCHANT_REMOVED", EventKind::Ignored},
    {"ARENA_MATCH_START", EventKind::Ignored},
    {"ARENA_MATCH_END", EventKind::Ignored},
    {"CHALLENGE_MODE_START", EventKind::Ignored},
    {"CHALLENGE_MODE_END", EventKind::Ignored},
    {"WORLD_MARKER_PLACED", EventKind::Ignored},
    {"WORLD_MARKER_REMOVED", EventKind::Ignored},
}};

// Compares whole names, so "DAMAGE" does not match "DAMAGE_LANDED". A name not in the table is
// Unrecognised.
template <std::size_t N>
EventKind look_up(const std::array<Named, N>& table, std::string_view name) {
  for (const Named& n : table)
    if (n.name.size() == name.size() && std::memcmp(n.name.data(), name.data(), name.size()) == 0) return n.kind;
  return EventKind::Unrecognised;
}

// An event name's beginning and what it implies: how many fields stand between the eight base
// fields and the rest, and whether they hold a spell.
struct Prefix {
  std::string_view text;
  uint8_t prefix_fields;
  bool spell_fields;
};

// In this order: the first that matches decides.
constexpr std::array<Prefix, 6> kPrefixes = {{
    {"SWING_", 0, false},
    {"SPELL_PERIODIC_", 3, true},
    {"SPELL_BUILDING_", 3, true},
    {"SPELL_", 3, true},
    {"RANGE_", 3, true},
    {"ENVIRONMENTAL_", 1, false},
}};

bool has_point(std::string_view text) { return text.find('.') != std::string_view::npos; }

// A field as an optional text: absent when empty or "nil".
std::optional<std::string_view> opt_view(const EventFields& f, std::size_t i) {
  const std::string_view t = f.get(i);
  if (t.empty() || t == "nil") return std::nullopt;
  return t;
}

// Only for these kinds is a unit block looked for; in other events a GUID at that position is left
// alone.
bool carries_unit_block(EventKind kind) {
  return kind == EventKind::Damage || kind == EventKind::Heal || kind == EventKind::CastSuccess;
}

}  // namespace

EventClass classify_event_name(std::string_view name) {
  // Its layout differs from the other absorb-type events; the accounting reads it on its own.
  if (name == "SPELL_ABSORBED") return {EventKind::Absorbed, 0, false};
  // SPELL_PERIODIC_DAMAGE must meet "SPELL_PERIODIC_" before "SPELL_", which would leave
  // "PERIODIC_DAMAGE", a suffix the table does not have. Once a prefix matches, an unknown suffix
  // ends as Unrecognised without a look at the whole names.
  for (const Prefix& p : kPrefixes)
    if (name.starts_with(p.text)) return {look_up(kSuffixes, name.substr(p.text.size())), p.prefix_fields, p.spell_fields};
  const EventKind kind = look_up(kWholeNames, name);
  // DAMAGE_SHIELD, DAMAGE_SPLIT and DAMAGE_SHIELD_MISSED carry the three spell fields although
  // they have no listed prefix; UNIT_DIED and the other whole names get 0.
  const bool spell = name.starts_with("DAMAGE_") && kind != EventKind::Unrecognised;
  return {kind, static_cast<uint8_t>(spell ? 3 : 0), spell};
}

EventClass EventNameClasses::classify(std::string_view name) {
  const std::size_t n = name.size();
  // A shorter name would make the eight-byte reads run past its end, and a longer one would have
  // bytes that no word covers.
  if (n < 8 || n > 24) return classify_event_name(name);
  // The first and last eight bytes, and for more than 16 the eight after the first: every byte.
  const auto word = [&](std::size_t at) {
    uint64_t w;
    std::memcpy(&w, name.data() + at, 8);
    return w;
  };
  // The words may overlap: a 20-byte name is read at 0, 8 and 12, a 12-byte one at 0 and 4.
  const uint64_t first = word(0), middle = n > 16 ? word(8) : 0, last = word(n - 8);
  const uint64_t h = (first * 0x9E3779B97F4A7C15ull) ^ (last * 0xC2B2AE3D27D4EB4Full) ^ (middle * 0x165667B19E3779F9ull) ^ n;
  // The slot comes from the upper half of the hash, where the multiplications have mixed in the
  // lower bits of the words.
  Slot& slot = slots_[(h >> 40) % kSlots];
  // The words and the size together identify the name exactly, so a hash collision cannot return
  // another name's class. The size is needed because overlapping words can agree for different
  // lengths, as for eight and nine equal letters.
  if (slot.size == n && slot.first == first && slot.last == last && slot.middle == middle) return slot.cls;
  // A colliding name replaces the old entry, which costs only a new classification when the old
  // name returns.
  slot = Slot{first, middle, last, n, classify_event_name(name)};
  return slot.cls;
}

uint32_t unit_block_length(const EventFields& f, std::size_t at) {
  if (!is_unit_guid(f.get(at))) return 0;
  const std::size_t n = f.size();
  // The field count is tested first, then the three decimals. For a block at field 11 these are
  // fields 25, 26 and 28, and the line needs at least 30 fields.
  if (n >= at + 19 && has_point(f.get(at + 14)) && has_point(f.get(at + 15)) && has_point(f.get(at + 17))) return 19;
  if (n >= at + 17) return 17;
  return 0;
}

DecodedEvent decode_event(std::string_view name, const EventFields& f, int64_t local_ms, int64_t utc_ms) {
  return decode_event(name, classify_event_name(name), f, local_ms, utc_ms);
}

DecodedEvent decode_event(std::string_view name, const EventClass& cls, const EventFields& f, int64_t local_ms,
                          int64_t utc_ms) {
  DecodedEvent ev;
  ev.kind = cls.kind;
  ev.event_name = name;
  ev.prefix_fields = cls.prefix_fields;
  ev.source_guid = f.get(0);
  ev.source_name = f.get(1);
  ev.source_flags = f.flags(2);
  ev.dest_guid = f.get(4);
  ev.dest_name = f.get(5);
  ev.dest_flags = f.flags(6);
  ev.local_ms = local_ms;
  ev.utc_ms = utc_ms;
  // SPELL_DAMAGE puts this at 11, so a 19-value block moves the suffix to 30; for SWING_DAMAGE it
  // is 8, and the suffix moves to 27. Without a block the suffix starts right here.
  std::size_t block_at = 8 + cls.prefix_fields;
  ev.suffix_start = static_cast<uint32_t>(block_at);
  if (cls.kind == EventKind::Ignored || cls.kind == EventKind::Unrecognised) return ev;

  const bool environmental = !cls.spell_fields && name.starts_with("ENVIRONMENTAL");
  uint32_t block = 0;
  if (cls.spell_fields) {
    ev.spell_id = f.int_(8);
    ev.spell_name = opt_view(f, 9);
  } else if (environmental) {
    // With a unit block the game writes it before the environment type, right after the base
    // fields; the block's unit is the one that took the damage.
    if (carries_unit_block(cls.kind) && (block = unit_block_length(f, 8)) != 0 && f.size() > 8 + block) {
      // With a 19-value block at 8, the environment type is field 27 and the suffix starts at 28.
      block_at = 8;
      ev.spell_name = opt_view(f, 8 + block);
      ev.suffix_start = 8 + block + 1;
    } else {
      // A block found with no field after it is dropped here, so that the common step below looks
      // again behind the environment type.
      block = 0;
      ev.spell_name = opt_view(f, 8);
    }
  }
  if (carries_unit_block(cls.kind)) {
    // A block already found for an environmental event is kept, since its suffix start also counts
    // the type field.
    if (block == 0 && (block = unit_block_length(f, block_at)) != 0) ev.suffix_start = static_cast<uint32_t>(block_at + block);
    if (block != 0) {
      const std::string_view owner = f.get(block_at + 1);
      // The block may describe the target instead of the source, so its owner is used only when
      // the block's GUID is the source's. Otherwise the target's owner would be credited with the
      // source's action.
      if (!owner.empty() && owner != kNilGuid && f.get(block_at) == ev.source_guid) ev.owner_hint = owner;
    }
  }
  return ev;
}

std::optional<uint32_t> npc_id_from_guid(std::string_view guid) {
  if (!guid.starts_with("Creature-") && !guid.starts_with("Vehicle-")) return std::nullopt;
  std::size_t start = 0;
  // Passing five dashes leaves start at the sixth part: "Creature-0-11-22-33-456-0A" gives 456.
  // With fewer dashes there is no id.
  for (int part = 0; part < 5; ++part) {
    const std::size_t dash = guid.find('-', start);
    if (dash == std::string_view::npos) return std::nullopt;
    start = dash + 1;
  }
  // The sixth part may also be the last; then no dash follows and the rest of the text is parsed.
  const std::size_t end = guid.find('-', start);
  return combatlog::parse_u32(guid.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string ability_label(const std::optional<std::string_view>& spell_name, std::string_view event_name) {
  // The spell name comes first, and for environmental damage it holds the environment type, which
  // thus becomes the label.
  if (spell_name) return std::string(*spell_name);
  if (event_name.size() > 4 && event_name.starts_with("SWING")) return "Melee";
  return std::string(event_name);
}

}  // namespace kv
