#pragma once
// Sixteen bytes looked at in one step, through the compiler's vector extension (SSE2 or NEON
// underneath), for the scans of the combat-log line path.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kv::combatlog {

using Bytes16 = unsigned char __attribute__((vector_size(16)));

inline Bytes16 load16(const unsigned char* p) {
  Bytes16 b;
  std::memcpy(&b, p, 16);
  return b;
}

template <class V>
inline Bytes16 as_bytes(V v) {
  return reinterpret_cast<Bytes16>(v);
}

inline bool any_set(Bytes16 mask) {
  uint64_t lo, hi;
  std::memcpy(&lo, &mask, 8);
  std::memcpy(&hi, reinterpret_cast<const char*>(&mask) + 8, 8);
  return (lo | hi) != 0;
}

// Index of the first nonzero byte of a mask that has one.
inline std::size_t first_set(Bytes16 mask) {
  uint64_t lo, hi;
  std::memcpy(&lo, &mask, 8);
  std::memcpy(&hi, reinterpret_cast<const char*>(&mask) + 8, 8);
  const auto in_word = [](uint64_t w) -> std::size_t {
    if constexpr (std::endian::native == std::endian::little)
      return static_cast<std::size_t>(__builtin_ctzll(w)) / 8;
    else
      return static_cast<std::size_t>(__builtin_clzll(w)) / 8;
  };
  return lo ? in_word(lo) : 8 + in_word(hi);
}

// One bit per byte of a mask (bit i for byte i), as SSE's movemask gives it.
inline uint32_t bits_of(Bytes16 mask) {
  uint64_t lo, hi;
  std::memcpy(&lo, &mask, 8);
  std::memcpy(&hi, reinterpret_cast<const char*>(&mask) + 8, 8);
  const auto gather = [](uint64_t w) -> uint32_t {
    if constexpr (std::endian::native != std::endian::little) w = __builtin_bswap64(w);
    return static_cast<uint32_t>(((w & 0x8080808080808080ULL) * 0x0002040810204081ULL) >> 56);
  };
  return gather(lo) | (gather(hi) << 8);
}

}  // namespace kv::combatlog
