/*
 * Checks the 32-byte private key through its text, key id and recovery code, then the encrypted
 * envelope built with it, and finally how a key is loaded or created in storage. Known answers pin
 * the exact output, round trips and typo sweeps pin the parsers, and a separate decryption helper
 * opens envelopes without the app's own code. The storage tests share a fixture that puts a fake
 * platform in place, so the keychain is a map they can fill, inspect or make fail. A recurring
 * rule is that a malformed key may be replaced, while one that could not be read must stay as it
 * was.
 */
#include "crypto/private_key.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <barrier>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "core/constants.hpp"
#include "core/fs.hpp"
#include "crypto/codec.hpp"
#include "crypto/random.hpp"
#include "secrets/secret_store.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace {

using kv::PrivateKey;

// Gives the bytes 0, 1, 2 up to 31. As they all differ, a swapped, dropped or repeated byte
// changes the result, and expected values written for this key stay the same from run to run.
PrivateKey counting_key() {
  PrivateKey k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(i);
  return k;
}

// The decoded result is dereferenced without a check, so callers must pass valid hex of even
// length.
std::string bytes_of(std::string_view hex) { return *kv::hex_decode(hex); }

// Golden values computed apart from this code (Python's hashlib and base64 with the app's labels).
TEST(PrivateKey, GoldenKeyIdsAndRecoveryCodes) {
  struct Golden {
    PrivateKey key;
    const char* text;
    const char* key_id;
    const char* code;
  };
  const Golden cases[] = {
      {PrivateKey{}, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "a041f017b9c0e53c",
       "KV1-AAAAAAAA-AAAAAAAA-AAAAAAAA-AAAAAAAA-AAAAAAAA-AAAAAAAA-AAAAOEV4"},
      {counting_key(), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "233177023adf3646",
       "KV1-AAAQEAYE-AUDAOCAJ-BIFQYDIO-B4IBCEQT-CQKRMFYY-DENBWHA5-DYPQHT7L"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kv::private_key_text(c.key), c.text);
    EXPECT_EQ(kv::key_id_of(c.key), c.key_id);
    EXPECT_EQ(kv::encode_recovery_code(c.key), c.code);
    // The checksum is the last 4 of 66 characters: 4 for the prefix, 56 letters and digits in
    // seven groups of 8, and 6 hyphens between the groups. The offset is therefore 66 - 4 = 62.
    EXPECT_EQ(kv::recovery_checksum(c.key), std::string_view(c.code).substr(62));
    EXPECT_EQ(kv::parse_recovery_code(c.code), c.key);
  }
}

TEST(PrivateKey, ZeroKeyCodeHasTheDocumentedShape) {
  const std::string code = kv::encode_recovery_code(PrivateKey{});
  ASSERT_EQ(code.size(), 66u);
  EXPECT_TRUE(code.starts_with(kv::kRecoveryCodePrefix));
  std::string expected(kv::kRecoveryCodePrefix);
  // 256 key bits at 5 bits a character need 52 characters. Six full groups hold 48 of them, and
  // the seventh holds the last 4 followed by the 4 checksum characters.
  for (int g = 0; g < 6; ++g) expected += "AAAAAAAA-";
  expected += "AAAA" + kv::recovery_checksum(PrivateKey{});
  EXPECT_EQ(code, expected);
}

