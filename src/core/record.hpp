#pragma once
// One strict reader for the app's records (settings.json, state.json, site settings, whoami,
// parser data, the manifest family, addon descriptions). A record is a table of fields; the same
// table reads from text (errors end in " at line L column C") and from a parsed JSON value
// (errors carry no position). Rules: object form by key or array form by position; unknown keys
// skipped; a field given twice is refused; missing required fields are named in field order;
// integers and floats are kept apart (14.0 is a float); numeric ranges are checked; no BOM;
// nothing but white space after the value; nesting at most 128 deep.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kv::rec {

// A JSON value as read, with where it stood in the text.
struct Node {
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  uint64_t u = 0;  // U64
  int64_t i = 0;   // I64 (always negative)
  double f = 0;    // F64
  std::string s;
  std::vector<Node> items;           // array elements, or object member values
  std::vector<std::string> keys;     // object member keys, in text order (repeats kept)
  std::vector<std::size_t> key_ends;  // offset just after each key's closing quote
  std::size_t start = 0, end = 0;    // byte offsets of the value in the text
};

// Where errors are placed: the text being read, or nothing (a parsed value).
class Ctx {
 public:
  Ctx() = default;
  explicit Ctx(std::string_view text) : text_(text), has_text_(true) {}
  bool has_text() const { return has_text_; }
  // The message with " at line L column C" for the position just before `offset`.
  std::string at(std::string message, std::size_t offset) const;
  // The same for a position that counts the byte at `offset` (the byte looked at).
  std::string at_peek(std::string message, std::size_t offset) const;

 private:
  std::string_view text_;
  bool has_text_ = false;
};

template <class T>
using Reader = std::function<Result<T>(const Node&, const Ctx&)>;

// How a found value is named in errors: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_text(const Node& n);
// "invalid type: {found}, expected {expected}", placed where the value stands.
std::string invalid_type(const Node& n, const Ctx& c, std::string_view expected);
// "invalid value: {found}, expected {expected}", placed after the value.
std::string invalid_value(const Node& n, const Ctx& c, std::string_view expected);

// Primitive readers.
Result<bool> read_bool(const Node& n, const Ctx& c);
Result<std::string> read_string(const Node& n, const Ctx& c);
Result<uint8_t> read_u8(const Node& n, const Ctx& c);
Result<uint16_t> read_u16(const Node& n, const Ctx& c);
Result<uint32_t> read_u32(const Node& n, const Ctx& c);
Result<uint64_t> read_u64(const Node& n, const Ctx& c);
Result<int32_t> read_i32(const Node& n, const Ctx& c);
Result<int64_t> read_i64(const Node& n, const Ctx& c);
Result<double> read_f64(const Node& n, const Ctx& c);
// Any JSON value; in an object that repeats a key the last one counts.
Result<Json> read_any(const Node& n, const Ctx& c);
// Any JSON value whose objects, at every depth, name each key once: a repeat is refused as a
// record's field given twice is ("duplicate field `x`"), never resolved to one of its values.
Result<Json> read_any_unique_keys(const Node& n, const Ctx& c);
Json to_json(const Node& n);

// Null gives none; anything else is read by the inner reader.
template <class T>
Reader<std::optional<T>> optional(Reader<T> inner) {
  return [inner = std::move(inner)](const Node& n, const Ctx& c) -> Result<std::optional<T>> {
    if (n.kind == Node::Kind::Null) return std::optional<T>{};
    auto r = inner(n, c);
    if (!r) return fail(std::move(r.error()));
    return std::optional<T>{std::move(*r)};
  };
}

