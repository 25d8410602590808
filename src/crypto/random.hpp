#pragma once
// Bytes from the operating system's random source. Without it the app can make neither keys,
// nonces nor tokens, so a failing source is logged at ERROR and ends the process.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kv {

void fill_random(std::span<std::uint8_t> out);
// For long-lived secrets (keys): the same source, kept apart from the one nonces come from.
void fill_random_private(std::span<std::uint8_t> out);
std::string random_bytes(std::size_t n);

namespace detail {
// What a failing random source leads to: logs and ends the process with status 1.
[[noreturn]] void random_source_failed();
}  // namespace detail

}  // namespace kv
