#pragma once
// The one way the document builders read the addons' tables: every member is taken through
// these readers, so a text where a number belongs, an empty text or a fractional count is
// treated the same everywhere. Lua lists are walked in the numeric order of their indexes.
//
// Each reader takes either a JSON value (replies of the service, values built in code) or a node
// of a SavedVariables tree (what the reader makes of the addons' files); both run the same code.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "savedvars/tree.hpp"

namespace kv {

// The member of an object, or nullptr when the value is no object or has no such member.
const Json* json_member(const Json& value, std::string_view name);
const SavedVarsNode* json_member(const SavedVarsNode& value, std::string_view name);

// A number member as a signed 64-bit integer: integers as they are (unsigned ones above the
// range give the largest value), doubles cut toward zero and held within the range (NaN gives
// 0). Any other type, or no member, gives nothing.
std::optional<std::int64_t> json_i64_field(const Json& value, std::string_view name);
std::optional<std::int64_t> json_i64_field(const SavedVarsNode& value, std::string_view name);
// A number member as a double.
std::optional<double> json_f64_field(const Json& value, std::string_view name);
std::optional<double> json_f64_field(const SavedVarsNode& value, std::string_view name);
// A text member that is not empty.
std::optional<std::string> json_string_field(const Json& value, std::string_view name);
std::optional<std::string> json_string_field(const SavedVarsNode& value, std::string_view name);
// json_i64_field then format_utc_timestamp; null when the member gives nothing.
Json json_timestamp_field(const Json& value, std::string_view name);
Json json_timestamp_field(const SavedVarsNode& value, std::string_view name);

// "%Y-%m-%dT%H:%M:%SZ" in UTC (times before 1970 included); years outside 0000-9999 are written
// in the signed expanded form (+10000, -0001). Null beyond the years -262144 to 262143.
Json format_utc_timestamp(std::int64_t unix_secs);

// The bytes of a value the caller has found to be a text.
inline std::string_view text_view(const Json& text) { return text.get_ref<const std::string&>(); }
inline std::string_view text_view(const SavedVarsNode& text) { return text.text(); }

template <class Value>
struct BasicLuaEntry {
  std::int64_t index = 0;
  const Value* value = nullptr;  // points into the walked list
};
template <class Value>
using BasicLuaEntries = std::vector<BasicLuaEntry<Value>>;

using LuaEntry = BasicLuaEntry<Json>;
using LuaEntries = BasicLuaEntries<Json>;
using NodeEntry = BasicLuaEntry<SavedVarsNode>;
using NodeEntries = BasicLuaEntries<SavedVarsNode>;

// The entries of a list read from Lua, in index order: an array gives 1, 2, 3...; an object its
// members whose names are signed decimals, sorted by value (equal values keep their key order);
// anything else, or nullptr, nothing. The entries point into `list`.
LuaEntries lua_list_entries(const Json* list);
NodeEntries lua_list_entries(const SavedVarsNode* list);
inline LuaEntries lua_list_entries(std::nullptr_t) { return {}; }

// A position in a walk over Lua list entries, for the builders that take one entry at a time.
template <class Value>
struct BasicLuaCursor {
  const BasicLuaEntries<Value>& entries;
  std::size_t next = 0;

  // The next entry, or nullptr at the end.
  const BasicLuaEntry<Value>* take() { return next < entries.size() ? &entries[next++] : nullptr; }
};
using LuaCursor = BasicLuaCursor<Json>;
using NodeCursor = BasicLuaCursor<SavedVarsNode>;

// An optional '+' or '-' and one or more ASCII digits, nothing else, within the signed 64-bit
// range.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);
// Unicode white space trimmed at both ends, then an optional '+' and one or more ASCII digits,
// below 2^64.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace kv
