// The portable fold of a 16-byte mask (the one systems without SSE2 use) against SSE2's movemask,
// so both paths run here: every pattern of top bits, under lower bits all clear, all set (the
// masks of a comparison are whole bytes of ones or zeros) and random.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "platform/simd.hpp"

namespace kv {
namespace {

using platform::Bytes16;

// Byte i gets its top bit from bit i of `tops` and its lower seven bits from `low`.
Bytes16 with_top_bits(uint32_t tops, const unsigned char (&low)[16]) {
  Bytes16 v;
  for (int i = 0; i < 16; ++i) v[i] = static_cast<unsigned char>(((tops >> i) & 1u) << 7 | (low[i] & 0x7F));
  return v;
}

TEST(Simd, ThePortableFoldGivesWhatSse2Gives) {
  std::mt19937 rng(20240611);
  const auto random_low = [&](unsigned char (&low)[16]) {
    for (unsigned char& b : low) b = static_cast<unsigned char>(rng());
  };
  unsigned char zeros[16] = {}, ones[16], random[16];
  for (unsigned char& b : ones) b = 0x7F;
  std::size_t mismatches = 0;
  for (uint32_t tops = 0; tops < (1u << 16); ++tops) {
    random_low(random);
    for (const auto* low : {&zeros, &ones, &random}) {
      const Bytes16 v = with_top_bits(tops, *low);
      const uint32_t portable = platform::top_bits16_portable(v);
      // The pattern itself, whichever path the build takes.
      if (portable != tops || platform::top_bits16(v) != tops) {
        if (++mismatches <= 5) ADD_FAILURE() << std::hex << "tops " << tops << ": portable " << portable;
      }
#if defined(__SSE2__)
      const auto sse2 = static_cast<uint32_t>(_mm_movemask_epi8(reinterpret_cast<__m128i>(v)));
      if (portable != sse2 && ++mismatches <= 5) ADD_FAILURE() << std::hex << "tops " << tops << ": sse2 " << sse2;
#endif
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace kv
