#pragma once
// Byte codecs and digests shared across the app: standard and URL-safe base64, base32, hex and
// SHA-256. Bytes travel as std::string (any byte values); texts are ASCII.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv {

// Standard base64 (A-Z a-z 0-9 + /) with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict: the padding must be exactly what the encoder writes, the unused bits of the last
// character must be zero, and nothing else (no white space, no line breaks) may appear, so every
// byte string has exactly one accepted text.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe base64 (A-Z a-z 0-9 - _) without padding.
std::string base64url_encode(std::string_view bytes);
// Strict in the same way: no "=", zero unused bits, nothing outside the alphabet.
std::optional<std::string> base64url_decode(std::string_view text);

// Base32 with the alphabet A-Z 2-7, most significant bits first, no padding; a last partial
// group is filled with zero bits.
std::string base32_encode(std::string_view bytes);
enum class SpareBits { must_be_zero, ignored };
// Upper-case alphabet only, no padding. With `must_be_zero` the length must be one an encoder
// can produce and the unused bits of the last character must be zero; with `ignored` every
// complete 8 bits make a byte and whatever is left over is dropped.
std::optional<std::string> base32_decode(std::string_view text,
                                         SpareBits spare = SpareBits::must_be_zero);

// Two lowercase hexadecimal digits per byte, in order.
std::string hex_encode(std::string_view bytes);
// A hexadecimal digit's value (either letter case), or -1.
int hex_digit_value(char c);
// An even number of hexadecimal digits, either letter case.
std::optional<std::string> hex_decode(std::string_view text);

// SHA-256 (FIPS 180-4).
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// The digest as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// HMAC-SHA-256 (RFC 2104) of the bytes under the key.
std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view bytes);

// A view of raw bytes as the std::string_view the codecs take.
inline std::string_view as_bytes_view(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace kv
