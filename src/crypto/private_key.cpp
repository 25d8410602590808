/*
 * Creates, stores and names a 32-byte key, converts it to and from a typed recovery code, and
 * encrypts text under it with AES-256-GCM. The key id and the recovery checksum both come from
 * SHA-256 over a label followed by the key bytes. Encryption runs from encrypt_private, which
 * draws the nonce, through encrypt_private_with_nonce, which builds the additional data, to
 * aes256_gcm_seal. Bad input text comes back as none or an error, but an OpenSSL failure while
 * sealing throws.
 */
#include "crypto/private_key.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <span>
#include <stdexcept>

#include "core/constants.hpp"
#include "core/text.hpp"
#include "crypto/codec.hpp"
#include "crypto/random.hpp"
#include "secrets/secret_store.hpp"

namespace kv {

namespace {

constexpr std::size_t kKeyChars = 52;       // 32 bytes in base32
constexpr std::size_t kChecksumChars = 4;
constexpr std::size_t kGroupChars = 8;

std::string_view key_view(const PrivateKey& key) { return as_bytes_view(key.bytes); }

// The label in front keeps the uses of the hash apart: the same key under two different labels
// gives unrelated digests, so the published key id does not reveal the checksum.
std::string labelled(std::string_view label, const PrivateKey& key) {
  std::string data(label);
  data.append(key_view(key));
  return data;
}

// Lets unique_ptr release the OpenSSL context on every way out, early returns and exceptions
// included.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

[[noreturn]] void gcm_failed() { throw std::runtime_error("AES-256-GCM failed inside OpenSSL"); }

// EVP takes int lengths: feed long inputs in slices.
void gcm_update(EVP_CIPHER_CTX* ctx, unsigned char* out, std::string_view in) {
  // Empty input makes no OpenSSL call at all, which is valid in GCM for both additional data and
  // plaintext.
  while (!in.empty()) {
    const std::size_t n = std::min<std::size_t>(in.size(), INT_MAX / 2);
    int written = 0;
    if (EVP_EncryptUpdate(ctx, out, &written, reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(n)) != 1)
      gcm_failed();
    // A null `out` marks additional data. OpenSSL still reports a length for it, so the pointer
    // must stay null rather than advance.
    if (out != nullptr) out += written;
    in.remove_prefix(n);
  }
}

}  // namespace

PrivateKey generate_private_key() {
  PrivateKey key;
  fill_random_private(key.bytes);
  return key;
}

std::string private_key_text(const PrivateKey& key) { return base64_encode(key_view(key)); }

Outcome store_private_key(const PrivateKey& key) {
  return set_secret(kPrivateKeyItem, private_key_text(key));
}

std::optional<PrivateKey> private_key_from_text(std::string_view text) {
  auto bytes = base64_decode(unicode_trim(text));
  // Valid base64 of another length is refused here, which also keeps the copy below inside the
  // fixed 32-byte array.
  if (!bytes || bytes->size() != PrivateKey{}.bytes.size()) return std::nullopt;
  PrivateKey key;
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  return key;
}

Result<PrivateKey> load_or_create_private_key() {
  // Held from the look-up to the store, so two threads never both find nothing and each store
  // a key of their own.
  auto lock = lock_secret_store();
  auto stored = lookup_secret(kPrivateKeyItem);
  if (!stored) return fail(std::move(stored.error()));
  if (*stored) {
    // Stored text that does not parse falls through and is replaced by a new key.
    if (auto key = private_key_from_text(**stored)) return *key;
  }
  const PrivateKey key = generate_private_key();
  // The new key is handed out only once it is stored; otherwise data could be encrypted under a
  // key that is gone after this run.
  if (auto saved = store_private_key(key); !saved) return fail(std::move(saved.error()));
  return key;
}

std::string key_id_of(const PrivateKey& key) {
  // Sixteen hexadecimal digits are the first 8 bytes of the digest.
  return sha256_hex(labelled(kKeyIdLabel, key)).substr(0, 16);
}

std::string recovery_checksum(const PrivateKey& key) {
  const auto digest = sha256(labelled(kRecoveryChecksumLabel, key));
  // Three digest bytes are 24 bits, which base32 writes as 5 characters; the 4 kept hold the first
  // 20 bits.
  return base32_encode(as_bytes_view(std::span(digest).first(3))).substr(0, kChecksumChars);
}

std::string encode_recovery_code(const PrivateKey& key) {
  const std::string body = base32_encode(key_view(key)) + recovery_checksum(key);
  std::string code(kRecoveryCodePrefix);
  // The body is 52 + 4 = 56 characters, so the loop runs seven times, at offsets 0, 8 and so on up
  // to 48.
  for (std::size_t i = 0; i < body.size(); i += kGroupChars) {
    if (i > 0) code.push_back('-');
    code.append(body, i, kGroupChars);
  }
  return code;
}

// Undoes encode_recovery_code in steps: trim, raise ASCII letters to upper case, strip the prefix,
// filter, count, decode, and last compare the checksum. Upper-casing comes first because the
// prefix test, the filter and the base32 decoder accept capitals only.
Result<PrivateKey> parse_recovery_code(std::string_view text) {
  std::string typed = unicode_trim(text);
  for (char& c : typed)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

  std::string_view rest = typed;
  const std::string_view prefix = kRecoveryCodePrefix;
  // The prefix less its last character, for people who leave out the hyphen.
  const std::string_view prefix_without_hyphen = prefix.substr(0, prefix.size() - 1);
  if (rest.starts_with(prefix)) {
    rest.remove_prefix(prefix.size());
  } else if (rest.starts_with(prefix_without_hyphen)) {
    rest.remove_prefix(prefix_without_hyphen.size());
  } else {
    return fail(fmt::format("a recovery code starts with {}", prefix));
  }

  // Whatever people put between the groups is dropped: hyphens, spaces, punctuation, anything
  // outside ASCII.
  std::string kept;
  // The digits 0, 1, 8 and 9 are kept although base32 lacks them, so that a mistyped one is
  // reported as a wrong character and not as a wrong count.
  for (char c : rest)
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) kept.push_back(c);
  if (kept.size() != kKeyChars + kChecksumChars)
    return fail(fmt::format("a recovery code has {} letters and digits after {}",
                            kKeyChars + kChecksumChars, prefix));

