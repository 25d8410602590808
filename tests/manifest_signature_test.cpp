// The release manifest's signature: the release key, the strict base64 of the signature, and the
// Ed25519 check with its refusals, on envelopes from the test signer.
#include <gtest/gtest.h>

#include "crypto/codec.hpp"
#include "release/release_key.hpp"
#include "release/verify.hpp"
#include "support/expected.hpp"
#include "support/manifest_signer.hpp"

namespace kv {
namespace {

using testing::ManifestSigner;
using Fault = ManifestSigner::Fault;

constexpr std::string_view kPayload = R"({"schema":1,"sequence":12,"issued_at":"2025-03-01T12:00:00Z"})";

std::string verify_result(const SignedManifest& m, const std::optional<VerifyingKey>& key) {
  auto r = verify_signed_manifest(m, key);
  return r ? "ok " + dump_compact(*r) : r.error();
}

TEST(ManifestSignature, SignerCases) {
  const ManifestSigner signer;
  const std::string ok = "ok " + dump_compact(Json::parse(kPayload));
  struct Case {
    const char* name;
    Fault fault;
    std::string result;
  } cases[] = {
      {"good", Fault::None, ok},
      {"a trailing line feed", Fault::TrailingLineFeed, ok},
      {"a flipped payload byte", Fault::FlippedPayloadByte, "manifest signature does not verify"},
      {"S + L", Fault::NonCanonicalS, "manifest signature does not verify"},
      {"small-order R", Fault::SmallOrderR, "manifest signature does not verify"},
      {"63 bytes", Fault::SixtyThreeBytes, "signature has the wrong length"},
      {"no padding", Fault::NoPadding, "signature is not base64"},
      {"a line break inside", Fault::LineBreakInside, "signature is not base64"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_result(signer.signed_manifest(kPayload, c.fault), signer.key()), c.result) << c.name;
}

// The refused signatures satisfy the verification equation itself: what refuses them is the
// check on S and on small orders, not a wrong value.
TEST(ManifestSignature, TheRefusalsAreTheStrictChecksNotTheEquation) {
  const ManifestSigner signer;
  for (Fault fault : {Fault::None, Fault::NonCanonicalS, Fault::SmallOrderR}) {
    const SignedManifest m = signer.signed_manifest(kPayload, fault);
    EXPECT_TRUE(testing::ed25519_equation_holds(*base64_decode(m.signature), signer.key(), kPayload))
        << static_cast<int>(fault);
  }
  const auto [key, m] = ManifestSigner::small_order_key_manifest(kPayload);
  EXPECT_TRUE(verifying_key_from_text(base64_encode(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), 32))))
      << "a small-order key is a key; its signatures are what is refused";
  EXPECT_TRUE(testing::ed25519_equation_holds(*base64_decode(m.signature), key, kPayload));
  EXPECT_EQ(verify_result(m, key), "manifest signature does not verify");
  // Changing the payload breaks the equation, as a control.
  EXPECT_FALSE(testing::ed25519_equation_holds(*base64_decode(signer.signed_manifest(kPayload).signature),
                                               signer.key(), "x"));
}

TEST(ManifestSignature, OtherCases) {
  const ManifestSigner signer, other;
  SignedManifest good = signer.signed_manifest(kPayload);

  EXPECT_EQ(verify_result(good, other.key()), "manifest signature does not verify") << "a foreign key";
  EXPECT_EQ(verify_result(good, std::nullopt), "the built-in release key is invalid");

  SignedManifest any_key_id = signer.signed_manifest(kPayload, Fault::None, "");
  EXPECT_EQ(verify_result(any_key_id, signer.key()).substr(0, 2), "ok") << "key_id is not looked at";

  // Unicode white space at both ends is ignored (U+00A0 and U+3000 here).
  SignedManifest spaced = good;
  spaced.signature = "\xC2\xA0 \t" + good.signature + "\r\n\xE3\x80\x80";
  EXPECT_EQ(verify_result(spaced, signer.key()).substr(0, 2), "ok");

  SignedManifest bad = good;
  for (std::string text : {std::string(""), std::string("AAAA"), base64_encode(std::string(65, 'x'))}) {
    bad.signature = text;
    EXPECT_EQ(verify_result(bad, signer.key()), "signature has the wrong length") << text;
  }
  for (std::string text : {base64url_encode(signer.sign(kPayload)), std::string("!") + good.signature,
                           good.signature.substr(0, 86) + "=" + good.signature.substr(86)}) {
    bad.signature = text;
    EXPECT_EQ(verify_result(bad, signer.key()), "signature is not base64") << text;
  }

  // A payload that verifies and is not JSON; its position is inside the payload text.
  const std::string not_json = "{\"schema\":1,\n\"sequence\":}";
  EXPECT_EQ(verify_result(signer.signed_manifest(not_json), signer.key()),
            "manifest payload is not JSON: expected value at line 2 column 12");
  EXPECT_EQ(verify_result(signer.signed_manifest("{} {}"), signer.key()),
            "manifest payload is not JSON: trailing characters at line 1 column 4");
  // A key given twice is refused at any depth, with the record reader's text: read last-wins,
  // a signed "sequence":40 could be followed by a 1 that decides.
  const struct {
    std::string payload, result;
  } repeats[] = {
      {R"({"schema":1,"sequence":40,"sequence":1})",
       "manifest payload is not JSON: duplicate field `sequence` at line 1 column 36"},
      {R"({"sequence":40,"sequ\u0065nce":1})",
       "manifest payload is not JSON: duplicate field `sequence` at line 1 column 30"},
      {"{\"addons\":[{\"name\":\"VI-Divav\",\n\"name\":\"Other\"}]}",
       "manifest payload is not JSON: duplicate field `name` at line 2 column 6"},
      {R"({"app":{"packages":{"macos-universal":{},"macos-universal":{}}}})",
       "manifest payload is not JSON: duplicate field `macos-universal` at line 1 column 58"},
      {R"({"a":{"x":1},"b":{"x":1},"c":[{"x":1},{"x":2}]})",
       R"(ok {"a":{"x":1},"b":{"x":1},"c":[{"x":1},{"x":2}]})"},
  };
  for (const auto& c : repeats)
    EXPECT_EQ(verify_result(signer.signed_manifest(c.payload), signer.key()), c.result) << c.payload;

  // A payload that does not verify is never read.
  SignedManifest unread = signer.signed_manifest(not_json);
  unread.payload += " ";
  EXPECT_EQ(verify_result(unread, signer.key()), "manifest signature does not verify");
}

TEST(ReleaseKey, TheBuiltInKeyIsAValidKey) {
  ASSERT_TRUE(release_public_key());
  EXPECT_EQ(kBuiltInReleaseKeyText.size(), 45u);
  EXPECT_EQ(kBuiltInReleaseKeyText.back(), '\n');
  EXPECT_EQ(release_public_key(), verifying_key_from_text(kBuiltInReleaseKeyText));
  // Nothing in the tests can sign for it.
  const ManifestSigner signer;
  ASSERT_FAILS_WITH(verify_signed_manifest(signer.signed_manifest(kPayload)), "manifest signature does not verify");
}

std::string key_text(std::array<unsigned char, 32> bytes) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), 32));
}

