/*
 * Turns JSON values into text by walking them recursively and appending each piece to one growing
 * string. The public functions differ only in value type, layout and whether they start a new
 * string or extend the caller's, and they share one helper. That helper runs the writer first. If
 * the writer meets a kind it does not handle, the helper cuts the string back to its earlier
 * length and lets nlohmann write the whole value. Strings take a similar path on a smaller scale:
 * plain ones are copied whole, the others go through nlohmann one at a time.
 */
#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/text.hpp"

namespace kv {

namespace {

// Writes what basic_json::dump writes with error_handler_t::replace and without ensure_ascii,
// for the value kinds the app builds. A binary value, which the app never builds, makes the
// writer give up so that nlohmann's own dump writes the whole value.
template <class J>
class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  // `indent` is the column of the line the value begins on: members go two spaces deeper and the
  // closing bracket returns to it. On false, `out_` holds a half-written value that the caller has
  // to cut off.
  bool write(const J& v, std::size_t indent) {
    switch (v.type()) {
      case nlohmann::detail::value_t::object: {
        const auto& members = v.template get_ref<const typename J::object_t&>();
        if (members.empty()) {
          out_.append("{}", 2);
          return true;
        }
        const std::size_t inner = indent + 2;
        // The length is passed beside each literal, so the two must change together: 2 for the
        // bracket with its newline, 1 for the bracket alone.
        out_.append(pretty_ ? "{\n" : "{", pretty_ ? 2 : 1);
        bool first = true;
        for (const auto& [key, value] : members) {
          if (!first) out_.append(pretty_ ? ",\n" : ",", pretty_ ? 2 : 1);
          first = false;
          if (pretty_) out_.append(inner, ' ');
          out_.push_back('"');
          write_escaped(key);
          out_.append(pretty_ ? "\": " : "\":", pretty_ ? 3 : 2);
          if (!write(value, inner)) return false;
        }
        if (pretty_) {
          out_.push_back('\n');
          out_.append(indent, ' ');
        }
        out_.push_back('}');
        return true;
      }
      case nlohmann::detail::value_t::array: {
        const auto& items = v.template get_ref<const typename J::array_t&>();
        if (items.empty()) {
          out_.append("[]", 2);
          return true;
        }
        const std::size_t inner = indent + 2;
        out_.append(pretty_ ? "[\n" : "[", pretty_ ? 2 : 1);
        bool first = true;
        for (const J& item : items) {
          if (!first) out_.append(pretty_ ? ",\n" : ",", pretty_ ? 2 : 1);
          first = false;
          if (pretty_) out_.append(inner, ' ');
          if (!write(item, inner)) return false;
        }
        if (pretty_) {
          out_.push_back('\n');
          out_.append(indent, ' ');
        }
        out_.push_back(']');
        return true;
      }
      case nlohmann::detail::value_t::string:
        out_.push_back('"');
        write_escaped(v.template get_ref<const typename J::string_t&>());
        out_.push_back('"');
        return true;
      case nlohmann::detail::value_t::boolean:
        if (v.template get<bool>())
          out_.append("true", 4);
        else
          out_.append("false", 5);
        return true;
      case nlohmann::detail::value_t::number_integer:
        write_integer(v.template get<typename J::number_integer_t>());
        return true;
      case nlohmann::detail::value_t::number_unsigned:
        write_integer(v.template get<typename J::number_unsigned_t>());
        return true;
      case nlohmann::detail::value_t::number_float: {
        const double d = v.template get<double>();
        // JSON has no text for NaN or the infinities, and the digit writer below takes finite
        // values only.
        if (!std::isfinite(d)) {
          out_.append("null", 4);
          return true;
        }
        char buf[64];
        // nlohmann's own conversion, because std::to_chars would write 1.0 as "1" where dump
        // writes "1.0".
        const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
        out_.append(buf, static_cast<std::size_t>(end - buf));
        return true;
      }
      case nlohmann::detail::value_t::null:
        out_.append("null", 4);
        return true;
      case nlohmann::detail::value_t::discarded:
        out_.append("<discarded>", 11);
        return true;
      case nlohmann::detail::value_t::binary:
      default:
        return false;
    }
  }

 private:
  template <class I>
  void write_integer(I i) {
    // The longest 64-bit texts, such as -9223372036854775808, take 20 characters, so the
    // conversion cannot run out of room.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }

  // Valid UTF-8 without control characters, quotes or backslashes stands as it is; anything
  // else is escaped and mended by nlohmann's own rules.
  void write_escaped(const std::string& s) {
    // Notes whether a byte of 0x80 or above was seen; pure ASCII is valid UTF-8 already and skips
    // the second pass.
    bool wide = false;
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == '"' || c == '\\') return write_escaped_slowly(s);
      wide |= c >= 0x80;
    }
    if (wide && !is_valid_utf8(s)) return write_escaped_slowly(s);
    out_.append(s);
  }
  void write_escaped_slowly(const std::string& s) {
    // The dump comes with its own quotes, which the caller has already taken care of, so the first
    // and last characters are dropped: a"b is dumped as "a\"b", and the four characters a\"b are
    // appended.
    const std::string quoted = J(s).dump(-1, ' ', false, J::error_handler_t::replace);
    out_.append(quoted, 1, quoted.size() - 2);
  }

  std::string& out_;
  bool pretty_;
};

template <class J>
void append_json(std::string& out, const J& v, bool pretty) {
  // `out` may already hold the caller's text, so only what was added after this point is dropped
  // before the fallback.
  const std::size_t at = out.size();
  if (Writer<J>(out, pretty).write(v, 0)) return;
  out.resize(at);
  out += v.dump(pretty ? 2 : -1, ' ', false, J::error_handler_t::replace);
}

}  // namespace

std::string dump_compact(const Json& v) {
  std::string out;
  append_json(out, v, false);
  return out;
}
std::string dump_compact(const OrderedJson& v) {
  std::string out;
  append_json(out, v, false);
  return out;
}
std::string dump_pretty(const Json& v) {
  std::string out;
  append_json(out, v, true);
  return out;
}
std::string dump_pretty(const OrderedJson& v) {
  std::string out;
  append_json(out, v, true);
  return out;
}
void append_compact(std::string& out, const Json& v) { append_json(out, v, false); }
void append_pretty(std::string& out, const Json& v) { append_json(out, v, true); }

}  // namespace kv