  // 52 characters carry 260 bits; the 4 beyond the 32 bytes are not looked at.
  auto bytes = base32_decode(std::string_view(kept).substr(0, kKeyChars), SpareBits::ignored);
  if (!bytes) return fail("the code has a character that is not in A-Z or 2-7");
  PrivateKey key;
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());

  // The checksum is computed anew from the decoded bytes, so a typo in the checksum's own four
  // characters fails here too.
  if (std::string_view(kept).substr(kKeyChars) != recovery_checksum(key))
    return fail("the code has a typo (checksum mismatch)");
  return key;
}

void to_json(Json& out, const PrivateEnvelope& e) {
  out = Json{{"v", e.v}, {"alg", e.alg}, {"kid", e.kid}, {"aad", e.aad}, {"nonce", e.nonce}, {"ct", e.ct}};
}

std::string aes256_gcm_seal(std::string_view key32, std::string_view nonce12, std::string_view aad,
                            std::string_view plaintext) {
  constexpr int kTagBytes = 16;
  // Wrong sizes are a caller's mistake and throw here, whereas aes256_gcm_open returns none for
  // them.
  if (key32.size() != 32 || nonce12.size() != 12)
    throw std::invalid_argument("AES-256-GCM needs a 32-byte key and a 12-byte nonce");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) gcm_failed();
  const auto* k = reinterpret_cast<const unsigned char*>(key32.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce12.data());
  // The order matters: choose the cipher, set the nonce length, then give the key and nonce, which
  // are read according to the first two.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) != 1)
    gcm_failed();

  std::string out(plaintext.size() + kTagBytes, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // GCM needs all additional data before the first byte of plaintext.
  gcm_update(ctx.get(), nullptr, aad);
  gcm_update(ctx.get(), p, plaintext);
  int tail = 0;
  // GCM does not pad, so the final call has no bytes to write, but it must run before the tag can
  // be read.
  if (EVP_EncryptFinal_ex(ctx.get(), p + plaintext.size(), &tail) != 1 || tail != 0) gcm_failed();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, p + plaintext.size()) != 1)
    gcm_failed();
  return out;
}

std::optional<std::string> aes256_gcm_open(std::string_view key32, std::string_view nonce12, std::string_view aad,
                                           std::string_view sealed) {
  constexpr std::size_t kTagBytes = 16;
  if (key32.size() != 32 || nonce12.size() != 12 || sealed.size() < kTagBytes) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key32.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce12.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) != 1)
    return std::nullopt;

  const std::string_view ct = sealed.substr(0, sealed.size() - kTagBytes);
  // A copy, because the OpenSSL control call takes a non-const pointer.
  std::string tag(sealed.substr(ct.size()));
  std::string out(ct.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // EVP takes int lengths: feed long inputs in slices.
  const auto update = [&](unsigned char* to, std::string_view in) {
    while (!in.empty()) {
      const std::size_t n = std::min<std::size_t>(in.size(), INT_MAX / 2);
      int written = 0;
      if (EVP_DecryptUpdate(ctx.get(), to, &written, reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(n)) != 1)
        return false;
      if (to != nullptr) to += written;
      in.remove_prefix(n);
    }
    return true;
  };
  // From here `out` holds plaintext that is not yet authenticated; it must not leave this function
  // before the final call succeeds.
  if (!update(nullptr, aad) || !update(p, ct)) return std::nullopt;
  // The expected tag must be set before EVP_DecryptFinal_ex, which compares it with the computed
  // one and fails on a mismatch.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1)
    return std::nullopt;
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), p + ct.size(), &tail) != 1 || tail != 0) return std::nullopt;
  return out;
}

PrivateEnvelope encrypt_private_with_nonce(const PrivateKey& key, std::string_view context,
                                           std::string_view plaintext,
                                           const std::array<std::uint8_t, 12>& nonce) {
  PrivateEnvelope e;
  e.kid = key_id_of(key);
  // The context and key id are authenticated through this text, so opening `ct` needs exactly the
  // same bytes; an envelope moved to another context fails its tag check.
  e.aad = fmt::format("{}|{}|{}", kEnvelopeAad, context, e.kid);
  e.nonce = base64url_encode(as_bytes_view(nonce));
  e.ct = base64url_encode(aes256_gcm_seal(key_view(key), as_bytes_view(nonce), e.aad, plaintext));
  return e;
}

PrivateEnvelope encrypt_private(const PrivateKey& key, std::string_view context,
                                std::string_view plaintext) {
  std::array<std::uint8_t, 12> nonce{};
  fill_random(nonce);
  return encrypt_private_with_nonce(key, context, plaintext, nonce);
}

}  // namespace kv