TEST(ReleaseKey, KeyTexts) {
  const ManifestSigner signer;
  std::array<unsigned char, 32> neutral{1};
  std::array<unsigned char, 32> neutral_sign_bit = neutral;
  neutral_sign_bit[31] = 0x80;
  std::array<unsigned char, 32> y_is_p_plus_1;  // the neutral point's y written at or above p
  y_is_p_plus_1.fill(0xFF);
  y_is_p_plus_1[0] = 0xEE;
  y_is_p_plus_1[31] = 0x7F;
  std::array<unsigned char, 32> y_is_2{2};  // no x for this y
  const std::string good = signer.public_key_text();
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {good, true},
      {" \t" + good + "\n", true},
      {good.substr(0, 44), true},
      {key_text(neutral), true},  // small order, but a point: refused later, by the signature check
      {good.substr(0, 43), false},
      {good.substr(0, 20) + "\n" + good.substr(20), false},
      {base64_encode(std::string(31, 'k')), false},
      {base64_encode(std::string(33, 'k')), false},
      {key_text(neutral_sign_bit), false},
      {key_text(y_is_p_plus_1), false},
      {key_text(y_is_2), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verifying_key_from_text(c.text).has_value(), c.valid) << c.text;
  EXPECT_EQ(verifying_key_from_text(good), signer.key());
}

}  // namespace
}  // namespace kv
