/*
 * Reads JSON text into a tree of nodes that remember their byte offsets, and turns nodes into
 * typed values or Json, with error texts that give line and column. Text enters through
 * parse_text, which parses one value and then refuses anything but whitespace after it. The typed
 * readers take a node together with the Ctx of its text, which turns the node's offsets into a
 * position. A tree can also be built from a Json value that has no text, and a Ctx without text
 * then gives messages with no position. Failures travel back as results, and the first one ends
 * the parse.
 */
#include "core/record.hpp"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/float_text.hpp"
#include "core/text.hpp"

namespace kv::rec {

namespace {

// Bounds the parser's recursion, and so its use of the stack: 128 arrays or objects may be open
// inside each other, and the 129th is refused.
constexpr int kMaxDepth = 128;

// Shortest text that reads back as the same double, with ".0" on whole numbers.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // std::to_chars writes 3.0 as "3", which would read like an integer in an error text, so it
  // becomes "3.0"; "1e+30" already shows that it is a float.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// A string the way error texts quote it.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7F) out += fmt::format("\\u{{{:x}}}", ch);
        else out.push_back(static_cast<char>(ch));
    }
  }
  out += "\"";
  return out;
}

// Decides where a type error points: invalid_type uses the end of a scalar and the start of an
// array or object.
bool is_scalar(const Node& n) { return n.kind != Node::Kind::Array && n.kind != Node::Kind::Object; }

// Both ways of building a node keep I64 for negative numbers, so an I64 here is the right type
// with an impossible value. For u8, 300 and -1 are invalid values, while 3.0 is an invalid type
// because floats are not converted.
template <class T>
Result<T> read_unsigned(const Node& n, const Ctx& c, std::string_view name) {
  if (n.kind == Node::Kind::U64) {
    if (n.u > std::numeric_limits<T>::max()) return fail(invalid_value(n, c, name));
    return static_cast<T>(n.u);
  }
  if (n.kind == Node::Kind::I64) return fail(invalid_value(n, c, name));
  return fail(invalid_type(n, c, name));
}

// A U64 node can only be too large and an I64 node, being negative, only too small, so each branch
// checks one bound. For i32, 2147483648 fails the first check and -2147483649 the second.
template <class T>
Result<T> read_signed(const Node& n, const Ctx& c, std::string_view name) {
  if (n.kind == Node::Kind::U64) {
    if (n.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(n, c, name));
    return static_cast<T>(n.u);
  }
  if (n.kind == Node::Kind::I64) {
    if (n.i < std::numeric_limits<T>::min()) return fail(invalid_value(n, c, name));
    return static_cast<T>(n.i);
  }
  return fail(invalid_type(n, c, name));
}

// The text parser. Error texts and positions follow the usual wording of strict JSON readers.
class Parser {
 public:
  // The parser looks into the caller's text without copying it, so that text must outlive the
  // parser. Strings and keys are copied into the nodes.
  explicit Parser(std::string_view t) : t_(t), ctx_(t) {}

  // Parses one value from the beginning and reports the offset just past it. What follows is left
  // to the caller, and `after` is written only on success.
  Result<Node> value(std::size_t& after) {
    Node n;
    if (auto r = parse_value(n, 0); !r) return fail(std::move(r.error()));
    after = pos_;
    return n;
  }

 private:
  bool eof() const { return pos_ >= t_.size(); }
  // Needs a byte to be there: callers check eof() first.
  unsigned char peek() const { return static_cast<unsigned char>(t_[pos_]); }
  void skip_ws() {
    while (!eof()) {
      const char ch = t_[pos_];
      if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') ++pos_;
      else break;
    }
  }
  Outcome err_peek(std::string_view msg) const { return fail(ctx_.at_peek(std::string(msg), pos_)); }
  Outcome err_at(std::string_view msg, std::size_t offset) const { return fail(ctx_.at(std::string(msg), offset)); }

  Outcome parse_value(Node& n, int depth) {
    skip_ws();
    if (eof()) return err_peek("EOF while parsing a value");
    // Set after the whitespace is skipped, so the offset is that of the value's first byte.
    n.start = pos_;
    const unsigned char ch = peek();
    switch (ch) {
      case 'n': return literal(n, "null", Node::Kind::Null, false);
      case 't': return literal(n, "true", Node::Kind::Bool, true);
      case 'f': return literal(n, "false", Node::Kind::Bool, false);
      case '"': {
        n.kind = Node::Kind::String;
        auto r = string(n.s);
        n.end = pos_;
        return r;
      }
      case '[': return array(n, depth);
      case '{': return object(n, depth);
      default:
        if (ch == '-' || (ch >= '0' && ch <= '9')) return number(n);
        return err_peek("expected value");
    }
  }

