#pragma once
// The field readers' results as the JSON members of a document: null where a reader finds
// nothing. For a JSON value or a SavedVariables node alike.
#include <cmath>
#include <string_view>

#include "addon_data/fields.hpp"
#include "addon_data/items.hpp"
#include "core/json.hpp"

namespace kv {

template <class Value>
Json text_or_null(const Value& value, std::string_view name) {
  return json_or_null(json_string_field(value, name));
}
template <class Value>
Json integer_or_null(const Value& value, std::string_view name) {
  return json_or_null(json_i64_field(value, name));
}
// Written as a JSON float (95 as 95.0); a value that is not finite has no JSON form.
template <class Value>
Json float_or_null(const Value& value, std::string_view name) {
  const auto v = json_f64_field(value, name);
  return v && std::isfinite(*v) ? Json(*v) : Json();
}
template <class Value>
Json bool_or_null(const Value& value, std::string_view name) {
  const Value* m = json_member(value, name);
  return m && m->is_boolean() ? Json(m->template get<bool>()) : Json();
}

}  // namespace kv
