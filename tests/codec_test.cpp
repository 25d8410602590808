/*
 * Checks the base64, base64url, base32 and hex codecs and SHA-256 against fixed answers, round
 * trips and lists of refused text. The decoders return an optional, so an empty result and a
 * refusal stay distinct: nullopt means malformed input, while an empty string is a valid decoding.
 * Base32 decoding also takes a SpareBits argument that relaxes the check on leftover bits. The
 * tests share no state beyond the constant vector table and can run in any order.
 */
#include "crypto/codec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using kv::SpareBits;

struct Vector {
  std::string bytes;
  std::string base64;
  std::string base64url;
  std::string base32;
  std::string hex;
};

// RFC 4648, section 10 (base32 without its "=" padding; base64url the same as base64 here,
// without padding).
const Vector kRfc4648[] = {
    {"", "", "", "", ""},
    {"f", "Zg==", "Zg", "MY", "66"},
    {"fo", "Zm8=", "Zm8", "MZXQ", "666f"},
    {"foo", "Zm9v", "Zm9v", "MZXW6", "666f6f"},
    {"foob", "Zm9vYg==", "Zm9vYg", "MZXW6YQ", "666f6f62"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "MZXW6YTB", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI", "666f6f626172"},
};

TEST(Codec, Rfc4648VectorsEncodeAndDecode) {
  for (const auto& v : kRfc4648) {
    SCOPED_TRACE(v.bytes);
    EXPECT_EQ(kv::base64_encode(v.bytes), v.base64);
    EXPECT_EQ(kv::base64_decode(v.base64), v.bytes);
    EXPECT_EQ(kv::base64url_encode(v.bytes), v.base64url);
    EXPECT_EQ(kv::base64url_decode(v.base64url), v.bytes);
    EXPECT_EQ(kv::base32_encode(v.bytes), v.base32);
    EXPECT_EQ(kv::base32_decode(v.base32), v.bytes);
    EXPECT_EQ(kv::hex_encode(v.bytes), v.hex);
    EXPECT_EQ(kv::hex_decode(v.hex), v.bytes);
  }
}

TEST(Codec, AlphabetsDifferOnlyWhereTheyShould) {
  // These 24 bits split into the 6-bit values 62, 63, 62, 63, the two positions where the
  // alphabets differ.
  const std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(kv::base64_encode(bytes), "+/+/");
  EXPECT_EQ(kv::base64url_encode(bytes), "-_-_");
  EXPECT_EQ(kv::base64_decode("-_-_"), std::nullopt);
  EXPECT_EQ(kv::base64url_decode("+/+/"), std::nullopt);
}

TEST(Codec, EveryLengthAndByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Steps of one up to 40 pass through every group remainder of each codec several times; after
  // that the lengths jump to 77, 114 and so on up to 225.
  for (std::size_t n = 0; n <= all.size(); n += (n < 40 ? 1 : 37)) {
    const std::string bytes = all.substr(all.size() - n);
    SCOPED_TRACE(n);
    EXPECT_EQ(kv::base64_decode(kv::base64_encode(bytes)), bytes);
    EXPECT_EQ(kv::base64url_decode(kv::base64url_encode(bytes)), bytes);
    EXPECT_EQ(kv::base32_decode(kv::base32_encode(bytes)), bytes);
    EXPECT_EQ(kv::hex_decode(kv::hex_encode(bytes)), bytes);
  }
}

TEST(Codec, StandardBase64AcceptsOnlyTheCanonicalText) {
  // In "QR==" the characters are 16 and 17, which leaves the four bits 0001 after the byte 0x41;
  // "QQ==" leaves 0000 and is accepted.
  const char* refused[] = {
      "QQ=",       // padding short
      "QQ",        // padding missing
      "QQ===",     // padding long
      "QR==",      // unused bits set
      "QUF=",      // unused bits set
      "QUFB=",     // padding where none belongs
      "=", "====", "Q", "Q===",
      "QQ==QQ==",  // data after the padding
      " QQ==", "QQ==\n", "QQ ==", "QU\r\nFB",
      "Zm9v-_8=",  // URL-safe characters
  };
  for (const char* text : refused) EXPECT_EQ(kv::base64_decode(text), std::nullopt) << text;
  // The explicit length keeps the trailing NUL in the input; built from the bare literal, the
  // string would end before it and decode.
  EXPECT_EQ(kv::base64_decode(std::string("QQ==\0", 5)), std::nullopt);
  EXPECT_EQ(kv::base64_decode("QQ=="), "A");
  EXPECT_EQ(kv::base64_decode("QUE="), "AA");
}

TEST(Codec, UrlSafeBase64RefusesPaddingAndUnusedBits) {
  const char* refused[] = {"QQ==", "QQ=", "QUE=", "QR", "QUF", "Q", "Q Q", "+/8"};
  for (const char* text : refused) EXPECT_EQ(kv::base64url_decode(text), std::nullopt) << text;
  // The values 62, 63, 60 give 0xfb, 0xff and two zero bits left over, so the strict check passes.
  EXPECT_EQ(kv::base64url_decode("-_8"), "\xfb\xff");
}

TEST(Codec, Base32Decoding) {
  // Lower case, digits outside 2-7, padding, white space.
  for (const char* text : {"my", "M0", "M1", "M8", "M9", "MY======", "MY ", "MZXW6=="})
    EXPECT_EQ(kv::base32_decode(text), std::nullopt) << text;
  // Lengths no encoder writes (1, 3 or 6 characters past a whole group).
  for (const char* text : {"M", "MZX", "MZXW6Y", "MZXW6YTBM"})
    EXPECT_EQ(kv::base32_decode(text), std::nullopt) << text;
  // Unused bits of the last character: refused when strict, dropped otherwise.
  EXPECT_EQ(kv::base32_decode("MZ"), std::nullopt);
  // M and Z are 01100 and 11001: eight bits make "f" (0x66) and the remaining 01 is dropped.
  EXPECT_EQ(kv::base32_decode("MZ", SpareBits::ignored), "f");
  // Five bits make no whole byte, so the lenient mode yields an empty string where the strict one
  // refuses the length. The alphabet check still applies.
  EXPECT_EQ(kv::base32_decode("M", SpareBits::ignored), "");
  EXPECT_EQ(kv::base32_decode("m", SpareBits::ignored), std::nullopt);
}

TEST(Codec, HexDecoding) {
  // Both letter cases decode, whereas encoding writes lower case. The length argument is needed
  // because the first byte is NUL.
  EXPECT_EQ(kv::hex_decode("00fFaB"), std::string("\x00\xff\xab", 3));
  for (const char* text : {"0", "abc", "0g", " 00", "0x00"}) EXPECT_EQ(kv::hex_decode(text), std::nullopt) << text;
  EXPECT_EQ(kv::hex_encode(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

TEST(Codec, Sha256KnownAnswers) {
  // FIPS 180-4 examples.
  EXPECT_EQ(kv::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(kv::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // At 56 bytes the message leaves no room for the padding byte and the 8-byte length in its
  // 64-byte block, so a second block is needed.
  EXPECT_EQ(kv::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes fill exactly 15625 blocks, which puts the padding in a block of its own.
  EXPECT_EQ(kv::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  const auto raw = kv::sha256("abc");
  EXPECT_EQ(kv::hex_encode(kv::as_bytes_view(raw)), kv::sha256_hex("abc"));
}

}  // namespace
