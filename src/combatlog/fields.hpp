#pragma once
// The fields of one combat-log event line: ranges into the line, never copies, and the readers
// every event handler uses on them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "combatlog/numbers.hpp"

namespace kv {

// Byte range of one field inside the event text.
struct FieldSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const FieldSpan&) const = default;
};

// Removes Unicode White_Space at both ends, without copying.
std::string_view trim_white_space_unicode(std::string_view text);
// The same, without the call for the usual field, which starts and ends with a printable ASCII
// byte and so has nothing to trim.
inline std::string_view trim_white_space(std::string_view text) {
  const auto plain = [](char c) { return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80; };
  if (!text.empty() && plain(text.front()) && plain(text.back())) return text;
  return trim_white_space_unicode(text);
}

// The readers below take the game's usual forms inline (a line holds a dozen such numbers) and
// leave the rest to these.
namespace field_detail {

std::optional<uint32_t> read_u32_in_full(std::string_view text);
std::optional<int64_t> read_i64_in_full(std::string_view text);
uint32_t read_flags_in_full(std::string_view text);

}  // namespace field_detail

// The readers below, on a bare text; also used for the numbers inside bracketed groups.
// Trimmed; an optional "+", then digits; at most 4294967295.
inline std::optional<uint32_t> read_field_u32(std::string_view text) {
  if (const auto v = combatlog::plain_digits<9>(text)) return static_cast<uint32_t>(*v);
  return field_detail::read_u32_in_full(text);
}
// Trimmed; a signed 64-bit integer, else a decimal number truncated toward zero and clamped
// (not-a-number gives 0), else absent.
inline std::optional<int64_t> read_field_i64(std::string_view text) {
  // Eighteen digits, with or without a minus, are always in range.
  if (!text.empty() && text[0] == '-') {
    if (const auto v = combatlog::plain_digits<18>(text.substr(1))) return -static_cast<int64_t>(*v);
  } else if (const auto v = combatlog::plain_digits<18>(text)) {
    return static_cast<int64_t>(*v);
  }
  return field_detail::read_i64_in_full(text);
}
// Trimmed; hexadecimal with an optional "0x"/"0X" prefix; 0 when unreadable or above 32 bits.
inline uint32_t read_field_flags(std::string_view text) {
  // The form the game writes, "0x" and up to eight digits, is read on the spot.
  if (text.size() >= 3 && text[0] == '0' && (text[1] | 0x20) == 'x')
    if (const auto v = combatlog::plain_hex_digits(text.substr(2))) return *v;
  return field_detail::read_flags_in_full(text);
}

// The fields after the event name. `spans` borrows the parser's scratch list: an EventFields is
// valid only during the handler call it is given to.
struct EventFields {
  std::string_view text;
  std::span<const FieldSpan> spans;

  std::size_t size() const { return spans.size(); }
  // The field as split, untrimmed; "" past the end.
  std::string_view get(std::size_t i) const {
    return i < spans.size() ? text.substr(spans[i].start, spans[i].end - spans[i].start) : std::string_view();
  }
  std::optional<uint32_t> int_(std::size_t i) const { return read_field_u32(get(i)); }
  std::optional<int64_t> integer(std::size_t i) const { return read_field_i64(get(i)); }
  uint32_t flags(std::size_t i) const { return read_field_flags(get(i)); }
  // Untrimmed; absent when empty or exactly "nil".
  std::optional<std::string> opt_string(std::size_t i) const;
};

// Splits the text after the event name's comma into fields: quoted fields lose their quotes
// (text after the closing quote up to the next comma is dropped); a comma inside brackets or
// double quotes does not end a plain field. Replaces the contents of `out`, keeping its room.
void split_fields(std::string_view rest, std::vector<FieldSpan>& out);

// The empty unit "0000000000000000", or a GUID of a unit kind the log writes.
bool is_unit_guid(std::string_view text);

}  // namespace kv
