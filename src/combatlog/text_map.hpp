#pragma once
// Hash maps keyed by text that are looked up with a view of the line, without building a string.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/text_hash.hpp"

namespace kv {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return hash_text(s); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace kv