TEST(PrivateKey, RecoveryCodeParsesBackInEveryTypedForm) {
  // Random keys vary the letters and digits, so the parser is not tried on one lucky pattern. The
  // failing form is printed, since the key differs on each run.
  for (int round = 0; round < 8; ++round) {
    const PrivateKey key = kv::generate_private_key();
    const std::string code = kv::encode_recovery_code(key);
    const std::string body = code.substr(kv::kRecoveryCodePrefix.size());
    std::string lower = code, spaced = code, extra;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Starts at 4 to leave the prefix hyphen alone; only the hyphens between groups become blanks.
    for (std::size_t i = 4; i < spaced.size(); ++i)
      if (spaced[i] == '-') spaced[i] = ' ';
    // Appends each character and then two hyphens. The hyphens already in the body are doubled up
    // as well, so this form has long runs of them.
    for (char c : body) (extra += c) += "--";
    const std::string forms[] = {
        code,
        lower,
        spaced,
        "KV1" + body,                                   // prefix without its hyphen
        "KV1-" + extra,                                 // hyphens everywhere
        "KV1--" + body,
        "  \t" + code + "\n\u3000",                     // white space around, Unicode included
        "kv1 " + body,                                  // lower-case prefix, a blank after it
        "KV1-" + body.substr(0, 20) + ".,/\u00e9" + body.substr(20),  // punctuation, non-ASCII
    };
    for (const auto& form : forms) EXPECT_EQ(kv::parse_recovery_code(form), key) << form;
  }
}