template <class T>
Reader<std::vector<T>> list(Reader<T> inner) {
  return [inner = std::move(inner)](const Node& n, const Ctx& c) -> Result<std::vector<T>> {
    if (n.kind != Node::Kind::Array) return fail(invalid_type(n, c, "a sequence"));
    std::vector<T> out;
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
      auto r = inner(item, c);
      if (!r) return fail(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  };
}

// An object read as a map ordered by key; a repeated key keeps its last value.
template <class T>
Reader<std::map<std::string, T>> map_of(Reader<T> inner) {
  return [inner = std::move(inner)](const Node& n, const Ctx& c) -> Result<std::map<std::string, T>> {
    if (n.kind != Node::Kind::Object) return fail(invalid_type(n, c, "a map"));
    std::map<std::string, T> out;
    for (std::size_t k = 0; k < n.keys.size(); ++k) {
      auto r = inner(n.items[k], c);
      if (!r) return fail(std::move(r.error()));
      out.insert_or_assign(n.keys[k], std::move(*r));
    }
    return out;
  };
}

// A word out of a fixed list, given as a string or as an object holding the word as its only key
// with null as its value.
template <class E>
Reader<E> word_of(std::string_view type_name, std::vector<std::pair<std::string_view, E>> words);
std::string unknown_variant_text(std::string_view word, const std::vector<std::string_view>& words);

// One field of a record: its key, whether it must be given, and how it is read into the record.
template <class T>
struct Field {
  std::string_view name;
  bool required = false;
  std::function<Outcome(const Node&, const Ctx&, T&)> read;
};

template <class T, class M>
Field<T> field(std::string_view name, M T::*member, Reader<M> reader, bool required = false) {
  return Field<T>{name, required, [member, reader = std::move(reader)](const Node& n, const Ctx& c, T& out) -> Outcome {
                    auto r = reader(n, c);
                    if (!r) return fail(std::move(r.error()));
                    out.*member = std::move(*r);
                    return {};
                  }};
}
template <class T, class M>
Field<T> required(std::string_view name, M T::*member, Reader<M> reader) {
  return field(name, member, std::move(reader), true);
}

template <class T>
struct Record {
  std::string_view name;  // errors say "struct {name}"
  std::vector<Field<T>> fields;
  bool array_form = true;
  // The record before any field is read: fields that are not given keep these values.
  std::function<T()> make = [] { return T{}; };
};

namespace detail {
std::string missing_field(const Ctx& c, std::string_view name, std::size_t offset);
std::string duplicate_field(const Ctx& c, std::string_view name, std::size_t offset);
std::string array_too_short(const Ctx& c, std::size_t index, std::string_view record, std::size_t count,
                            std::size_t offset);
std::string array_too_long(const Node& n, const Ctx& c, std::size_t fields);
}  // namespace detail

template <class T>
Result<T> read_record(const Record<T>& rec, const Node& n, const Ctx& c) {
  const std::string expected = "struct " + std::string(rec.name);
  T out = rec.make();
  const std::size_t nf = rec.fields.size();
  if (n.kind == Node::Kind::Object) {
    std::vector<bool> seen(nf, false);
    for (std::size_t k = 0; k < n.keys.size(); ++k) {
      std::size_t f = 0;
      while (f < nf && rec.fields[f].name != n.keys[k]) ++f;
      if (f == nf) continue;  // not one of ours: skipped
      if (seen[f]) return fail(detail::duplicate_field(c, rec.fields[f].name, n.key_ends[k]));
      seen[f] = true;
      if (auto r = rec.fields[f].read(n.items[k], c, out); !r) return fail(std::move(r.error()));
    }
    for (std::size_t f = 0; f < nf; ++f)
      if (rec.fields[f].required && !seen[f]) return fail(detail::missing_field(c, rec.fields[f].name, n.end));
    return out;
  }
  if (n.kind == Node::Kind::Array && rec.array_form) {
    for (std::size_t f = 0; f < nf; ++f) {
      if (f < n.items.size()) {
        if (auto r = rec.fields[f].read(n.items[f], c, out); !r) return fail(std::move(r.error()));
      } else if (rec.fields[f].required) {
        return fail(detail::array_too_short(c, f, rec.name, nf, n.end));
      }
    }
    if (n.items.size() > nf) return fail(detail::array_too_long(n, c, nf));
    return out;
  }
  return fail(invalid_type(n, c, expected));
}

template <class T>
Reader<T> record_reader(Record<T> rec) {
  auto shared = std::make_shared<Record<T>>(std::move(rec));
  return [shared](const Node& n, const Ctx& c) { return read_record(*shared, n, c); };
}

// Parses one JSON value from text into a node tree (syntax errors with positions).
Result<Node> parse_text(std::string_view text);
Node node_from_json(const Json& v);

// Reads a whole text: one value, surrounded only by space, tab, line feed and carriage return.
template <class T>
Result<T> read_text(std::string_view text, const Reader<T>& reader);
// Reads an already parsed value.
template <class T>
Result<T> read_value(const Json& value, const Reader<T>& reader) {
  const Node n = node_from_json(value);
  return reader(n, Ctx{});
}

namespace detail {
// Parses the value and checks what follows it; the reader runs between the two, so a value's
// own fault is reported before trailing text.
Result<Node> parse_first_value(std::string_view text, std::size_t& after);
Outcome check_trailing(std::string_view text, std::size_t after);
}  // namespace detail

template <class T>
Result<T> read_text(std::string_view text, const Reader<T>& reader) {
  std::size_t after = 0;
  auto node = detail::parse_first_value(text, after);
  if (!node) return fail(std::move(node.error()));
  auto value = reader(*node, Ctx{text});
  if (!value) return value;
  if (auto t = detail::check_trailing(text, after); !t) return fail(std::move(t.error()));
  return value;
}

template <class E>
Reader<E> word_of(std::string_view type_name, std::vector<std::pair<std::string_view, E>> words) {
  return [type_name, words = std::move(words)](const Node& n, const Ctx& c) -> Result<E> {
    std::vector<std::string_view> names;
    for (const auto& w : words) names.push_back(w.first);
    auto lookup = [&](const std::string& word, std::size_t offset) -> Result<E> {
      for (const auto& w : words)
        if (w.first == word) return w.second;
      return fail(c.at(unknown_variant_text(word, names), offset));
    };
    if (n.kind == Node::Kind::String) return lookup(n.s, n.end);
    if (n.kind == Node::Kind::Object && n.keys.size() == 1) {
      auto e = lookup(n.keys[0], n.key_ends[0]);
      if (!e) return e;
      if (n.items[0].kind != Node::Kind::Null) return fail(invalid_type(n.items[0], c, "unit variant"));
      return e;
    }
    return fail(invalid_type(n, c, "enum " + std::string(type_name)));
  };
}

}  // namespace kv::rec