  // Stops at the first byte that differs: "nul" ends too early and "nulx" is refused at the x.
  // What follows a complete word is not looked at, so in "nullx" the x is left for the caller to
  // refuse.
  Outcome literal(Node& n, std::string_view word, Node::Kind kind, bool b) {
    for (char expected : word) {
      if (eof()) return err_peek("EOF while parsing a value");
      if (t_[pos_] != expected) return err_peek("expected ident");
      ++pos_;
    }
    n.kind = kind;
    n.b = b;
    n.end = pos_;
    return {};
  }

  // Only looks, without moving on, so the caller still reads the digit itself.
  Outcome digits_required() {
    if (eof()) return err_peek("EOF while parsing a value");
    if (!(peek() >= '0' && peek() <= '9')) return err_peek("invalid number");
    return {};
  }

  // Walks the grammar first to find where the number ends, then converts that stretch. A fraction
  // or an exponent makes it a float even when its value is whole, so 1e2 is F64 and not U64.
  Outcome number(Node& n) {
    const std::size_t begin = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (auto r = digits_required(); !r) return r;
    bool is_float = false;
    if (peek() == '0') {
      ++pos_;
      // A leading zero must stand alone: 0 and 0.5 go on, 01 is refused at the 1.
      if (!eof() && peek() >= '0' && peek() <= '9') return err_peek("invalid number");
    } else {
      while (!eof() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!eof() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (auto r = digits_required(); !r) return r;
      while (!eof() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      if (auto r = digits_required(); !r) return r;
      while (!eof() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    n.end = pos_;
    const std::string_view text = t_.substr(begin, pos_ - begin);
    if (!is_float) {
      const std::string_view mag = negative ? text.substr(1) : text;
      uint64_t u = 0;
      auto res = std::from_chars(mag.data(), mag.data() + mag.size(), u);
      // The text is known to be all digits, so this fails only on overflow. 18446744073709551616,
      // one above the largest uint64_t, then falls through and is read as a float.
      if (res.ec == std::errc()) {
        if (!negative) {
          n.kind = Node::Kind::U64;
          n.u = u;
          return {};
        }
        // A negative zero and magnitudes beyond the signed range read as floats.
        if (u != 0 && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
          n.kind = Node::Kind::I64;
          // The magnitude 9223372036854775808 does not fit int64_t, so it cannot be cast and then
          // negated; the lowest value is named directly.
          n.i = u == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                    ? std::numeric_limits<int64_t>::min()
                    : -static_cast<int64_t>(u);
          return {};
        }
      }
    }
    // The text has passed the grammar above, so it always reads; too small a number reads as zero.
    const double d = parse_double(text).value_or(0.0);
    // Refused here so that no node read from text holds an infinity.
    if (std::isinf(d)) return err_at("number out of range", pos_);
    n.kind = Node::Kind::F64;
    n.f = d;
    return {};
  }

  // Writes a code point as one to four bytes, the first carrying the top bits and each later one
  // six more: U+20AC becomes E2 82 AC. Surrogates must be joined or refused before the call, since
  // they would give invalid UTF-8.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads exactly four hex digits of either case and leaves the position after them: 00e9 gives
  // 233. The caller has already consumed the backslash and the u.
  Result<uint32_t> hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail(ctx_.at_peek("EOF while parsing a string", pos_));
      const unsigned char h = peek();
      uint32_t d;
      if (h >= '0' && h <= '9') d = h - '0';
      else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
      else return fail(ctx_.at_peek("invalid escape", pos_));
      v = v * 16 + d;
      ++pos_;
    }
    return v;
  }

  // At the opening quote; leaves the position after the closing one.
  Outcome string(std::string& out) {
    ++pos_;
    for (;;) {
      // Copy the plain run at once.
      const std::size_t run = pos_;
      // Bytes of 0x80 and above count as plain here; whether they form valid UTF-8 is settled
      // once, at the closing quote.
      while (!eof()) {
        const unsigned char ch = peek();
        if (ch == '"' || ch == '\\' || ch < 0x20) break;
        ++pos_;
      }
      out.append(t_.substr(run, pos_ - run));
      if (eof()) return err_peek("EOF while parsing a string");
      const unsigned char ch = peek();
      if (ch == '"') {
        ++pos_;
        if (!is_valid_utf8(out)) return err_at("invalid unicode code point", pos_);
        return {};
      }
      if (ch < 0x20) {
        // Stepping over the byte first makes the position count it as read. A raw newline is
        // therefore reported at column 0 of the following line.
        ++pos_;
        return err_at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      }
      ++pos_;  // the backslash
      if (eof()) return err_peek("EOF while parsing a string");
      const char esc = t_[pos_++];
      switch (esc) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return fail(std::move(cp.error()));
          uint32_t v = *cp;
          // The second half of a surrogate pair cannot come first.
          if (v >= 0xDC00 && v <= 0xDFFF) return err_at("lone leading surrogate in hex escape", pos_);
          if (v >= 0xD800 && v <= 0xDBFF) {
            if (pos_ + 1 >= t_.size() || t_[pos_] != '\\' || t_[pos_ + 1] != 'u')
              return err_at("unexpected end of hex escape", pos_);
            pos_ += 2;
            auto lo = hex4();
            if (!lo) return fail(std::move(lo.error()));
            if (*lo < 0xDC00 || *lo > 0xDFFF) return err_at("lone leading surrogate in hex escape", pos_);
            // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            v = 0x10000 + ((v - 0xD800) << 10) + (*lo - 0xDC00);
          }
          put_utf8(out, v);
          break;
        }
        default:
          return err_at("invalid escape", pos_);
      }
    }
  }

