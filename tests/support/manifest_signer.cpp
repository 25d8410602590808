/*
 * Builds signed manifests, and manifests broken in one chosen way, on top of libsodium's Ed25519
 * calls. A signer draws its key pair once; signed_manifest then signs the payload, damages the
 * payload or the raw signature, encodes the signature as base64 and damages that text, in that
 * order, and envelope_text turns the result into JSON. The free functions evaluate the
 * verification equation without a verifier's extra checks, and they leave starting libsodium to
 * the signer's constructor or small_order_key_manifest.
 */
#include "support/manifest_signer.hpp"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "crypto/codec.hpp"

namespace kv::testing {

namespace {

using Bytes32 = std::array<unsigned char, 32>;

// The group order L, little-endian.
constexpr Bytes32 kGroupOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

Bytes32 neutral_point() {
  Bytes32 p{};
  p[0] = 1;  // x = 0, y = 1
  return p;
}

Bytes32 base_point() {
  Bytes32 p;
  p.fill(0x66);
  p[0] = 0x58;
  return p;
}

Bytes32 bytes32(std::string_view s) {
  if (s.size() != 32) throw std::runtime_error("32 bytes expected");
  Bytes32 out;
  std::memcpy(out.data(), s.data(), 32);
  return out;
}

std::string_view view(const unsigned char* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// [scalar]P by doubling and adding, for any point of the curve, small order included (libsodium's
// own scalar multiplication refuses those).
Bytes32 multiply(const Bytes32& point, const Bytes32& scalar) {
  // Bits are taken from the highest down, and each round doubles what was gathered so far: scalar
  // 5, binary 101, gives P, 2P, then 4P + P. Leading zero bits only double the neutral point. The
  // scalar is used as it stands, neither clamped nor reduced, so S and S + L can both be tried.
  Bytes32 acc = neutral_point();
  for (int bit = 255; bit >= 0; --bit) {
    Bytes32 doubled;
    if (crypto_core_ed25519_add(doubled.data(), acc.data(), acc.data()) != 0) throw std::runtime_error("add");
    acc = doubled;
    if ((scalar[bit / 8] >> (bit % 8)) & 1) {
      Bytes32 sum;
      if (crypto_core_ed25519_add(sum.data(), acc.data(), point.data()) != 0) throw std::runtime_error("add");
      acc = sum;
    }
  }
  return acc;
}

// libsodium reduces 64-byte little-endian numbers, so the value goes in the low half, and zeros
// above it leave it unchanged.
Bytes32 reduce32(const Bytes32& value) {
  unsigned char wide[64] = {0};
  std::memcpy(wide, value.data(), 32);
  Bytes32 out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide);
  return out;
}

}  // namespace

ManifestSigner::ManifestSigner() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  crypto_sign_keypair(public_.data(), secret_.data());
}

VerifyingKey ManifestSigner::key() const {
  VerifyingKey k;
  std::memcpy(k.bytes.data(), public_.data(), 32);
  return k;
}

std::string ManifestSigner::public_key_text() const { return base64_encode(view(public_.data(), 32)) + "\n"; }

std::string ManifestSigner::sign(std::string_view message) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
  return std::string(view(sig, sizeof sig));
}

std::array<unsigned char, 32> ed25519_challenge(std::string_view r, std::string_view a, std::string_view message) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  for (std::string_view part : {r, a, message})
    crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(part.data()), part.size());
  unsigned char h[64];
  crypto_hash_sha512_final(&st, h);
  Bytes32 k;
  crypto_core_ed25519_scalar_reduce(k.data(), h);
  return k;
}

bool ed25519_equation_holds(std::string_view signature, const VerifyingKey& key, std::string_view message) {
  if (signature.size() != 64) return false;
  const Bytes32 r = bytes32(signature.substr(0, 32));
  const Bytes32 s = bytes32(signature.substr(32));
  const Bytes32 a(key.bytes);
  const Bytes32 k = ed25519_challenge(signature.substr(0, 32), view(a.data(), 32), message);
  const Bytes32 sb = multiply(base_point(), s);
  const Bytes32 ka = multiply(a, k);
  Bytes32 diff;
  if (crypto_core_ed25519_sub(diff.data(), sb.data(), ka.data()) != 0) return false;
  // Encodings are compared, not points, so an R written in a non-canonical way gives false even
  // where the point is the same.
  return diff == r;
}

