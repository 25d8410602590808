#include "savedvars/reader.hpp"

#include <algorithm>
#include <bit>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <system_error>
#include <utility>
#include <vector>

#include "core/float_text.hpp"
#include "core/text.hpp"
#include "platform/simd.hpp"
#include "savedvars/tree_builder.hpp"

namespace kv {
namespace {

constexpr int kMaxDepth = 64;

// One table lookup per byte decides its class.
enum : unsigned char {
  kBlank = 1,
  kNameStart = 2,
  kNameRest = 4,
  kDigit = 8,
  kNumberText = 16,  // digits, '.', 'e', 'E'
  kHexDigit = 32,
};

constexpr std::array<unsigned char, 256> make_classes() {
  std::array<unsigned char, 256> t{};
  // Vertical tab (11) is deliberately not a blank.
  for (unsigned char c : {' ', '\t', '\n', '\f', '\r'}) t[c] |= kBlank;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kNameStart | kNameRest;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kNameStart | kNameRest;
  t['_'] |= kNameStart | kNameRest;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kNameRest | kDigit | kNumberText | kHexDigit;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHexDigit;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHexDigit;
  t['.'] |= kNumberText;
  t['e'] |= kNumberText;
  t['E'] |= kNumberText;
  return t;
}
constexpr std::array<unsigned char, 256> kClass = make_classes();

inline bool is(unsigned char c, unsigned char cls) { return (kClass[c] & cls) != 0; }

std::string bool_key_text(bool b) { return b ? "true" : "false"; }

// The shortest text that reads back as the same double, with any exponent spelled out in plain
// digits (1e16 gives "10000000000000000", 1.5e-7 gives "0.00000015").
std::string double_key_text(double d) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = s.find('e');
  if (e == std::string_view::npos) return std::string(s);  // nan or inf; never a finite key
  std::string out;
  std::size_t k = 0;
  if (s[0] == '-') {
    out.push_back('-');
    k = 1;
  }
  std::string digits;
  for (std::size_t i = k; i < e; ++i) {
    if (s[i] != '.') digits.push_back(s[i]);
  }
  std::size_t x = e + 1;
  const bool negative_exp = x < s.size() && s[x] == '-';
  if (x < s.size() && (s[x] == '-' || s[x] == '+')) ++x;
  int exp = 0;
  std::from_chars(s.data() + x, s.data() + s.size(), exp);
  if (negative_exp) exp = -exp;
  // Number of digits before the decimal point.
  const long point = static_cast<long>(exp) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

using Kind = SavedVarsNode::Kind;
using B = SavedVarsBuilder;

// One entry of a table that is not a plain run of indexes 1, 2, 3...
struct TableEntry {
  std::int64_t index = 0;  // the integer key when !is_text
  SavedVarsNode key;       // the text key; for an integer key, its decimal text once folded
  bool is_text = false;
  SavedVarsNode value;
};

// The entries of one table while it is read. As long as every entry carries the next index,
// values go straight into `list` (the common case: a game-written list); the first entry that
// breaks the run moves them into `entries`.
struct TableScratch {
  std::vector<SavedVarsNode> list;
  std::vector<TableEntry> entries;
  bool listing = true;

