#pragma once
// Decoding one combat event without touching any parser state: what kind of event its name
// says, where its field groups begin (prefix fields, the unit block that advanced logging
// writes, the suffix with the amounts), and the base unit fields. The parser's own steps (player
// names, pet owners, accounting) work on the result.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "combatlog/decoded_event.hpp"
#include "combatlog/fields.hpp"

namespace kv {

// Unit flag bits the decoder and the accounting look at.
inline constexpr uint32_t kUnitAffiliationMask = 0x7;  // mine, party or raid
inline constexpr uint32_t kUnitFriendlyOrAffiliated = 0x17;
inline constexpr uint32_t kUnitPlayer = 0x400;
inline constexpr uint32_t kUnitPetOrGuardian = 0x3000;
inline constexpr std::string_view kNilGuid = "0000000000000000";

// A player unit of the logging player's party or raid.
inline bool is_group_player_flags(uint32_t flags) {
  return (flags & kUnitPlayer) != 0 && (flags & kUnitAffiliationMask) != 0;
}

// What an event's name alone tells.
struct EventClass {
  EventKind kind = EventKind::Unrecognised;
  uint8_t prefix_fields = 0;  // fields between the eight base fields and the rest: 0, 1 or 3
  bool spell_fields = false;  // spell id and name at fields 8 and 9
};
EventClass classify_event_name(std::string_view name);

// classify_event_name for the names of one log: a log writes a few dozen names over and over, so
// each is classified once and then found by the words that make it up. Names of 8 to 24 bytes
// (nearly all of them) are kept; others are classified every time.
class EventNameClasses {
 public:
  EventClass classify(std::string_view name);

 private:
  static constexpr std::size_t kSlots = 128;
  struct Slot {
    uint64_t first = 0, middle = 0, last = 0;
    std::size_t size = 0;  // 0: empty
    EventClass cls;
  };
  std::array<Slot, kSlots> slots_{};
};

// The length of the unit block at field `at`: 0 when the field is no unit GUID or too few fields
// follow. The current game writes 19 values (two more after the absorb value than older clients,
// which write 17); the forms are told apart by the unit's position, which both write as decimals
// with a point: X, Y and facing sit at offsets 14, 15 and 17 of the longer block and at 12, 13
// and 15 of the shorter one, whose offset 14 is the integer map id. Any block that does not show
// the longer form is read as the shorter one.
uint32_t unit_block_length(const EventFields& fields, std::size_t at);

// Classifies the event and locates its field groups. `fields` must outlive the result, whose
// texts are views into it. Works on any field count; the caller skips events with fewer than the
// eight base fields before it gets here. Ignored and unrecognised events carry only their kind,
// prefix count, base fields and times.
DecodedEvent decode_event(std::string_view name, const EventFields& fields, int64_t local_ms, int64_t utc_ms);
// The same with the name's class already known.
DecodedEvent decode_event(std::string_view name, const EventClass& cls, const EventFields& fields, int64_t local_ms,
                          int64_t utc_ms);

// The NPC id of a creature or vehicle GUID: its sixth dash-separated part.
std::optional<uint32_t> npc_id_from_guid(std::string_view guid);

// How damage taken is labelled: the spell name, "Melee" for melee swings, else the event name.
std::string ability_label(const std::optional<std::string_view>& spell_name, std::string_view event_name);

// Who gets credit for what a unit did. `name` is a view of the event line or of the parser's
// `guid_name`; it stays valid while neither changes.
struct Credit {
  std::string_view name;
  bool via_pet = false;
  bool operator==(const Credit&) const = default;
};

}  // namespace kv