SignedManifest ManifestSigner::signed_manifest(std::string_view payload, Fault fault, std::string key_id) const {
  std::string signature = sign(payload);
  SignedManifest m;
  m.payload = std::string(payload);
  m.key_id = std::move(key_id);
  switch (fault) {
    case Fault::None:
    case Fault::NoPadding:
    case Fault::LineBreakInside:
    case Fault::TrailingLineFeed:
      break;
    case Fault::FlippedPayloadByte:
      // Needs a payload of at least one byte. The signature was made before this, so it no longer
      // fits the payload.
      m.payload[m.payload.size() / 2] ^= 0x01;
      break;
    case Fault::NonCanonicalS: {
      // Adds L to S, bytes 32 to 63 of the signature, from the lowest byte up. A byte 0x20 plus
      // 0xed is 0x10d: 0x0d stays and 1 carries. S is below L, which is below 2^253, so the sum
      // fits in 32 bytes and the last carry is zero.
      unsigned carry = 0;
      for (int i = 0; i < 32; ++i) {
        const unsigned v = static_cast<unsigned char>(signature[32 + i]) + kGroupOrder[i] + carry;
        signature[32 + i] = static_cast<char>(v & 0xFF);
        carry = v >> 8;
      }
      break;
    }
    case Fault::SmallOrderR: {
      // With R the neutral point, S = k·a gives [S]B − [k]A = [k·a]B − [k·a]B = R.
      const Bytes32 r = neutral_point();
      unsigned char expanded[64];
      crypto_hash_sha512(expanded, secret_.data(), 32);  // the seed's hash; its first half is a
      Bytes32 a;
      std::memcpy(a.data(), expanded, 32);
      // The same clamping that Ed25519 key generation applies; without it a would not be the
      // secret scalar behind public_ and the equation would fail.
      a[0] &= 248;
      a[31] &= 127;
      a[31] |= 64;
      const Bytes32 k = ed25519_challenge(view(r.data(), 32), view(public_.data(), 32), payload);
      Bytes32 s;
      // The clamped a is at least 2^254 and so above L; reducing it keeps [a]B the same because B
      // has order L. The product is reduced as well, so this S is canonical and only R is out of
      // the ordinary.
      crypto_core_ed25519_scalar_mul(s.data(), k.data(), reduce32(a).data());
      signature = std::string(view(r.data(), 32)) + std::string(view(s.data(), 32));
      break;
    }
    case Fault::SixtyThreeBytes:
      signature.pop_back();
      break;
  }
  // A 64-byte signature becomes 88 characters ending in two equals signs; 63 bytes become 84 with
  // none. The text faults below work on the encoding of an intact signature.
  std::string text = base64_encode(signature);
  switch (fault) {
    case Fault::NoPadding:
      while (!text.empty() && text.back() == '=') text.pop_back();
      break;
    case Fault::LineBreakInside:
      text.insert(text.size() / 2, "\n");
      break;
    case Fault::TrailingLineFeed:
      text += "\n";
      break;
    default:
      break;
  }
  m.signature = std::move(text);
  return m;
}

std::string ManifestSigner::envelope_text(std::string_view payload, Fault fault) const {
  return envelope_json(signed_manifest(payload, fault));
}

std::pair<VerifyingKey, SignedManifest> ManifestSigner::small_order_key_manifest(std::string_view payload) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  // With A the neutral point, [k]A is neutral too, so R = [r]B and S = r satisfy the equation.
  Bytes32 r;
  crypto_core_ed25519_scalar_random(r.data());
  Bytes32 big_r;
  // Without clamping, since a changed scalar would no longer be the r that goes into the signature
  // as S.
  crypto_scalarmult_ed25519_base_noclamp(big_r.data(), r.data());
  VerifyingKey key;
  key.bytes = neutral_point();
  SignedManifest m;
  m.payload = std::string(payload);
  m.key_id = "neutral";
  m.signature = base64_encode(std::string(view(big_r.data(), 32)) + std::string(view(r.data(), 32)));
  return {key, m};
}

std::string ManifestSigner::envelope_json(const SignedManifest& envelope) {
  return dump_pretty(Json{{"payload", envelope.payload}, {"signature", envelope.signature}, {"key_id", envelope.key_id}}) +
         "\n";
}

Json sample_manifest(std::string_view base, uint64_t sequence) {
  const std::string downloads = std::string(base) + "/downloads/";
  // Has the form of a SHA-256 digest but is not computed from a download, so the payload suits
  // checks of the manifest and not of package contents.
  const std::string digest(64, 'a');
  return Json{
      {"schema", 1},
      {"sequence", sequence},
      {"issued_at", "2025-03-01T12:00:00Z"},
      {"app",
       {{"version", "1.4.2"},
        {"notes", "Faster uploads"},
        {"packages", {{"macos-universal", {{"url", downloads + "Korvane-1.4.2.zip"}, {"sha256", digest}, {"size", 4096}}}}}}},
      {"addons", Json::array({
                     {{"name", "VI-Divav"},
                      {"version", "0.5.0"},
                      {"flavors", {"forever"}},
                      {"url", downloads + "VI-Divav-0.5.0.zip"},
                      {"sha256", digest},
                      {"size", 2048}},
                     {{"name", "VA-Dodov"},
                      {"version", "2.1.1"},
                      {"flavors", {"forever", "classic_era"}},
                      {"url", downloads + "VA-Dodov-2.1.1.zip"},
                      {"sha256", digest},
                      {"size", 1024},
                      {"replaces", {"VA-Old"}},
                      {"migrate", Json::array({{{"from", "VA-Old"}, {"per_character", true}}})}},
                 })},
      {"parser_data", {{"version", "7"}, {"url", downloads + "parser-data.json"}, {"sha256", digest}, {"size", 512}}},
  };
}

}  // namespace kv::testing
