#include "release/release_key.hpp"

#include <sodium.h>

#include <cstring>

#include "crypto/codec.hpp"
#include "core/text.hpp"

namespace kv {

namespace {

// The y coordinate (the sign bit of x cleared) is below p = 2^255 - 19.
bool y_is_canonical(const std::array<std::uint8_t, 32>& b) {
  if ((b[31] & 0x7F) != 0x7F) return true;
  for (int k = 30; k >= 1; --k)
    if (b[k] != 0xFF) return true;
  return b[0] < 0xED;
}

// y = 1 or y = p - 1, the two points whose x is 0; their encoding with the sign bit set names no
// point.
bool x_is_zero(const std::array<std::uint8_t, 32>& b) {
  std::array<std::uint8_t, 32> y = b;
  y[31] &= 0x7F;
  std::array<std::uint8_t, 32> one{};
  one[0] = 1;
  std::array<std::uint8_t, 32> p_minus_one;
  p_minus_one.fill(0xFF);
  p_minus_one[0] = 0xEC;
  p_minus_one[31] = 0x7F;
  return y == one || y == p_minus_one;
}

// RFC 8032 point decoding. libsodium recovers x and checks the curve equation (an addition of the
// point to itself fails when it cannot), but it also takes a y at or above p and a set sign bit
// on x = 0, which the RFC refuses: both are checked here first.
bool decodes_to_point(const std::array<std::uint8_t, 32>& b) {
  if (!y_is_canonical(b)) return false;
  if ((b[31] & 0x80) && x_is_zero(b)) return false;
  unsigned char sum[crypto_core_ed25519_BYTES];
  return crypto_core_ed25519_add(sum, b.data(), b.data()) == 0;
}

}  // namespace

std::optional<VerifyingKey> verifying_key_from_text(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  auto bytes = base64_decode(unicode_trim(text));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  VerifyingKey key;
  std::memcpy(key.bytes.data(), bytes->data(), 32);
  if (!decodes_to_point(key.bytes)) return std::nullopt;
  return key;
}

std::optional<VerifyingKey> release_public_key() { return verifying_key_from_text(kBuiltInReleaseKeyText); }

}  // namespace kv