  Outcome array(Node& n, int depth) {
    // `depth` counts the arrays and objects around this one, so the outermost has 0. The check
    // comes before the recursion it limits.
    if (depth + 1 > kMaxDepth) return err_peek("recursion limit exceeded");
    n.kind = Node::Kind::Array;
    ++pos_;
    skip_ws();
    if (eof()) return err_peek("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      n.end = pos_;
      return {};
    }
    for (;;) {
      // The element is parsed in its final place, with no copy of its subtree. The reference holds
      // because the nested call adds to the element's own lists, not to this one.
      n.items.emplace_back();
      if (auto r = parse_value(n.items.back(), depth + 1); !r) return r;
      skip_ws();
      if (eof()) return err_peek("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        // Caught here because the next round would call the bracket a missing value, a less
        // helpful message.
        if (!eof() && peek() == ']') return err_peek("trailing comma");
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        n.end = pos_;
        return {};
      }
      return err_peek("expected `,` or `]`");
    }
  }

  Outcome object(Node& n, int depth) {
    if (depth + 1 > kMaxDepth) return err_peek("recursion limit exceeded");
    n.kind = Node::Kind::Object;
    ++pos_;
    skip_ws();
    if (eof()) return err_peek("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      n.end = pos_;
      return {};
    }
    for (;;) {
      skip_ws();
      if (eof()) return err_peek("EOF while parsing an object");
      if (peek() != '"') return err_peek("key must be a string");
      // Keys, key ends and items grow together, so one index describes one member. A repeated key
      // is kept as another member, which lets a later check find it.
      n.keys.emplace_back();
      if (auto r = string(n.keys.back()); !r) return r;
      // The offset just past the key's closing quote, where a duplicate of this key is reported.
      n.key_ends.push_back(pos_);
      skip_ws();
      if (eof()) return err_peek("EOF while parsing an object");
      if (peek() != ':') return err_peek("expected `:`");
      ++pos_;
      n.items.emplace_back();
      if (auto r = parse_value(n.items.back(), depth + 1); !r) return r;
      skip_ws();
      if (eof()) return err_peek("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (!eof() && peek() == '}') return err_peek("trailing comma");
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        n.end = pos_;
        return {};
      }
      return err_peek("expected `,` or `}`");
    }
  }

