#pragma once
// The release key: the Ed25519 public key every release manifest must be signed with.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kv {

// The built-in key text (44 characters of standard base64 and a line feed), set by the build.
extern const std::string_view kBuiltInReleaseKeyText;

// A public key whose 32 bytes decode to a point of the curve. No small-order test is made here:
// a small-order key is refused by the signature check instead.
struct VerifyingKey {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const VerifyingKey&) const = default;
};

// The key of a text: white space at both ends removed, strict standard base64, exactly 32 bytes,
// and a canonical encoding of a curve point (RFC 8032 decoding); else none.
std::optional<VerifyingKey> verifying_key_from_text(std::string_view text);

// The built-in key, or none when its text is not a valid key.
std::optional<VerifyingKey> release_public_key();

}  // namespace kv
