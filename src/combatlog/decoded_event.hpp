#pragma once
// One combat event after decoding: its kind, where its field groups begin, and the base unit
// fields. Text is borrowed from the line, so a decoded event lives no longer than its line.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kv {

enum class EventKind : uint8_t {
  Damage,
  Missed,
  Heal,
  Absorbed,
  CastStart,
  CastSuccess,
  Interrupt,
  Dispel,
  AuraApplied,
  AuraRemoved,
  Summon,
  Death,
  Ignored,
  Unrecognised,
};

struct DecodedEvent {
  EventKind kind = EventKind::Unrecognised;
  std::string_view event_name;
  uint32_t prefix_fields = 0;  // 0, 1 or 3
  uint32_t suffix_start = 0;   // index of the first suffix field
  std::optional<uint32_t> spell_id;
  std::optional<std::string_view> spell_name;  // or the environment type
  std::string_view source_guid;
  std::string_view source_name;
  uint32_t source_flags = 0;
  std::string_view dest_guid;
  std::string_view dest_name;
  uint32_t dest_flags = 0;
  std::optional<std::string_view> owner_hint;  // owner GUID from the advanced block of the source
  int64_t local_ms = 0;
  int64_t utc_ms = 0;
};

}  // namespace kv