  std::string_view t_;
  Ctx ctx_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string Ctx::at(std::string message, std::size_t offset) const {
  if (!has_text_) return message;
  offset = std::min(offset, text_.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < offset; ++k)
    if (text_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  return fmt::format("{} at line {} column {}", message, line, offset - line_start);
}

// For errors about a byte seen but not yet consumed: it is counted as if read. In "[1 2]" the 2
// stands at offset 3 and is reported at column 4. At the end of the text there is no such byte,
// and the clamp keeps the position there.
std::string Ctx::at_peek(std::string message, std::size_t offset) const {
  return at(std::move(message), std::min(offset + 1, text_.size()));
}

std::string unexpected_text(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return n.b ? "boolean `true`" : "boolean `false`";
    case Node::Kind::U64: return fmt::format("integer `{}`", n.u);
    case Node::Kind::I64: return fmt::format("integer `{}`", n.i);
    case Node::Kind::F64: return fmt::format("floating point `{}`", float_text(n.f));
    case Node::Kind::String: return "string " + quote_text(n.s);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  // Reached only by a kind outside the enumeration; every named kind has returned above.
  return "value";
}

std::string invalid_type(const Node& n, const Ctx& c, std::string_view expected) {
  return c.at(fmt::format("invalid type: {}, expected {}", unexpected_text(n), expected),
              is_scalar(n) ? n.end : n.start);
}

// For a node of the right type whose value does not fit; the position is where the value ends.
std::string invalid_value(const Node& n, const Ctx& c, std::string_view expected) {
  return c.at(fmt::format("invalid value: {}, expected {}", unexpected_text(n), expected), n.end);
}

std::string unknown_variant_text(std::string_view word, const std::vector<std::string_view>& words) {
  std::string list;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k) list += ", ";
    list += fmt::format("`{}`", words[k]);
  }
  // An empty list needs its own wording, and a single word drops "one of".
  if (words.empty()) return fmt::format("unknown variant `{}`, there are no variants", word);
  if (words.size() == 1) return fmt::format("unknown variant `{}`, expected {}", word, list);
  return fmt::format("unknown variant `{}`, expected one of {}", word, list);
}

Result<bool> read_bool(const Node& n, const Ctx& c) {
  if (n.kind != Node::Kind::Bool) return fail(invalid_type(n, c, "a boolean"));
  return n.b;
}

Result<std::string> read_string(const Node& n, const Ctx& c) {
  if (n.kind != Node::Kind::String) return fail(invalid_type(n, c, "a string"));
  return n.s;
}

Result<uint8_t> read_u8(const Node& n, const Ctx& c) { return read_unsigned<uint8_t>(n, c, "u8"); }
Result<uint16_t> read_u16(const Node& n, const Ctx& c) { return read_unsigned<uint16_t>(n, c, "u16"); }
Result<uint32_t> read_u32(const Node& n, const Ctx& c) { return read_unsigned<uint32_t>(n, c, "u32"); }
Result<uint64_t> read_u64(const Node& n, const Ctx& c) { return read_unsigned<uint64_t>(n, c, "u64"); }
Result<int32_t> read_i32(const Node& n, const Ctx& c) { return read_signed<int32_t>(n, c, "i32"); }
Result<int64_t> read_i64(const Node& n, const Ctx& c) { return read_signed<int64_t>(n, c, "i64"); }

// Accepts integers too, since JSON may write a whole number without a point. Above 2^53 the
// conversion can round: 9007199254740993 becomes 9007199254740992.
Result<double> read_f64(const Node& n, const Ctx& c) {
  switch (n.kind) {
    case Node::Kind::F64: return n.f;
    case Node::Kind::U64: return static_cast<double>(n.u);
    case Node::Kind::I64: return static_cast<double>(n.i);
    default: return fail(invalid_type(n, c, "f64"));
  }
}

Json to_json(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.b;
    case Node::Kind::U64: return n.u;
    case Node::Kind::I64: return n.i;
    case Node::Kind::F64: return n.f;
    case Node::Kind::String: return n.s;
    case Node::Kind::Array: {
      Json a = Json::array();
      for (const Node& item : n.items) a.push_back(to_json(item));
      return a;
    }
    case Node::Kind::Object: {
      Json o = Json::object();
      // Assignment lets the last of several equal keys win: {"a":1,"a":2} becomes {"a":2}. Callers
      // that must refuse such input use read_any_unique_keys.
      for (std::size_t k = 0; k < n.keys.size(); ++k) o[n.keys[k]] = to_json(n.items[k]);
      return o;
    }
  }
  return nullptr;
}

Result<Json> read_any(const Node& n, const Ctx&) { return to_json(n); }

namespace {

// The first key that an object of the tree repeats, in text order.
Outcome check_unique_keys(const Node& n, const Ctx& c) {
  if (n.kind == Node::Kind::Object) {
    // The views point into the node's own keys, which do not change during the walk, so no key is
    // copied.
    std::unordered_set<std::string_view> seen;
    seen.reserve(n.keys.size());
    for (std::size_t k = 0; k < n.keys.size(); ++k) {
      // A key is checked before its value is entered, which keeps the reports in text order: a
      // repeated key is named before any repeat inside its value.
      if (!seen.insert(n.keys[k]).second) return fail(detail::duplicate_field(c, n.keys[k], n.key_ends[k]));
      if (auto r = check_unique_keys(n.items[k], c); !r) return r;
    }
  } else if (n.kind == Node::Kind::Array) {
    for (const Node& item : n.items)
      if (auto r = check_unique_keys(item, c); !r) return r;
  }
  return {};
}

}  // namespace

