#pragma once
// The one step of the byte scans that the compiler's vector extension cannot say portably: a
// 16-byte mask folded to one bit per byte. SSE2 has an instruction for it; elsewhere (Apple
// silicon) a multiply gathers the bits.
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv::platform {

using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Bit i is the top bit of byte i, gathered without SSE2: each 8-byte half's top bits, masked,
// are multiplied into its top byte.
inline uint32_t top_bits16_portable(Bytes16 v) {
  uint64_t lo, hi;
  std::memcpy(&lo, &v, 8);
  std::memcpy(&hi, reinterpret_cast<const char*>(&v) + 8, 8);
  const auto gather = [](uint64_t w) -> uint32_t {
    if constexpr (std::endian::native != std::endian::little) w = __builtin_bswap64(w);
    return static_cast<uint32_t>(((w & 0x8080808080808080ULL) * 0x0002040810204081ULL) >> 56);
  };
  return gather(lo) | (gather(hi) << 8);
}

// Bit i is the top bit of byte i, as SSE2's movemask gives it.
inline uint32_t top_bits16(Bytes16 v) {
#if defined(__SSE2__)
  return static_cast<uint32_t>(_mm_movemask_epi8(reinterpret_cast<__m128i>(v)));
#else
  return top_bits16_portable(v);
#endif
}

}  // namespace kv::platform
