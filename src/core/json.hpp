#pragma once
// Writing JSON. Values built by the app (documents, envelopes, replies, control.json, the secrets
// file) use kv::Json, whose object keys are kept in byte order; settings.json and state.json use
// kv::OrderedJson to keep their declared field order. An invalid UTF-8 byte never throws: it is
// written as U+FFFD.
#include <nlohmann/json.hpp>
#include <string>

namespace kv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline std::string dump_compact(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}
inline std::string dump_compact(const OrderedJson& v) {
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
// Two-space indentation, no newline after the last bracket.
inline std::string dump_pretty(const Json& v) {
  return v.dump(2, ' ', false, Json::error_handler_t::replace);
}
inline std::string dump_pretty(const OrderedJson& v) {
  return v.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace kv
