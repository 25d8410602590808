#pragma once
// The field readers' results as the JSON members of a document: null where a reader finds
// nothing.
#include <cmath>
#include <string_view>

#include "addon_data/fields.hpp"
#include "addon_data/items.hpp"
#include "core/json.hpp"

namespace kv {

inline Json text_or_null(const Json& value, std::string_view name) {
  return json_or_null(json_string_field(value, name));
}
inline Json integer_or_null(const Json& value, std::string_view name) {
  return json_or_null(json_i64_field(value, name));
}
// Written as a JSON float (95 as 95.0); a value that is not finite has no JSON form.
inline Json float_or_null(const Json& value, std::string_view name) {
  const auto v = json_f64_field(value, name);
  return v && std::isfinite(*v) ? Json(*v) : Json();
}
inline Json bool_or_null(const Json& value, std::string_view name) {
  const Json* m = json_member(value, name);
  return m && m->is_boolean() ? *m : Json();
}

}  // namespace kv
