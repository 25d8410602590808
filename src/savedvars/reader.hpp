#pragma once
// Reads the game's SavedVariables files: Lua source text that assigns constant values (mostly
// nested table constructors) to global names. Nothing is executed; the accepted grammar is a
// superset of what the game writes, and anything else is an error with its line.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "savedvars/tree.hpp"

namespace kv {

// Null, boolean, signed 64-bit integer, finite double, text, array or object (keys in byte order).
using SavedVarsValue = Json;

struct SavedVarsError {
  std::string message;  // short lowercase text, e.g. "unterminated table"
  std::int64_t line = 0;  // 1-based

  bool operator==(const SavedVarsError&) const = default;
};

// The whole file as a tree whose root is the object of every top-level name: what the document
// builders walk. The same values, rules and errors as parse_saved_variables.
std::expected<SavedVarsTree, SavedVarsError> read_saved_variables_tree(std::string_view bytes);

// The whole file as an object of every top-level name (a name assigned nil is present as null;
// a name assigned twice keeps its last value). The first error ends the parse.
std::expected<Json, SavedVarsError> parse_saved_variables(std::string_view bytes);

// The value of one top-level name, or nothing when the file does not assign it. An error
// anywhere in the file fails the read, also when it lies in another variable.
std::expected<std::optional<Json>, SavedVarsError> read_saved_variable(std::string_view bytes,
                                                                       std::string_view name);

}  // namespace kv