// A text can be wrong in several ways at once, and the user sees one message. The order held here
// is prefix, length, alphabet, checksum, and some cases break two rules to prove which one wins.
TEST(PrivateKey, RecoveryCodeErrorsInTheirOrder) {
  const std::string code = kv::encode_recovery_code(counting_key());  // ...-DYPQHT7L
  const std::string body = code.substr(4);
  const std::string prefix_error = "a recovery code starts with KV1-";
  const std::string length_error = "a recovery code has 56 letters and digits after KV1-";
  const std::string alphabet_error = "the code has a character that is not in A-Z or 2-7";
  const std::string checksum_error = "the code has a typo (checksum mismatch)";
  struct Case {
    std::string text;
    std::string error;
  };
  std::string with_zero = code;
  // Index 5 is the second character after the prefix. Zero is outside the base32 alphabet, and the
  // length stays right, so the alphabet check is the one that answers.
  with_zero[5] = '0';
  std::string wrong_letter = code;
  // Picks a letter that is in the alphabet but differs from the one there, so length and alphabet
  // pass and only the checksum can object.
  wrong_letter[5] = wrong_letter[5] == 'B' ? 'C' : 'B';
  std::string checksum_digit = code;
  // Index 65 is the last checksum character. A 9 there is outside the alphabet, yet it gives the
  // checksum error, because only the 52 key characters are checked against the alphabet.
  checksum_digit[65] = '9';
  const Case cases[] = {
      {"", prefix_error},
      {body, prefix_error},
      {"KV-" + body, prefix_error},
      {"XKV1-" + body, prefix_error},
      {"K V1-" + body, prefix_error},
      {"KV1-", length_error},
      {code.substr(0, code.size() - 9), length_error},  // one group missing
      {code + "A", length_error},
      {"KV1-" + body.substr(0, 20) + "0" + body.substr(21, 5), length_error},  // length before alphabet
      {with_zero, alphabet_error},
      {"KV1-" + std::string(51, 'A') + "8" + "AAAA", alphabet_error},  // alphabet before checksum
      {wrong_letter, checksum_error},
      {checksum_digit, checksum_error},  // the checksum part is only compared
  };
  for (const auto& c : cases) {
    auto parsed = kv::parse_recovery_code(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

// Every single changed character is caught, except in the low four bits of the 52nd character,
// which carry no key bits: such a change still gives the right key.
TEST(PrivateKey, EverySingleCharacterChangeIsCaught) {
  const PrivateKey key = counting_key();
  const std::string code = kv::encode_recovery_code(key);
  // Holds all letters and digits, not just the base32 ones, so the sweep also types 0, 1, 8 and 9,
  // which the code alphabet lacks.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Counts characters without hyphens, unlike i. Positions 0 to 51 carry the key and 52 to 55 the
  // checksum.
  std::size_t position = 0;
  for (std::size_t i = 4; i < code.size(); ++i) {
    if (code[i] == '-') continue;
    for (char c : alphabet) {
      if (c == code[i]) continue;
      std::string typo = code;
      typo[i] = c;
      auto parsed = kv::parse_recovery_code(typo);
      const bool outside = c == '0' || c == '1' || c == '8' || c == '9';
      // 51 characters carry 255 bits, so the 52nd holds one key bit on top and four spare bits
      // below it.
      if (position == 51 && !outside) {
        const auto index = [](char ch) { return ch >= 'A' ? ch - 'A' : ch - '2' + 26; };
        // Shifting by 4 leaves just the key bit. Here the 52nd character is Q, index 16, so R (17)
        // up to 7 (31) give the same key, while A to P (0 to 15) flip the bit and must fail the
        // checksum.
        if ((index(c) >> 4) == (index(code[i]) >> 4)) {
          EXPECT_EQ(parsed, key) << typo;
          continue;
        }
      }
      ASSERT_FALSE(parsed) << typo;
      EXPECT_EQ(parsed.error(), outside && position < 52 ? "the code has a character that is not in A-Z or 2-7"
                                                         : "the code has a typo (checksum mismatch)")
          << typo;
    }
    ++position;
  }
  // Guards the loop itself: had it skipped characters, the checks above would pass without having
  // covered the whole code.
  EXPECT_EQ(position, 56u);
}

// The text form is strict base64 of exactly 32 bytes: 43 characters and one padding sign. Blanks
// around it are dropped, Unicode ones included, but a blank inside is refused.
TEST(PrivateKey, FromText) {
  const std::string good = kv::private_key_text(counting_key());
  EXPECT_EQ(kv::private_key_from_text(good), counting_key());
  EXPECT_EQ(kv::private_key_from_text(" \n" + good + "\t\u00a0"), counting_key());
  std::string spare_bits = good;
  // 43 characters hold 258 bits, two more than the key. Changing 8 (binary 111100) to 9 (111101)
  // sets one of those two, so a lenient decoder would accept a second spelling of the same key.
  spare_bits[42] = '9';  // "...Hh8=" -> "...Hh9=": the unused bits are no longer zero
  const std::string refused[] = {
      "",
      good.substr(0, 43),                             // padding missing
      kv::base64_encode(std::string(33, 'x')),        // 44 characters, 33 bytes
      kv::base64_encode(std::string(31, 'x')),        // 44 characters, 31 bytes
      kv::base64url_encode(std::string(32, '\xff')),  // URL-safe alphabet
      spare_bits,
      good.substr(0, 20) + " " + good.substr(20),
      good + "=",
  };
  // Confirms that both wrong-length keys have the 44 characters of a good one, so a check on the
  // text's length alone would let them through.
  ASSERT_EQ(refused[2].size(), 44u);
  ASSERT_EQ(refused[3].size(), 44u);
  for (const auto& text : refused) EXPECT_EQ(kv::private_key_from_text(text), std::nullopt) << text;
}

TEST(PrivateKey, KeyIdIsAlwaysSixteenHexDigits) {
  for (int i = 0; i < 20; ++i) {
    const std::string id = kv::key_id_of(kv::generate_private_key());
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

// NIST SP 800-38D test cases 13, 14 and 16 of the GCM submission (AES-256).
TEST(PrivateEnvelope, GcmKnownAnswers) {
  // All fields are hex. The sealed value is the ciphertext followed by the 16-byte tag, so an
  // empty plaintext still yields 32 hex digits.
  struct Case {
    const char *key, *nonce, *aad, *plaintext, *sealed;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b1"
       "6aedf5aa0de657ba637b39",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5"
       "f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kv::hex_encode(kv::aes256_gcm_seal(bytes_of(c.key), bytes_of(c.nonce), bytes_of(c.aad),
                                                 bytes_of(c.plaintext))),
              c.sealed);
}

// Computed apart from this code with Python's `cryptography` AESGCM and the app's labels.
TEST(PrivateEnvelope, GoldenEnvelope) {
  std::array<std::uint8_t, 12> nonce{};
  // The bytes 100 to 111 are the ASCII letters d to o, which makes the expected nonce text easy to
  // check by hand. A fixed nonce is what allows a fixed expected ciphertext.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(100 + i);
  const auto envelope =
      kv::encrypt_private_with_nonce(counting_key(), "Argent Dawn|\u00c6lfric", R"({"money":12345})", nonce);
  EXPECT_EQ(kv::dump_compact(kv::Json(envelope)),
            "{\"aad\":\"korvane-priv1|Argent Dawn|\u00c6lfric|233177023adf3646\",\"alg\":\"A256GCM\","
            "\"ct\":\"MzmzCReML7wEU23b7lAXnOho81vU88fTzV8sXnNRww\",\"kid\":\"233177023adf3646\","
            "\"nonce\":\"ZGVmZ2hpamtsbW5v\",\"v\":1}");
}

// An independent AES-256-GCM decryption (OpenSSL's EVP decrypt direction, checking the tag).
std::optional<std::string> gcm_open(std::string_view key, std::string_view nonce, std::string_view aad,
                                    std::string_view sealed) {
  // The tag is the last 16 bytes; anything shorter cannot hold one, and the subtraction below
  // would wrap around.
  if (sealed.size() < 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  const std::string_view ct = sealed.substr(0, sealed.size() - 16);
  std::string tag(sealed.substr(ct.size()));
  std::string out(ct.size() + 16, '\0');
  int n = 0, total = 0;
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  // The order matters to OpenSSL: choose the cipher, set the nonce length, and only then give the
  // key and nonce.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce));
  // A null output buffer marks the input as additional data, which has to go in before any
  // ciphertext. The count it leaves in n is overwritten by the next call.
  EVP_DecryptUpdate(ctx.get(), nullptr, &n, u(aad), static_cast<int>(aad.size()));
  EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, u(ct), static_cast<int>(ct.size()));
  total = n;
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  // The tag is compared here, so the bytes already in the buffer count as plaintext only after
  // this succeeds.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &n) != 1)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(total + n));
  return out;
}

TEST(PrivateEnvelope, DecryptsWithAStandardImplementation) {
  const PrivateKey key = kv::generate_private_key();
  const std::string keybytes(kv::as_bytes_view(key.bytes));
  const std::string url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (const std::string& plaintext : {std::string(), std::string("{\"bags\":[1,2,3]}"), std::string(1000, '\0')}) {
    const auto e = kv::encrypt_private(key, "eu:silvermoon:alice", plaintext);
    EXPECT_EQ(e.v, 1u);
    EXPECT_EQ(e.alg, "A256GCM");
    EXPECT_EQ(e.kid, kv::key_id_of(key));
    EXPECT_EQ(e.aad, std::string(kv::kEnvelopeAad) + "|eu:silvermoon:alice|" + e.kid);
    EXPECT_EQ(e.nonce.size(), 16u);
    EXPECT_EQ(e.nonce.find_first_not_of(url_alphabet), std::string::npos);
    EXPECT_EQ(e.ct.find_first_not_of(url_alphabet), std::string::npos);
    // Rounds the bits up to whole 6-bit characters. For the empty plaintext only the 16-byte tag
    // remains: (128 + 5) / 6 = 22, the size checked again after the loop.
    EXPECT_EQ(e.ct.size(), ((plaintext.size() + 16) * 8 + 5) / 6);  // unpadded length
    const auto nonce = kv::base64url_decode(e.nonce);
    const auto sealed = kv::base64url_decode(e.ct);
    ASSERT_TRUE(nonce && sealed);
    EXPECT_EQ(nonce->size(), 12u);
    EXPECT_EQ(gcm_open(keybytes, *nonce, e.aad, *sealed), plaintext);
    // The additional data is bound: another context does not open it.
    EXPECT_EQ(gcm_open(keybytes, *nonce, std::string(kv::kEnvelopeAad) + "|eu:silvermoon:bob|" + e.kid, *sealed),
              std::nullopt);
  }
  EXPECT_EQ(kv::encrypt_private(key, "c", "").ct.size(), 22u);
}

// Key, context and plaintext are the same on each call, so only the nonce can make the results
// differ. Reusing a nonce under one key breaks GCM's secrecy and its authentication.
TEST(PrivateEnvelope, FreshNonceEveryTime) {
  const PrivateKey key = counting_key();
  std::set<std::string> nonces, cts;
  for (int i = 0; i < 50; ++i) {
    const auto e = kv::encrypt_private(key, "c", "same");
    nonces.insert(e.nonce);
    cts.insert(e.ct);
  }
  EXPECT_EQ(nonces.size(), 50u);
  EXPECT_EQ(cts.size(), 50u);
}

TEST(PrivateEnvelope, JsonHasExactlyTheSixMembers) {
  const kv::Json j = kv::encrypt_private(counting_key(), "c", "x");
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"aad", "alg", "ct", "kid", "nonce", "v"}));
  EXPECT_TRUE(j["v"].is_number_unsigned());
}

