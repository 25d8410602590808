#pragma once
// A hash for the short texts the hot maps are keyed by (unit GUIDs, player and unit names): a few
// multiplications over 8-byte words instead of the standard library's byte-wise mixing. Only
// lookups use it; no map whose order reaches output iterates in hash order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kv {

namespace text_hash_detail {

inline uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
inline uint64_t load8(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t load4(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline constexpr uint64_t kSeed = 0x9E3779B97F4A7C15ull;
inline constexpr uint64_t kOdd1 = 0xA0761D6478BD642Full;
inline constexpr uint64_t kOdd2 = 0xE7037ED1A0B428DBull;

}  // namespace text_hash_detail

inline std::size_t hash_text(std::string_view text) {
  using namespace text_hash_detail;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  uint64_t h = kSeed ^ n;
  while (n > 16) {
    h = mix(load8(p) ^ kOdd1 ^ h, load8(p + 8) ^ kOdd2);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = load8(p);
    b = load8(p + n - 8);
  } else if (n >= 4) {
    a = load4(p);
    b = load4(p + n - 4);
  } else if (n > 0) {
    a = uint64_t{p[0]} << 16 | uint64_t{p[n / 2]} << 8 | p[n - 1];
  }
  return static_cast<std::size_t>(mix(a ^ kOdd1 ^ h, b ^ kOdd2 ^ n));
}

}  // namespace kv
