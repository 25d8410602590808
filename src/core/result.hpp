#pragma once
// Every fallible operation gives its value or a short lowercase error text without a final
// full stop; the caller puts that text into a sentence of its own.
#include <expected>
#include <string>

namespace kv {

template <class T>
using Result = std::expected<T, std::string>;

// For operations that give nothing on success.
using Outcome = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace kv
