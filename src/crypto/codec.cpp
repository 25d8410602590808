/*
 * Turns raw bytes into ASCII text and back, and computes SHA-256 digests and MACs. Both base64
 * forms go through one pair of libsodium wrappers that differ only in the variant passed, base32
 * and hex are coded by hand, and hashing is left to OpenSSL. The decoders return none for text
 * they refuse, while a failure inside OpenSSL throws. No state is kept between calls.
 */
#include "crypto/codec.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <stdexcept>

namespace kv {

namespace {

std::string sodium_encode(std::string_view bytes, int variant) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  // The libsodium macro counts the terminating NUL as well, so the buffer is one byte longer than
  // the text.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), in, bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// libsodium's decoder already refuses non-canonical padding, non-zero unused bits and (without an
// ignore set) any character outside the alphabet.
std::optional<std::string> sodium_decode(std::string_view text, int variant) {
  // Each 4 characters give 3 bytes, and the extra 3 cover an unpadded tail: 7 characters reserve 6
  // bytes and decode to 5.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // With a null end pointer libsodium fails on characters left unread after the base64 text,
  // instead of reporting where it stopped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, variant) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return sodium_encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<std::string> base64_decode(std::string_view text) {
  return sodium_decode(text, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64url_encode(std::string_view bytes) {
  return sodium_encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  return sodium_decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

// Bits gather in `acc` and leave five at a time from the top. The single byte FF gives 31, written
// "7", then the three left-over ones are shifted up by two to 28, written "4", so the text is
// "74".
std::string base32_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : bytes) {
    acc = (acc << 8) | static_cast<std::uint8_t>(ch);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(acc >> bits) & 31]);
    }
    // Drops the bits already written; at most 4 remain, so the next shift by 8 cannot overflow.
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(kBase32Alphabet[(acc << (5 - bits)) & 31]);
  return out;
}

std::optional<std::string> base32_decode(std::string_view text, SpareBits spare) {
  std::string out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base32_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
    acc &= (1u << bits) - 1;
  }
  // Five or more bits left over mean a character no encoder writes; left-over bits set mean a
  // second text for the same bytes.
  if (spare == SpareBits::must_be_zero && (bits >= 5 || acc != 0)) return std::nullopt;
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // Where char is signed, a byte from 80 up would be negative and index outside the digit table
    // without this cast.
    const auto b = static_cast<std::uint8_t>(ch);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  // The loop reads characters in pairs, so an odd length would make text[i + 1] run past the end.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]), lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size())
    throw std::runtime_error("SHA-256 failed inside OpenSSL");
  return digest;
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(as_bytes_view(sha256(bytes))); }

std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view bytes) {
  std::array<std::uint8_t, 32> mac{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), mac.data(), &len) ==
          nullptr ||
      len != mac.size())
    throw std::runtime_error("HMAC-SHA-256 failed inside OpenSSL");
  return mac;
}

}  // namespace kv
