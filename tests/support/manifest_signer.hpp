#pragma once
// Signs release manifests with a key pair of its own, for tests: good envelopes, and envelopes
// that are wrong in one chosen way. Tests verify with signer.key(); the release key's private
// half is never needed.
//
//   kv::testing::ManifestSigner signer;
//   std::string text = signer.envelope_text(payload);                       // verifies
//   auto bad = signer.signed_manifest(payload, ManifestSigner::Fault::NonCanonicalS);
//   kv::verify_signed_manifest(bad, signer.key());                          // refused
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "release/manifest.hpp"
#include "release/release_key.hpp"

namespace kv::testing {

class ManifestSigner {
 public:
  enum class Fault : uint8_t {
    None,
    FlippedPayloadByte,  // one byte of the payload changed after signing
    NonCanonicalS,       // S + L: the same point equation, but S not below the group order
    SmallOrderR,         // R the neutral point and S = k·a, so [S]B − [k]A = R holds
    SixtyThreeBytes,     // the signature's last byte dropped
    NoPadding,           // the "==" at the end of the base64 text dropped
    LineBreakInside,     // a line feed in the middle of the base64 text
    TrailingLineFeed,    // a line feed after the base64 text (accepted)
  };

  // A fresh random key pair.
  ManifestSigner();

  VerifyingKey key() const;
  // 44 characters of standard base64 and a line feed, like the built-in key text.
  std::string public_key_text() const;

  // The raw 64-byte signature of the bytes.
  std::string sign(std::string_view message) const;

  SignedManifest signed_manifest(std::string_view payload, Fault fault = Fault::None,
                                 std::string key_id = "test-key") const;
  // The envelope as a file holds it.
  std::string envelope_text(std::string_view payload, Fault fault = Fault::None) const;

  // A key of small order (the neutral point) and a signature that satisfies the verification
  // equation for it: refused only because of the key's order.
  static std::pair<VerifyingKey, SignedManifest> small_order_key_manifest(std::string_view payload);

  // The envelope's JSON text for any field values.
  static std::string envelope_json(const SignedManifest& envelope);

 private:
  std::array<unsigned char, 32> public_{};
  std::array<unsigned char, 64> secret_{};
};

// The scalar k = SHA-512(R, A, message) mod L of the Ed25519 equation.
std::array<unsigned char, 32> ed25519_challenge(std::string_view r, std::string_view a, std::string_view message);
// Whether [S]B − [k]A encodes to R exactly: the verification equation alone, without the checks
// on S and on small orders that the verifier adds.
bool ed25519_equation_holds(std::string_view signature, const VerifyingKey& key, std::string_view message);

// A manifest payload that passes every check for a base: schema 1, the sequence, app 1.4.2 with
// a "macos-universal" package, the two companion addons and parser data, all below
// "{base}/downloads/".
Json sample_manifest(std::string_view base, uint64_t sequence);

}  // namespace kv::testing