  void reset() {
    list.clear();
    entries.clear();
    listing = true;
  }
  void spill() {
    entries.reserve(list.size() + 1);
    for (std::size_t i = 0; i < list.size(); ++i) {
      entries.push_back(TableEntry{static_cast<std::int64_t>(i) + 1, {}, false, list[i]});
    }
    list.clear();
    listing = false;
  }
  void add_index(std::int64_t index, const SavedVarsNode& value) {
    if (listing) {
      if (index == static_cast<std::int64_t>(list.size()) + 1) {
        list.push_back(value);
        return;
      }
      spill();
    }
    entries.push_back(TableEntry{index, {}, false, value});
  }
  void add_text(const SavedVarsNode& key, const SavedVarsNode& value) {
    if (listing) spill();
    entries.push_back(TableEntry{0, key, true, value});
  }
};

// A sort key that orders texts (or decimal texts of integers) as their bytes would, up to
// ties that only the whole texts can settle.
struct SortKey {
  unsigned __int128 key;
  std::uint32_t entry;
};

// The first 16 bytes, big-endian, zero after the end: equal keys need the whole texts.
unsigned __int128 text_order(const unsigned char* first16) {
  std::uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, first16, 8);
  std::memcpy(&lo, first16 + 8, 8);
  return (static_cast<unsigned __int128>(__builtin_bswap64(hi)) << 64) | __builtin_bswap64(lo);
}

// The order of a non-negative integer's decimal text among other such texts, exactly: its
// digits left-aligned to 19 places, then (for "1", "10", "100", which align alike) the number of
// digits. So "1" comes before "10" and "10" before "9".
struct IntSortKey {
  std::uint64_t key;
  std::uint32_t entry;
  std::uint32_t digits;
};

std::pair<std::uint64_t, std::uint32_t> decimal_text_order(std::uint64_t m) {
  static constexpr std::uint64_t kPow10[19] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL,
                                               10000000ULL, 100000000ULL, 1000000000ULL, 10000000000ULL,
                                               100000000000ULL, 1000000000000ULL, 10000000000000ULL,
                                               100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL,
                                               100000000000000000ULL, 1000000000000000000ULL};
  // At most 19 digits below 2^63; scaled to 19 digits the value stays below 10^19 < 2^64.
  std::uint32_t digits = 1;
  while (digits < 19 && m >= kPow10[digits]) ++digits;
  return {m * kPow10[19 - digits], digits};
}

// Scratch space of the folding, kept by the reader.
struct FoldScratch {
  std::vector<std::uint32_t> order;
  std::vector<SortKey> keys;
  std::vector<IntSortKey> ints;
  std::vector<SavedVarsNode> pairs;
};

// Folds one table's entries: exactly the indexes 1..n give an array, nothing at all an empty
// object, anything else an object whose integer keys are written in decimal. Among equal keys
// the later entry wins, and a text key wins over an integer key with the same text.
SavedVarsNode table_entries_to_json(B& b, TableScratch& t, FoldScratch& f) {
  if (t.listing) return t.list.empty() ? b.object({}) : b.array(t.list);
  auto& es = t.entries;
  if (es.empty()) return b.object({});
  bool any_text = false;
  std::int64_t low = std::numeric_limits<std::int64_t>::max(), high = std::numeric_limits<std::int64_t>::min();
  for (const TableEntry& e : es) {
    if (e.is_text) {
      any_text = true;
      break;
    }
    low = std::min(low, e.index);
    high = std::max(high, e.index);
  }
  // Only keys 1..n with n at most the number of entries can make an array; sparse id-keyed
  // tables skip this sort.
  if (!any_text && low == 1 && high <= static_cast<std::int64_t>(es.size())) {
    auto& order = f.order;
    order.resize(es.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t c) {
      return es[a].index != es[c].index ? es[a].index < es[c].index : a < c;
    });
    // Keep the last entry of every run of equal indexes.
    std::size_t w = 0;
    for (std::size_t r = 0; r < order.size(); ++r) {
      if (r + 1 < order.size() && es[order[r + 1]].index == es[order[r]].index) continue;
      order[w++] = order[r];
    }
    order.resize(w);
    if (high == static_cast<std::int64_t>(w)) {
      f.pairs.clear();
      for (const std::uint32_t i : order) f.pairs.push_back(es[i].value);
      return b.array(f.pairs);
    }
  }

  f.keys.clear();
  f.ints.clear();
  f.pairs.clear();
  if (!any_text && low >= 0) {
    // Non-negative integer keys only (id-keyed tables): ordered as their decimal texts without
    // writing them first. Equal integers keep reading order, so the last of a run is the one
    // that stays.
    for (std::uint32_t i = 0; i < es.size(); ++i) {
      const auto [key, digits] = decimal_text_order(static_cast<std::uint64_t>(es[i].index));
      f.ints.push_back(IntSortKey{key, i, digits});
    }
    std::sort(f.ints.begin(), f.ints.end(), [](const IntSortKey& x, const IntSortKey& y) {
      if (x.key != y.key) return x.key < y.key;
      return x.digits != y.digits ? x.digits < y.digits : x.entry < y.entry;
    });
    for (std::size_t r = 0; r < f.ints.size(); ++r) {
      const IntSortKey& k = f.ints[r];
      if (r + 1 < f.ints.size() && f.ints[r + 1].key == k.key && f.ints[r + 1].digits == k.digits) continue;
      const TableEntry& e = es[k.entry];
      char buf[24];
      const auto c = std::to_chars(buf, buf + sizeof buf, e.index);
      f.pairs.push_back(b.text(std::string_view(buf, static_cast<std::size_t>(c.ptr - buf))));
      f.pairs.push_back(e.value);
    }
    return b.object(f.pairs);
  }

  for (TableEntry& e : es) {
    if (!e.is_text) {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, e.index);
      e.key = b.text(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    }
  }
  // The texts stay where they are from here on: no more appends until the object is placed.
  for (std::uint32_t i = 0; i < es.size(); ++i) f.keys.push_back(SortKey{text_order(b.first16(es[i].key)), i});
  // Sorted by key text, integer keys before text keys, then in reading order: the last of each
  // run of equal texts is the one that stays.
  const auto less = [&](const SortKey& x, const SortKey& y) {
    if (x.key != y.key) return x.key < y.key;
    const TableEntry& a = es[x.entry];
    const TableEntry& c = es[y.entry];
    const int cmp = b.text_of(a.key).compare(b.text_of(c.key));
    if (cmp != 0) return cmp < 0;
    if (a.is_text != c.is_text) return c.is_text;
    return x.entry < y.entry;
  };
  std::sort(f.keys.begin(), f.keys.end(), less);
  const std::size_t run = b.open_run(2 * f.keys.size());
  for (std::size_t r = 0; r < f.keys.size(); ++r) {
    const TableEntry& e = es[f.keys[r].entry];
    if (r + 1 < f.keys.size() && f.keys[r + 1].key == f.keys[r].key &&
        b.text_of(es[f.keys[r + 1].entry].key) == b.text_of(e.key))
      continue;
    b.push(e.key);
    b.push(e.value);
  }
  return b.close_object(run);
}