// Members are built in order and destroyed in reverse, so the fake must stay declared before the
// scope that refers to it. The item pair is the key under which the fake keychain files the
// private key.
class LoadOrCreate : public ::testing::Test {
 protected:
  kv::testing::FakePlatform fake;
  kv::platform::ScopedPlatform scope{fake};
  kv::testing::TempDir dir;
  const std::pair<std::string, std::string> item{std::string(kv::kBundleId), std::string(kv::kPrivateKeyItem)};

  // Switches the secrets from the keychain to a file by setting the variable, and returns the
  // path. The file is not created; a test that needs contents writes them itself.
  std::filesystem::path use_file() {
    const auto path = dir / "secrets.json";
    fake.set_env("KV_SECRETS_FILE", path.string());
    return path;
  }
};

TEST_F(LoadOrCreate, CreatesOnceThenKeepsIt) {
  auto first = kv::load_or_create_private_key();
  ASSERT_TRUE(first);
  // Count comes before the subscript, which would itself insert an empty entry and hide a key that
  // was not saved.
  ASSERT_EQ(fake.keychain.count(item), 1u);
  EXPECT_EQ(fake.keychain[item], kv::private_key_text(*first));
  EXPECT_EQ(fake.keychain[item].size(), 44u);
  EXPECT_EQ(kv::load_or_create_private_key(), *first);
}