// The check has to come before the conversion, because to_json merges repeated keys and leaves no
// trace of them.
Result<Json> read_any_unique_keys(const Node& n, const Ctx& c) {
  if (auto r = check_unique_keys(n, c); !r) return fail(std::move(r.error()));
  return to_json(n);
}

// Builds the tree from a value already parsed, so that the same readers serve both sources. There
// is no text behind it, so `start` and `end` are not set and the nodes should be read with a Ctx
// that has no text.
Node node_from_json(const Json& v) {
  Node n;
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: n.kind = Node::Kind::Null; break;
    case Json::value_t::boolean:
      n.kind = Node::Kind::Bool;
      n.b = v.get<bool>();
      break;
    case Json::value_t::number_unsigned:
      n.kind = Node::Kind::U64;
      n.u = v.get<uint64_t>();
      break;
    case Json::value_t::number_integer: {
      const int64_t i = v.get<int64_t>();
      // A Json integer may be signed yet not negative. Storing it as U64 keeps the parser's rule
      // that I64 means negative, on which the unsigned readers depend: a signed 5 would otherwise
      // be refused as a u8.
      if (i >= 0) {
        n.kind = Node::Kind::U64;
        n.u = static_cast<uint64_t>(i);
      } else {
        n.kind = Node::Kind::I64;
        n.i = i;
      }
      break;
    }
    case Json::value_t::number_float:
      n.kind = Node::Kind::F64;
      n.f = v.get<double>();
      break;
    case Json::value_t::string:
      n.kind = Node::Kind::String;
      n.s = v.get_ref<const std::string&>();
      break;
    case Json::value_t::array:
      n.kind = Node::Kind::Array;
      n.items.reserve(v.size());
      for (const auto& item : v) n.items.push_back(node_from_json(item));
      break;
    case Json::value_t::object:
      n.kind = Node::Kind::Object;
      for (auto it = v.begin(); it != v.end(); ++it) {
        n.keys.push_back(it.key());
        // A placeholder that keeps this list as long as the keys, since the duplicate check reads
        // both by the same index.
        n.key_ends.push_back(0);
        n.items.push_back(node_from_json(it.value()));
      }
      break;
    case Json::value_t::binary: n.kind = Node::Kind::Null; break;
  }
  return n;
}

namespace detail {

std::string missing_field(const Ctx& c, std::string_view name, std::size_t offset) {
  return c.at(fmt::format("missing field `{}`", name), offset);
}

std::string duplicate_field(const Ctx& c, std::string_view name, std::size_t offset) {
  return c.at(fmt::format("duplicate field `{}`", name), offset);
}

// `index` is the number of elements that were there and `count` the number needed, as in "invalid
// length 2, expected struct X with 5 elements".
std::string array_too_short(const Ctx& c, std::size_t index, std::string_view record, std::size_t count,
                            std::size_t offset) {
  return c.at(fmt::format("invalid length {}, expected struct {} with {} elements", index, record, count), offset);
}

// Call it only when the array holds more than `fields` elements, because the first extra one is
// looked up by that index.
std::string array_too_long(const Node& n, const Ctx& c, std::size_t fields) {
  // In text the first extra element is where reading stops; a parsed value only knows the count.
  if (c.has_text()) return c.at_peek("trailing characters", n.items[fields].start);
  return fmt::format("invalid length {}, expected fewer elements in array", n.items.size());
}

Result<Node> parse_first_value(std::string_view text, std::size_t& after) {
  Parser p(text);
  return p.value(after);
}

// Allows the four JSON whitespace characters and nothing else after the value: "{} x" is refused
// at column 4, where the x stands.
Outcome check_trailing(std::string_view text, std::size_t after) {
  while (after < text.size()) {
    const char ch = text[after];
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      ++after;
      continue;
    }
    return fail(Ctx(text).at_peek("trailing characters", after));
  }
  return {};
}

}  // namespace detail

// An error inside the value is reported before anything that follows it, and a good value is still
// refused when other text comes after it. Empty or blank text fails too, since a value is
// required.
Result<Node> parse_text(std::string_view text) {
  std::size_t after = 0;
  auto n = detail::parse_first_value(text, after);
  if (!n) return n;
  if (auto t = detail::check_trailing(text, after); !t) return fail(std::move(t.error()));
  return n;
}

}  // namespace kv::rec