class SavedVarsReader {
 public:
  SavedVarsReader(std::string_view bytes, SavedVarsTree& tree)
      : p_(bytes.data()), n_(bytes.size()), b_(tree) {
    // Game-written files need up to one node per 4 bytes (tables of short texts); the rest
    // grows as needed.
    b_.reserve(n_ / 4 + 16);
    // Frames are made as the depth is first reached; the room for all of them is taken now, so
    // a frame never moves while the tables above it are read.
    frames_.reserve(kMaxDepth + 1);
    fold_.keys.reserve(32);
    fold_.pairs.reserve(64);
  }

  bool read_file() {
    if (n_ >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) pos_ = 3;
    // The names fold as a table's text keys do: each once, its last value kept (nil included).
    TableScratch globals;
    for (;;) {
      skip_blanks_and_comments();
      if (pos_ >= n_) break;
      const std::size_t start = pos_;
      const std::string_view name = read_identifier();
      if (name.empty()) return error_at("expected a variable name", start);
      const SavedVarsNode key = b_.text(name);
      skip_blanks_and_comments();
      SavedVarsNode value;
      if (!expect_char('=') || !parse_value(value)) return false;
      globals.add_text(key, value);
      skip_blanks_and_comments();
      if (pos_ < n_ && p_[pos_] == ';') ++pos_;
    }
    b_.finish(table_entries_to_json(b_, globals, fold_));
    return true;
  }

  SavedVarsError make_error() const {
    const auto lf = std::count(p_, p_ + error_pos_, '\n');
    return SavedVarsError{error_, static_cast<std::int64_t>(lf) + 1};
  }

 private:
  unsigned char at(std::size_t i) const { return static_cast<unsigned char>(p_[i]); }

  // Records the first error; the line is counted only when the error is reported.
  bool error_at(std::string message, std::size_t pos) {
    error_ = std::move(message);
    error_pos_ = pos;
    return false;
  }

  // Called between every two tokens: most calls find a token at once.
  [[gnu::always_inline]] void skip_blanks_and_comments() {
    if (pos_ < n_ && !is(at(pos_), kBlank) && p_[pos_] != '-') return;
    // The one space on each side of a game-written "=".
    if (pos_ + 1 < n_ && p_[pos_] == ' ' && !is(at(pos_ + 1), kBlank) && p_[pos_ + 1] != '-') {
      ++pos_;
      return;
    }
    skip_blanks_and_comments_slow();
  }

