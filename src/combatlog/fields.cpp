#include "combatlog/fields.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "combatlog/bytes16.hpp"
#include "combatlog/numbers.hpp"

namespace kv {

namespace {

using combatlog::as_bytes;
using combatlog::Bytes16;
using combatlog::load16;

bool is_ascii_white(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The bytes the splitter must look at (commas, brackets, double quotes), in order. Found 64 at a
// time, as a bit mask, so that the bytes between are never looked at one by one; the commas
// have a mask of their own, so a field that ends at the next mark, a comma, needs no look at
// the byte.
class Marks {
 public:
  Marks(const unsigned char* s, std::size_t n) : s_(s), n_(n) { load(0); }
  // The next marked index, or n at the end.
  std::size_t next() {
    while (bits_ == 0) {
      base_ += 64;
      if (base_ >= n_) return n_;
      load(base_);
    }
    const std::size_t i = base_ + static_cast<std::size_t>(__builtin_ctzll(bits_));
    bits_ &= bits_ - 1;
    return i;
  }
  // The next marked index when it is a comma within the current 64 bytes, taken as next() would;
  // else n, and nothing is taken.
  std::size_t next_if_comma() {
    const uint64_t lowest = bits_ & (0 - bits_);
    if ((lowest & commas_) == 0) return n_;
    bits_ ^= lowest;
    return base_ + static_cast<std::size_t>(__builtin_ctzll(lowest));
  }

 private:
  // Marks and commas of 16 bytes at p, less the first `drop` of them, placed at bit `at`.
  void add16(const unsigned char* p, std::size_t at, unsigned drop) {
    const Bytes16 b = load16(p);
    const Bytes16 comma = as_bytes(b == ',');
    const Bytes16 mark = comma | as_bytes((b == '"') | ((b | 1) == ')') | (b == '[') | (b == ']'));
    bits_ |= uint64_t{combatlog::bits_of(mark) >> drop} << at;
    commas_ |= uint64_t{combatlog::bits_of(comma) >> drop} << at;
  }
  void load(std::size_t base) {
    bits_ = commas_ = 0;
    const unsigned char* p = s_ + base;
    const std::size_t len = n_ - base;
    if (len >= 64) {
      add16(p, 0, 0);
      add16(p + 16, 16, 0);
      add16(p + 32, 32, 0);
      add16(p + 48, 48, 0);
      return;
    }
    std::size_t k = 0;
    for (; k + 16 <= len; k += 16) add16(p + k, k, 0);
    const std::size_t r = len - k;
    if (r == 0) return;
    if (n_ >= 16) {
      add16(s_ + n_ - 16, k, static_cast<unsigned>(16 - r));  // the last 16 bytes
      return;
    }
    for (std::size_t j = k; j < len; ++j) {
      const unsigned char c = p[j];
      if (c == ',' || c == '"' || c == '(' || c == ')' || c == '[' || c == ']') bits_ |= uint64_t{1} << j;
      if (c == ',') commas_ |= uint64_t{1} << j;
    }
  }

  const unsigned char* s_;
  std::size_t n_;
  std::size_t base_ = 0;
  uint64_t bits_ = 0;
  uint64_t commas_ = 0;
};

}  // namespace

std::string_view trim_white_space_unicode(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  std::size_t a = 0, b = text.size();
  while (a < b) {
    if (p[a] < 0x80) {
      if (!is_ascii_white(p[a])) break;
      ++a;
      continue;
    }
    int32_t i = 0;
    const auto len = static_cast<int32_t>(std::min<std::size_t>(4, b - a));
    UChar32 c;
    U8_NEXT(p + a, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    a += static_cast<std::size_t>(i);
  }
  while (b > a) {
    if (p[b - 1] < 0x80) {
      if (!is_ascii_white(p[b - 1])) break;
      --b;
      continue;
    }
    const std::size_t start = b - std::min<std::size_t>(4, b - a);
    auto i = static_cast<int32_t>(b - start);
    UChar32 c;
    U8_PREV(p + start, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    b = start + static_cast<std::size_t>(i);
  }
  return text.substr(a, b - a);
}

std::optional<uint32_t> read_field_u32(std::string_view text) { return combatlog::parse_u32(trim_white_space(text)); }

std::optional<int64_t> read_field_i64(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (auto v = combatlog::parse_i64(t)) return v;
  if (auto f = combatlog::parse_f64(t)) return combatlog::saturating_i64(*f);
  return std::nullopt;
}

uint32_t read_field_flags(std::string_view text) {
  // The form the game writes, "0x" and up to eight digits, is read on the spot.
  if (text.size() >= 3 && text.size() <= 10 && text[0] == '0' && (text[1] | 0x20) == 'x') {
    uint32_t v = 0;
    std::size_t i = 2;
    for (; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      unsigned d = c - '0';
      if (d > 9) {
        d = static_cast<unsigned>((c | 0x20) - 'a');
        if (d > 5) break;
        d += 10;
      }
      v = v * 16 + d;
    }
    if (i == text.size()) return v;
  }
  std::string_view t = trim_white_space(text);
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
  return combatlog::parse_hex_u32(t).value_or(0);
}

std::optional<std::string> EventFields::opt_string(std::size_t i) const {
  const std::string_view f = get(i);
  if (f.empty() || f == "nil") return std::nullopt;
  return std::string(f);
}

void split_fields(std::string_view rest, std::vector<FieldSpan>& out) {
  out.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(rest.data());
  const std::size_t n = rest.size();
  if (n == 0) return;
  Marks marks(s, n);
  std::size_t pos = 0;
  for (;;) {
    std::size_t i;
    // The common run of numbers, flags and GUIDs: plain fields ended by the next mark, a comma.
    while ((i = marks.next_if_comma()) != n) {
      out.push_back({pos, i});
      pos = i + 1;
      if (pos == n) {
        out.push_back({n, n});
        return;
      }
    }
    if (s[pos] == '"') {
      marks.next();  // the opening quote itself
      do i = marks.next();
      while (i < n && s[i] != '"');
      out.push_back({pos + 1, i});
      if (i == n) return;
      do i = marks.next();
      while (i < n && s[i] != ',');
    } else {
      long depth = 0;
      for (;;) {
        i = marks.next();
        if (i == n) break;
        const unsigned char c = s[i];
        if (c == ',') {
          if (depth <= 0) break;
        } else if (c == '(' || c == '[') {
          ++depth;
        } else if (c == ')' || c == ']') {
          --depth;
        } else {
          do i = marks.next();
          while (i < n && s[i] != '"');
          if (i == n) break;
        }
      }
      out.push_back({pos, i});
    }
    if (i == n) return;
    pos = i + 1;
    if (pos == n) {
      out.push_back({n, n});
      return;
    }
  }
}

bool is_unit_guid(std::string_view t) {
  if (t.empty()) return false;
  switch (t[0]) {
    case '0':
      return t == "0000000000000000";
    case 'P':
      return t.starts_with("Player-") || t.starts_with("Pet-");
    case 'C':
      return t.starts_with("Creature-");
    case 'V':
      return t.starts_with("Vehicle-") || t.starts_with("Vignette-");
    case 'G':
      return t.starts_with("GameObject-");
    default:
      return false;
  }
}

}  // namespace kv
