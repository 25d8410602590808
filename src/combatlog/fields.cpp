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
using combatlog::bits_of;
using combatlog::Bytes16;
using combatlog::load16;

bool is_ascii_white(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The bytes the splitter must look at in a 64-byte window of the text, one bit per byte (bit j
// for byte base + j): the commas, and the specials: double quotes and brackets, with the few
// bytes between them that one compare cannot leave out (# $ % & ' and the backslash), which the
// splitter passes over when it meets them. Found 16 bytes at a time, so that the bytes between
// marks are never looked at one by one.
struct Window {
  uint64_t commas = 0;
  uint64_t specials = 0;
};

// The specials of 16 bytes as a byte mask: each range of them, from '"' to ')' and from '[' to
// ']', is moved to the bottom of the signed bytes, so that one compare finds it.
inline Bytes16 specials16(Bytes16 b) {
  using Signed16 = signed char __attribute__((vector_size(16)));
  const auto quote_to_paren = reinterpret_cast<Signed16>(b + static_cast<unsigned char>(0x80 - '"'));
  const auto brackets = reinterpret_cast<Signed16>(b + static_cast<unsigned char>(0x80 - '['));
  return as_bytes((quote_to_paren < -128 + (')' - '"' + 1)) | (brackets < -128 + (']' - '[' + 1)));
}

inline uint64_t bits64(Bytes16 b0, Bytes16 b1, Bytes16 b2, Bytes16 b3) {
  return uint64_t{bits_of(b0)} | uint64_t{bits_of(b1)} << 16 | uint64_t{bits_of(b2)} << 32 |
         uint64_t{bits_of(b3)} << 48;
}

inline Window scan64(const unsigned char* p) {
  const Bytes16 b0 = load16(p), b1 = load16(p + 16), b2 = load16(p + 32), b3 = load16(p + 48);
  return {bits64(as_bytes(b0 == ','), as_bytes(b1 == ','), as_bytes(b2 == ','), as_bytes(b3 == ',')),
          bits64(specials16(b0), specials16(b1), specials16(b2), specials16(b3))};
}

// A text shorter than one window.
Window scan_short(const unsigned char* s, std::size_t n) {
  Window w;
  const auto add16 = [&](const unsigned char* p, std::size_t at, unsigned drop) {
    const Bytes16 b = load16(p);
    w.commas |= uint64_t{bits_of(as_bytes(b == ',')) >> drop} << at;
    w.specials |= uint64_t{bits_of(specials16(b)) >> drop} << at;
  };
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) add16(s + k, k, 0);
  if (k == n) return w;
  if (n >= 16) {
    add16(s + n - 16, k, static_cast<unsigned>(16 - (n - k)));  // the last 16 bytes
    return w;
  }
  for (std::size_t j = 0; j < n; ++j) {
    const unsigned char c = s[j];
    if (c == ',') w.commas |= uint64_t{1} << j;
    if ((c >= '"' && c <= ')') || (c >= '[' && c <= ']')) w.specials |= uint64_t{1} << j;
  }
  return w;
}

// The window of the n-byte text s from base, which is below n and a multiple of 64.
[[gnu::always_inline]] inline Window window_at(const unsigned char* s, std::size_t n, std::size_t base) {
  const std::size_t len = n - base;
  if (len >= 64) return scan64(s + base);
  if (n < 64) [[unlikely]]
    return scan_short(s, n);
  // The last 64 bytes of the text, less those before base.
  Window w = scan64(s + n - 64);
  const auto drop = static_cast<unsigned>(64 - len);
  w.commas >>= drop;
  w.specials >>= drop;
  return w;
}

inline unsigned lowest_bit(uint64_t m) { return static_cast<unsigned>(__builtin_ctzll(m)); }

// A span made in the splitter's room, which holds no span yet.
inline void put_span(FieldSpan* at, std::size_t start, std::size_t end) {
  ::new (static_cast<void*>(at)) FieldSpan{start, end};
}

// The marks of the window from base not yet passed. The splitter keeps it in registers: only a
// copy of it is ever handed out.
struct Marks {
  const unsigned char* s;
  std::size_t n;
  std::size_t base;
  uint64_t commas;
  uint64_t specials;

  Marks(const unsigned char* text, std::size_t size) : s(text), n(size), base(0) { take(window_at(text, size, 0)); }

  void take(Window w) {
    commas = w.commas;
    specials = w.specials;
  }
  // To the next window; false at the end of the text.
  [[gnu::always_inline]] bool advance() {
    base += 64;
    if (base >= n) return false;
    take(window_at(s, n, base));
    return true;
  }
  // The same, out of line, for the rare ways.
  [[gnu::noinline]] bool advance_cold() { return advance(); }
  // Passes the marks up to and including bit b of the window.
  void pass_through(unsigned b) {
    const uint64_t keep = ~uint64_t{1} << b;
    commas &= keep;
    specials &= keep;
  }
  // Passes the marks up to and including the next double quote: its index, or n when there is none.
  std::size_t pass_quote() {
    for (;;) {
      while (specials == 0)
        if (!advance_cold()) return n;
      const unsigned b = lowest_bit(specials);
      specials &= specials - 1;
      if (s[base + b] == '"') {
        commas &= ~uint64_t{1} << b;
        return base + b;
      }
    }
  }
};

// The field at pos, the one that holds a special before its comma or runs past its window, mark
// by mark, into *span. Gives the start of the next field, or n + 1 when the text ends.
[[gnu::noinline]] std::size_t split_rare_field(Marks& m, std::size_t pos, FieldSpan* span) {
  const std::size_t n = m.n;
  std::size_t i;
  if (m.s[pos] == '"') {
    m.specials &= m.specials - 1;  // the opening quote, at pos
    const std::size_t close = m.pass_quote();
    put_span(span, pos + 1, close);
    if (close == n) return n + 1;
    // What follows the closing quote up to the comma is dropped.
    while (m.commas == 0)
      if (!m.advance_cold()) return n + 1;
    i = m.base + lowest_bit(m.commas);
  } else {
    long depth = 0;
    for (;;) {
      while ((m.commas | m.specials) == 0)
        if (!m.advance_cold()) {
          put_span(span, pos, n);
          return n + 1;
        }
      const unsigned b = lowest_bit(m.commas | m.specials);
      i = m.base + b;
      m.pass_through(b);
      const unsigned char c = m.s[i];
      if (c == ',') {
        if (depth <= 0) break;
      } else if (c == '(' || c == '[') {
        ++depth;
      } else if (c == ')' || c == ']') {
        --depth;
      } else if (c == '"' && m.pass_quote() == n) {
        put_span(span, pos, n);
        return n + 1;
      }
    }
    put_span(span, pos, i);
  }
  m.pass_through(static_cast<unsigned>(i - m.base));  // the comma that ends the field
  return i + 1;
}

// The fields are gathered in a room on the stack, where the usual one costs two stores, and
// handed to the caller's list a roomful at a time: the first roomful replaces what the list
// held, copied over the spans it already has in one move.
constexpr std::size_t kRoom = 128;

[[gnu::noinline]] void hand_over(std::vector<FieldSpan>& out, const FieldSpan* first, const FieldSpan* last,
                                 bool more) {
  if (more) {
    out.insert(out.end(), first, last);
    return;
  }
  // Grown as pushing would grow it, not to the exact count, so that longer and longer lines do
  // not each cost a new list.
  const auto count = static_cast<std::size_t>(last - first);
  if (count > out.capacity()) {
    const std::size_t room = std::max(count, 2 * out.capacity());
    out.clear();  // nothing old to move
    out.reserve(room);
  }
  out.assign(first, last);
}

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

namespace field_detail {

std::optional<uint32_t> read_u32_in_full(std::string_view text) { return combatlog::parse_u32(trim_white_space(text)); }

std::optional<int64_t> read_i64_in_full(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (auto v = combatlog::parse_i64(t)) return v;
  if (auto f = combatlog::parse_f64(t)) return combatlog::saturating_i64(*f);
  return std::nullopt;
}

uint32_t read_flags_in_full(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
  return combatlog::parse_hex_u32(t).value_or(0);
}

}  // namespace field_detail

std::optional<std::string> EventFields::opt_string(std::size_t i) const {
  const std::string_view f = get(i);
  if (f.empty() || f == "nil") return std::nullopt;
  return std::string(f);
}

void split_fields(std::string_view rest, std::vector<FieldSpan>& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(rest.data());
  const std::size_t n = rest.size();
  if (n == 0) {
    out.clear();
    return;
  }
  alignas(FieldSpan) unsigned char room[kRoom * sizeof(FieldSpan)];
  auto* const first = reinterpret_cast<FieldSpan*>(room);
  FieldSpan* e = first;
  bool more = false;  // whether out already holds this text's first fields
  const auto put = [&e](std::size_t start, std::size_t end) { put_span(e++, start, end); };
  // No mark of the window lies before pos.
  Marks m(s, n);
  std::size_t pos = 0;
  for (;;) {
    // Room for a window of plain fields and one more.
    if (e > first + (kRoom - 65)) [[unlikely]] {
      hand_over(out, first, e, more);
      more = true;
      e = first;
    }
    // The common run of numbers, flags and GUIDs: every comma before the first special ends a
    // plain field.
    uint64_t plain = m.commas & ((m.specials & (0 - m.specials)) - 1);
    m.commas ^= plain;
    for (; plain != 0; plain &= plain - 1) {
      const std::size_t i = m.base + lowest_bit(plain);
      put(pos, i);
      pos = i + 1;
    }
    if ((m.commas | m.specials) == 0) {  // the field at pos runs on past this window
      if (!m.advance()) {
        put(pos, n);  // also the empty last field after a trailing comma
        break;
      }
      continue;
    }
    // The field at pos holds a special before its comma, or has no comma in the window. The
    // usual one is a quoted name with its comma in the same window.
    if (s[pos] == '"') {
      // The closing quote: the first double quote among the specials after the opening one.
      uint64_t after = m.specials & (m.specials - 1);
      while (after != 0 && s[m.base + lowest_bit(after)] != '"') after &= after - 1;
      if (after != 0) {
        const unsigned close = lowest_bit(after);
        const uint64_t commas = m.commas & (~uint64_t{1} << close);
        if (commas != 0) {
          put(pos + 1, m.base + close);
          const unsigned comma = lowest_bit(commas);
          const uint64_t keep = ~uint64_t{1} << comma;
          m.commas = commas & keep;
          m.specials = after & keep;
          pos = m.base + comma + 1;
          continue;
        }
      }
    }
    Marks rare = m;
    pos = split_rare_field(rare, pos, e++);
    if (pos > n) break;
    m = rare;
  }
  hand_over(out, first, e, more);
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