  // The first byte at or after `i` that is no blank; indentation runs of tabs are taken 16
  // bytes at a time.
  std::size_t skip_blank_run(std::size_t i) const {
    for (; i + 16 <= n_; i += 16) {
      platform::Bytes16 v;
      std::memcpy(&v, p_ + i, 16);
      const platform::Bytes16 after_tab = v - 9;  // tab, line feed, (vertical tab,) form feed, return: 0..4
      const auto blank = (v == ' ') | ((after_tab < 5) & (v != 11));
      const std::uint32_t other = platform::top_bits16(reinterpret_cast<platform::Bytes16>(blank)) ^ 0xFFFFu;
      if (other != 0) return i + static_cast<std::size_t>(std::countr_zero(other));
    }
    while (i < n_ && is(at(i), kBlank)) ++i;
    return i;
  }

  [[gnu::noinline]] void skip_blanks_and_comments_slow() {
    for (;;) {
      // A space, or a line feed and a few tabs, byte by byte; longer runs 16 bytes at a time.
      std::size_t i = pos_;
      const std::size_t bytewise = std::min(n_, i + 8);
      while (i < bytewise && is(at(i), kBlank)) ++i;
      pos_ = i == bytewise && i < n_ ? skip_blank_run(i) : i;
      if (pos_ + 1 >= n_ || p_[pos_] != '-' || p_[pos_ + 1] != '-') return;
      pos_ += 2;
      std::size_t level = 0;
      if (pos_ < n_ && p_[pos_] == '[' && open_long_bracket(level)) {
        std::size_t begin = 0, end = 0;
        // An unclosed long comment simply ends the input.
        if (!find_long_close(level, begin, end)) pos_ = n_;
        continue;
      }
      const void* lf = std::memchr(p_ + pos_, '\n', n_ - pos_);
      pos_ = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p_) + 1 : n_;
    }
  }

  // A run of ASCII letters, digits and '_' not beginning with a digit; empty (position kept)
  // when there is none.
  std::string_view read_identifier() {
    if (pos_ >= n_ || !is(at(pos_), kNameStart)) return {};
    const std::size_t start = pos_++;
    while (pos_ < n_ && is(at(pos_), kNameRest)) ++pos_;
    return {p_ + start, pos_ - start};
  }

  bool expect_char(char c) {
    if (pos_ < n_ && p_[pos_] == c) {
      ++pos_;
      return true;
    }
    return error_at(std::string("expected '") + c + "'", pos_);
  }

  // At '[': '[', any number of '=', '['. On success the position moves past it.
  bool open_long_bracket(std::size_t& level) {
    std::size_t i = pos_ + 1;
    while (i < n_ && p_[i] == '=') ++i;
    if (i >= n_ || p_[i] != '[') return false;
    level = i - pos_ - 1;
    pos_ = i + 1;
    return true;
  }

  // From the position, finds the closing bracket of the level; the text lies in [begin, end)
  // and the position moves past the bracket. False (position kept) when there is none.
  bool find_long_close(std::size_t level, std::size_t& begin, std::size_t& end) {
    std::size_t i = pos_;
    while (i < n_) {
      const void* hit = std::memchr(p_ + i, ']', n_ - i);
      if (!hit) return false;
      const std::size_t close = static_cast<std::size_t>(static_cast<const char*>(hit) - p_);
      std::size_t k = close + 1;
      while (k < n_ && p_[k] == '=' && k - close - 1 < level + 1) ++k;
      if (k - close - 1 == level && k < n_ && p_[k] == ']') {
        begin = pos_;
        end = close;
        pos_ = k + 1;
        return true;
      }
      i = close + 1;
    }
    return false;
  }

  // Only the bytes of string values are decoded; invalid UTF-8 becomes U+FFFD. `readable_end`
  // says how far the buffer of `bytes` may be read (the input's end), or is null for a text
  // decoded into a buffer of its own length.
  [[gnu::always_inline]] SavedVarsNode text_node(std::string_view bytes, bool maybe_invalid,
                                                 const char* readable_end) {
    if (maybe_invalid && !is_valid_utf8(bytes)) return b_.text(utf8_lossy(bytes));
    return readable_end ? b_.text(bytes, readable_end) : b_.text(bytes);
  }

  bool read_long_string(std::size_t level, SavedVarsNode& out) {
    std::size_t begin = 0, end = 0;
    if (!find_long_close(level, begin, end)) {
      pos_ = n_;
      return error_at("unterminated long string", n_);
    }
    if (begin < end && p_[begin] == '\n') ++begin;
    out = text_node({p_ + begin, end - begin}, true, p_ + n_);
    return true;
  }

  // The first quote or backslash at or after `i` (the end when there is none); `high` gathers
  // the bits of the bytes before it, so a text of ASCII is known valid without a second look.
  std::size_t find_quote_or_escape(std::size_t i, unsigned char quote, unsigned char& high) const {
    for (; i + 16 <= n_; i += 16) {
      platform::Bytes16 v;
      std::memcpy(&v, p_ + i, 16);
      const auto stop = (v == quote) | (v == '\\');
      const std::uint32_t hits = platform::top_bits16(reinterpret_cast<platform::Bytes16>(stop));
      const std::uint32_t before = hits ? (hits & (0u - hits)) - 1 : 0xFFFFu;
      if (platform::top_bits16(v) & before) high |= 0x80;
      if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits));
    }
    for (; i < n_; ++i) {
      const unsigned char b = at(i);
      if (b == quote || b == '\\') break;
      high |= b;
    }
    return i;
  }

  // At the opening quote.
  bool read_quoted(SavedVarsNode& out) {
    const unsigned char quote = at(pos_);
    std::size_t i = pos_ + 1;
    unsigned char high = 0;
    // Most texts hold no escape: they are copied from the input as they stand.
    i = find_quote_or_escape(i, quote, high);
    if (i < n_ && at(i) == quote) {
      out = text_node({p_ + pos_ + 1, i - pos_ - 1}, (high & 0x80) != 0, p_ + n_);
      pos_ = i + 1;
      return true;
    }
    std::string& s = scratch_;
    s.assign(p_ + pos_ + 1, i - pos_ - 1);
    for (;;) {
      const std::size_t run = i;
      i = find_quote_or_escape(i, quote, high);
      s.append(p_ + run, i - run);
      if (i >= n_) {
        pos_ = n_;
        return error_at("unterminated string", n_);
      }
      if (at(i) == quote) {
        pos_ = i + 1;
        break;
      }
      ++i;  // the backslash
      if (i >= n_) {
        pos_ = n_;
        return error_at("unterminated escape", n_);
      }
      const unsigned char b = at(i++);
      switch (b) {
        case 'n': s.push_back('\n'); break;
        case 'a': s.push_back('\a'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'v': s.push_back('\v'); break;
        case '\\': s.push_back('\\'); break;
        case '"': s.push_back('"'); break;
        case '\'': s.push_back('\''); break;
        case '\n': s.push_back('\n'); break;
        case '\r':
          s.push_back('\n');
          if (i < n_ && p_[i] == '\n') ++i;
          break;
        default:
          if (is(b, kDigit)) {
            int v = b - '0';
            for (int k = 0; k < 2 && i < n_ && is(at(i), kDigit); ++k) v = v * 10 + (at(i++) - '0');
            if (v > 255) {
              pos_ = i;
              return error_at("escape too large", i);
            }
            s.push_back(static_cast<char>(v));
            high |= static_cast<unsigned char>(v);
          } else {
            // Unknown escapes are kept as written.
            s.push_back('\\');
            s.push_back(static_cast<char>(b));
            high |= b;
          }
      }
    }
    out = text_node(s, (high & 0x80) != 0, nullptr);
    return true;
  }

  // `start` is the number's first byte (its '-' if any); the position stands after the '-'.
  bool read_number(SavedVarsNode& out, std::size_t start, bool negative) {
    if (pos_ + 1 < n_ && p_[pos_] == '0' && (p_[pos_ + 1] == 'x' || p_[pos_ + 1] == 'X')) {
      pos_ += 2;
      const std::size_t digits = pos_;
      std::uint64_t v = 0;
      bool too_large = false;
      for (; pos_ < n_ && is(at(pos_), kHexDigit); ++pos_) {
        const unsigned char c = at(pos_);
        const unsigned d = is(c, kDigit) ? c - '0' : (c | 0x20) - 'a' + 10;
        if (v >> 59) {
          too_large = true;
        } else {
          v = v * 16 + d;
          if (v >> 63) too_large = true;
        }
      }
      if (pos_ == digits || too_large) return error_at("bad hex number", pos_);
      const auto value = static_cast<std::int64_t>(v);
      out = B::integer(negative ? -value : value);
      return true;
    }

    // Plain integers of up to 18 digits, most of a file's numbers, in one pass.
    {
      std::size_t i = pos_;
      std::uint64_t v = 0;
      const std::size_t last = std::min(n_, pos_ + 19);
      while (i < last && is(at(i), kDigit)) v = v * 10 + (at(i++) - '0');
      if (i > pos_ && i - pos_ <= 18 && (i >= n_ || !is(at(i), kNumberText))) {
        pos_ = i;
        out = B::integer(negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v));
        return true;
      }
    }
    std::size_t i = pos_;
    bool only_digits = true;
    while (i < n_) {
      const unsigned char c = at(i);
      if (is(c, kNumberText)) {
        only_digits = only_digits && is(c, kDigit);
        ++i;
      } else if ((c == '+' || c == '-') && i > pos_ && (p_[i - 1] == 'e' || p_[i - 1] == 'E')) {
        ++i;
      } else {
        break;
      }
    }
    pos_ = i;
    const std::string_view text(p_ + start, i - start);
    if (text.size() == 1) {
      if (!is(at(start), kDigit)) return error_at("bad number", pos_);
      out = B::integer(at(start) - '0');
      return true;
    }
    if (only_digits && i > start + (negative ? 1 : 0)) {
      // Leading zeros are allowed; anything beyond the signed 64-bit range reads as a double.
      const std::uint64_t limit =
          negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
      std::uint64_t v = 0;
      bool fits = true;
      for (std::size_t k = start + (negative ? 1 : 0); k < i; ++k) {
        const unsigned d = at(k) - '0';
        if (v > (limit - d) / 10) {
          fits = false;
          break;
        }
        v = v * 10 + d;
      }
      if (fits) {
        out = B::integer(negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v));
        return true;
      }
    }
    const std::optional<double> d = parse_double(text);
    if (!d) return error_at("bad number", pos_);
    // Too large becomes null, as infinity has no JSON form; too small has read as zero.
    out = std::isinf(*d) ? B::null() : B::floating(*d);
    return true;
  }

  bool parse_value(SavedVarsNode& out) {
    skip_blanks_and_comments();
    if (pos_ >= n_) return error_at("unexpected end of file", n_);
    const unsigned char c = at(pos_);
    switch (c) {
      case '"':
      case '\'':
        return read_quoted(out);
      case '[': {
        const std::size_t start = pos_;
        std::size_t level = 0;
        if (!open_long_bracket(level)) return error_at("unexpected '['", start);
        return read_long_string(level, out);
      }
      case '{':
        return read_table(out);
      case '-': {
        const std::size_t start = pos_++;
        return read_number(out, start, true);
      }
      default:
        break;
    }
    if (c == '.' || is(c, kDigit)) return read_number(out, pos_, false);
    const std::size_t start = pos_;
    const std::string_view name = read_identifier();
    if (name == "nil" || name == "inf") {
      out = B::null();
      return true;
    }
    if (name == "true" || name == "false") {
      out = B::boolean(name == "true");
      return true;
    }
    pos_ = start;
    return error_at("expected a value", start);
  }

  // A bracketed key made usable: integers stay, integral doubles below 9e15 become integers,
  // other doubles and booleans become text.
  bool convert_key(const SavedVarsNode& key, bool& is_text, std::int64_t& index, SavedVarsNode& text) {
    switch (key.kind()) {
      case Kind::Boolean:
        is_text = true;
        text = b_.text(bool_key_text(key.get<bool>()));
        return true;
      case Kind::Integer:
        is_text = false;
        index = key.get<std::int64_t>();
        return true;
      case Kind::Float: {
        const double d = key.get<double>();
        if (std::trunc(d) == d && std::fabs(d) < 9e15) {
          is_text = false;
          index = static_cast<std::int64_t>(d);
        } else {
          is_text = true;
          text = b_.text(double_key_text(d));
        }
        return true;
      }
      case Kind::Text:
        is_text = true;
        text = key;
        return true;
      default:
        return error_at("unsupported table key", pos_);
    }
  }

  // The value of an entry with a text key; an entry whose value is nil is dropped.
  bool read_text_keyed(TableScratch& t, const SavedVarsNode& key) {
    if (t.listing) t.spill();
    TableEntry& e = t.entries.emplace_back();
    e.is_text = true;
    e.key = key;
    if (!parse_value(e.value)) return false;
    if (e.value.is_null()) t.entries.pop_back();
    return true;
  }

  // At '{'. Kept out of parse_value, so that reading a plain value needs no room for a table's.
  [[gnu::noinline]] bool read_table(SavedVarsNode& out) {
    if (depth_ >= kMaxDepth) return error_at("tables nested too deeply", pos_);
    ++depth_;
    ++pos_;
    while (frames_.size() <= static_cast<std::size_t>(depth_)) {
      TableScratch& fresh = frames_.emplace_back();
      fresh.list.reserve(32);
      fresh.entries.reserve(32);
    }
    TableScratch& t = frames_[static_cast<std::size_t>(depth_)];
    t.reset();
    std::int64_t counter = 1;
    for (;;) {
      skip_blanks_and_comments();
      if (pos_ >= n_) return error_at("unterminated table", n_);
      unsigned char c = at(pos_);
      if (c == '}') {
        ++pos_;
        --depth_;
        out = table_entries_to_json(b_, t, fold_);
        return true;
      }
      // Values are read straight into the entry that keeps them: nested tables use the
      // frames of their own depth, so this frame does not move meanwhile.
      const bool long_string = c == '[' && pos_ + 1 < n_ && (p_[pos_ + 1] == '=' || p_[pos_ + 1] == '[');
      if (c == '[' && !long_string) {
        ++pos_;
        skip_blanks_and_comments();
        SavedVarsNode key;
        if (!parse_value(key)) return false;
        skip_blanks_and_comments();
        if (!expect_char(']')) return false;
        skip_blanks_and_comments();
        if (!expect_char('=')) return false;
        if (key.is_string()) {
          if (!read_text_keyed(t, key)) return false;
        } else {
          SavedVarsNode value;
          if (!parse_value(value)) return false;
          bool is_text = false;
          std::int64_t index = 0;
          SavedVarsNode text;
          if (!convert_key(key, is_text, index, text)) return false;
          if (!value.is_null()) {
            if (is_text) {
              t.add_text(text, value);
            } else {
              t.add_index(index, value);
            }
          }
        }
      } else {
        bool keyed = false;
        if (is(c, kNameStart)) {
          const std::size_t start = pos_;
          const std::string_view name = read_identifier();
          skip_blanks_and_comments();
          if (pos_ < n_ && p_[pos_] == '=') {
            ++pos_;
            keyed = true;
            if (!read_text_keyed(t, b_.text(name))) return false;
          } else {
            pos_ = start;
          }
        }
        if (!keyed) {
          const std::int64_t index = counter++;
          if (t.listing && index == static_cast<std::int64_t>(t.list.size()) + 1) {
            SavedVarsNode& slot = t.list.emplace_back();
            if (!parse_value(slot)) return false;
            if (slot.is_null()) t.list.pop_back();
          } else {
            SavedVarsNode value;
            if (!parse_value(value)) return false;
            if (!value.is_null()) t.add_index(index, value);
          }
        }
      }
      skip_blanks_and_comments();
      if (pos_ >= n_) return error_at("unterminated table", n_);
      c = at(pos_);
      if (c == ',' || c == ';') {
        ++pos_;
      } else if (c != '}') {
        return error_at("expected ',' or '}'", pos_);
      }
    }
  }

  const char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
  std::size_t error_pos_ = 0;
  B b_;
  std::vector<TableScratch> frames_;  // one per depth, reused by every table at that depth
  FoldScratch fold_;
  std::string scratch_;  // a text with escapes, while it is decoded
};

}  // namespace

std::expected<SavedVarsTree, SavedVarsError> read_saved_variables_tree(std::string_view bytes) {
  SavedVarsTree tree;
  SavedVarsReader reader(bytes, tree);
  if (!reader.read_file()) return std::unexpected(reader.make_error());
  return tree;
}

std::expected<Json, SavedVarsError> parse_saved_variables(std::string_view bytes) {
  auto tree = read_saved_variables_tree(bytes);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return to_json(tree->root());
}

std::expected<std::optional<Json>, SavedVarsError> read_saved_variable(std::string_view bytes,
                                                                       std::string_view name) {
  auto tree = read_saved_variables_tree(bytes);
  if (!tree) return std::unexpected(std::move(tree.error()));
  const SavedVarsNode& globals = tree->root();
  const auto it = globals.find(name);
  if (it == globals.end()) return std::optional<Json>{};
  return std::optional<Json>(to_json(it.value()));
}

}  // namespace kv