TEST_F(LoadOrCreate, KeepsAValidStoredKey) {
  fake.keychain[item] = " " + kv::private_key_text(counting_key()) + "\n";
  EXPECT_EQ(kv::load_or_create_private_key(), counting_key());
  // The stored text keeps its blanks: a key that parses is used as it is and not written back in a
  // tidier form.
  EXPECT_EQ(fake.keychain[item], " " + kv::private_key_text(counting_key()) + "\n");
}

TEST_F(LoadOrCreate, ReplacesAMalformedStoredKey) {
  for (const std::string& bad : {std::string("not base64!"), kv::base64_encode(std::string(33, 'k')),
                                std::string("\xff\xfe")}) {
    fake.keychain[item] = bad;
    auto key = kv::load_or_create_private_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(fake.keychain[item], kv::private_key_text(*key));
  }
}

// A failed lookup is not the same as no key. Creating one here would overwrite the stored key, and
// data encrypted with that key could no longer be opened.
TEST_F(LoadOrCreate, AFailedLookupNeverReplacesTheStoredKey) {
  const std::string stored = kv::private_key_text(counting_key());
  fake.keychain[item] = stored;
  fake.keychain_find_error = "User interaction is not allowed.";
  auto key = kv::load_or_create_private_key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "could not read from the system keychain: User interaction is not allowed.");
  EXPECT_EQ(fake.keychain[item], stored);
  fake.keychain_find_error.reset();
  EXPECT_EQ(kv::load_or_create_private_key(), counting_key());
}

