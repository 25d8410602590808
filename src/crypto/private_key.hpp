#pragma once
// The user's private key: it encrypts private character sections before they leave the
// computer, with a key the service never sees. Kept in the secret store as "private-key" (44
// characters of standard base64), shown to people as a recovery code, named by a short key id.
// Losing it loses the user's private data, so a stored key is replaced only when it is absent or
// malformed, never because the store could not be read.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kv {

struct PrivateKey {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const PrivateKey&) const = default;
};

// Fresh bytes from the operating system's random source.
PrivateKey generate_private_key();
// The stored text form: standard base64 with padding (44 characters).
std::string private_key_text(const PrivateKey& key);
// Stores the key as "private-key"; the error is the secret store's text.
Outcome store_private_key(const PrivateKey& key);
// Trims white space and decodes strict standard base64; exactly 32 bytes give the key.
std::optional<PrivateKey> private_key_from_text(std::string_view text);
// The stored key, or a new one stored when none is stored or the stored text is malformed. A
// store that cannot be read is an error, so the key it may still hold is never overwritten. One
// lock makes the check and the creation a single step for every thread of the process.
Result<PrivateKey> load_or_create_private_key();

// 16 lowercase hexadecimal digits: the start of SHA-256 over the key-id label and the key.
std::string key_id_of(const PrivateKey& key);

// The 4 characters of the recovery checksum.
std::string recovery_checksum(const PrivateKey& key);
// The recovery-code prefix, then the key's 52 base32 characters and the checksum's 4 in seven
// groups of eight joined by "-" (66 characters).
std::string encode_recovery_code(const PrivateKey& key);
// Forgiving to what people type: letter case, spaces or missing or extra hyphens. Errors, in
// the order they are tested: a missing prefix, a wrong count of letters and digits, a
// character outside the base32 alphabet, a checksum that does not match.
Result<PrivateKey> parse_recovery_code(std::string_view text);

// One encrypted private section.
struct PrivateEnvelope {
  std::uint64_t v = 1;
  std::string alg = "A256GCM";
  std::string kid;
  std::string aad;    // "{label}|{context}|{kid}", authenticated but not encrypted
  std::string nonce;  // 12 bytes, URL-safe base64 without padding
  std::string ct;     // ciphertext then the 16-byte tag, URL-safe base64 without padding
};
// The envelope as a JSON object (keys in byte order, as every kv::Json object).
void to_json(Json& out, const PrivateEnvelope& envelope);

// AES-256-GCM under the key with a fresh 12-byte nonce; the context (for character sections,
// the character's key) is bound into the additional data.
PrivateEnvelope encrypt_private(const PrivateKey& key, std::string_view context,
                                std::string_view plaintext);
// The same with a given nonce, for known-answer checks only: a nonce must never be used twice
// under one key.
PrivateEnvelope encrypt_private_with_nonce(const PrivateKey& key, std::string_view context,
                                           std::string_view plaintext,
                                           const std::array<std::uint8_t, 12>& nonce);

// AES-256-GCM (NIST SP 800-38D) sealing: the ciphertext followed by the 16-byte tag.
std::string aes256_gcm_seal(std::string_view key32, std::string_view nonce12, std::string_view aad,
                            std::string_view plaintext);
// The opening counterpart: the plaintext, or none when the sizes are wrong, the text is shorter
// than the tag or the tag does not match.
std::optional<std::string> aes256_gcm_open(std::string_view key32, std::string_view nonce12, std::string_view aad,
                                           std::string_view sealed);

}  // namespace kv
