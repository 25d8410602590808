#pragma once
// Sixteen bytes looked at in one step, through the compiler's vector extension (SSE2 or NEON
// underneath), for the scans of the combat-log line path.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/simd.hpp"

namespace kv::combatlog {

using Bytes16 = platform::Bytes16;

inline Bytes16 load16(const unsigned char* p) {
  Bytes16 b;
  std::memcpy(&b, p, 16);
  return b;
}

template <class V>
inline Bytes16 as_bytes(V v) {
  return reinterpret_cast<Bytes16>(v);
}

// One bit per byte of a mask (bit i for byte i).
inline uint32_t bits_of(Bytes16 mask) { return platform::top_bits16(mask); }

}  // namespace kv::combatlog
