#pragma once
// Writing JSON. Values built by the app (documents, envelopes, replies, control.json, the secrets
// file) use kv::Json, whose object keys are kept in byte order; settings.json and state.json use
// kv::OrderedJson to keep their declared field order. An invalid UTF-8 byte never throws: it is
// written as U+FFFD.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace kv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The texts are exactly those of nlohmann's own dump; documents of some megabytes are written
// straight into one string, without its per-character output calls.
std::string dump_compact(const Json& v);
std::string dump_compact(const OrderedJson& v);
// Two-space indentation, no newline after the last bracket.
std::string dump_pretty(const Json& v);
std::string dump_pretty(const OrderedJson& v);
// The same texts, added at the end of `out`.
void append_compact(std::string& out, const Json& v);
void append_pretty(std::string& out, const Json& v);

// Adds a member at the end of an ordered object without looking for the key first. For building
// large objects from maps whose keys are already unique (a plain insert searches linearly).
inline void append_new_member(OrderedJson& object, std::string key, OrderedJson value) {
  if (!object.is_object()) object = OrderedJson::object();
  auto& members = static_cast<std::vector<std::pair<const std::string, OrderedJson>>&>(
      object.get_ref<OrderedJson::object_t&>());
  members.emplace_back(std::move(key), std::move(value));
}

}  // namespace kv