TEST_F(LoadOrCreate, AStoreFailureReturnsItsTextAndNoKey) {
  fake.keychain_store_error = "The user name or passphrase you entered is not correct.";
  auto key = kv::load_or_create_private_key();
  // Handing out the unsaved key would let a caller encrypt data that no later run could decrypt.
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "could not save to the system keychain: The user name or passphrase you entered is not correct.");
  EXPECT_TRUE(fake.keychain.empty());
}

TEST_F(LoadOrCreate, FileBackingMalformedKeyIsReplaced) {
  const auto path = use_file();
  // The text AAAA is valid base64 but decodes to 3 bytes, so it counts as malformed. The other
  // entry must survive the rewrite of the file.
  kv::testing::TempDir::write(path, R"({"private-key":"AAAA","upload-key":"u"})");
  auto key = kv::load_or_create_private_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(kv::read_secrets_file(path),
            (kv::SecretMap{{"private-key", kv::private_key_text(*key)}, {"upload-key", "u"}}));
  EXPECT_TRUE(fake.keychain.empty());
}

TEST_F(LoadOrCreate, UnreadableSecretsFileKeepsItsKey) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop the superuser from reading";
  const auto path = use_file();
  const std::string original = "{\"private-key\":\"" + kv::private_key_text(counting_key()) + "\"}";
  kv::testing::TempDir::write(path, original);
  std::filesystem::permissions(path, std::filesystem::perms::none);
  EXPECT_FALSE(kv::load_or_create_private_key());
  // Access has to come back before the test can read the file itself and show that the refused
  // load left it unchanged.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(kv::testing::TempDir::read(path), original);
  EXPECT_EQ(kv::load_or_create_private_key(), counting_key());
}

TEST_F(LoadOrCreate, SecretsPathThatCannotBeReadIsAnErrorNotANewKey) {
  // Works for the superuser too: a folder where the file belongs reads as an error.
  const auto path = use_file();
  std::filesystem::create_directories(path);
  auto key = kv::load_or_create_private_key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "could not read the secrets file: " + kv::errno_text(EISDIR));
  // No temporary file beside the path means that the call stopped at the read and left no
  // half-made replacement behind.
  EXPECT_FALSE(std::filesystem::exists(kv::temp_sibling(path)));
}

TEST_F(LoadOrCreate, ConcurrentCallersShareOneKey) {
  // The file pass comes second and starts without a file, so its threads race to create a key just
  // as the keychain pass did.
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file ? "file" : "keychain");
    std::filesystem::path path;
    if (file) path = use_file();
    constexpr int kThreads = 8;
    std::vector<kv::Result<PrivateKey>> keys(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        // Holds the threads until all eight are ready, so their calls overlap as much as possible.
        // Each then writes its own slot of a vector that does not grow, which needs no lock.
        start.arrive_and_wait();
        keys[static_cast<std::size_t>(i)] = kv::load_or_create_private_key();
      });
    for (auto& t : threads) t.join();
    for (const auto& k : keys) {
      ASSERT_TRUE(k);
      EXPECT_EQ(*k, *keys[0]);
    }
    // Equal results are not enough: the key left in storage must be the one the callers got, or
    // the next run would load another.
    EXPECT_EQ(kv::get_secret(kv::kPrivateKeyItem), kv::private_key_text(*keys[0]));
  }
}

TEST(RandomSource, FailureEndsTheProcess) {
  kv::testing::TempDir home;
  kv::testing::FakePlatform fake;
  fake.env_vars["KV_HOME"] = home.path().string();
  kv::platform::ScopedPlatform scope(fake);
  // The fake turns the end of the process into an exception and records the exit status, so the
  // test can outlive the call and check for status 1.
  EXPECT_THROW(kv::detail::random_source_failed(), kv::testing::ProcessEnded);
  EXPECT_EQ(fake.end_process_calls, std::vector<int>{1});
}

}  // namespace
