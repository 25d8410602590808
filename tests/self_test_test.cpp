// The self-test's checks on the compiled-in inputs and on broken ones: a bad release key, a log
// with too few or too many pulls, reader inputs that miss the escaped quote, and built-in addon
// lists that leave an entry without a verified package.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sodium.h>

#include <sstream>
#include <string>
#include <vector>

#include "addons/packages.hpp"
#include "core/text.hpp"
#include "crypto/codec.hpp"
#include "crypto/private_key.hpp"
#include "embedded_assets.hpp"
#include "release/release_key.hpp"
#include "support/app_home.hpp"
#include "support/regex_match.hpp"
#include "updater/self_test.hpp"

namespace kv {
namespace {

struct SelfTestRun {
  int status = -1;
  std::vector<std::string> lines;
};

SelfTestRun run_on(const SelfTestInputs& inputs) {
  std::ostringstream out;
  SelfTestRun run;
  run.status = run_self_test_on(inputs, out);
  const std::string text = out.str();
  EXPECT_TRUE(text.ends_with('\n'));
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    run.lines.push_back(text.substr(start, nl - start));
  return run;
}

// The start of the SHA-256 of what a key text decodes to (of nothing when it does not).
std::string key_digest(std::string_view text) {
  return sha256_hex(base64_decode(ascii_trim(text)).value_or(std::string())).substr(0, 16);
}

std::string sample_log() { return std::string(assets::find("sample_combat_log.txt").value_or("")); }

// The sample cut just before the line that holds `marker` the `nth` time (counting from 1).
std::string sample_before(std::string_view marker, int nth) {
  const std::string log = sample_log();
  std::size_t at = 0;
  for (int i = 0; i < nth; ++i) {
    at = log.find(marker, i == 0 ? 0 : at + 1);
    if (at == std::string::npos) return {};
  }
  return log.substr(0, log.rfind('\n', at) + 1);
}

const std::string kEncryptionLine = "ok   private-data encryption \\([0-9a-f]{16}\\)";

}  // namespace

void PrintTo(const SelfTestCheck& check, std::ostream* os) {
  *os << (check.passed ? "passed" : "failed") << " (" << check.detail << ")";
}

namespace {

class SelfTest : public ::testing::Test, public testing::AppHomeTest {};

TEST_F(SelfTest, ASoundBuildPassesEveryCheckInOrder) {
  const SelfTestRun run = run_on(builtin_self_test_inputs());
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 8u);
  EXPECT_EQ(run.lines[0], fmt::format("ok   release key ({})", key_digest(kBuiltInReleaseKeyText)));
  EXPECT_EQ(run.lines[1], "ok   combat log parser (3 pulls)");
  EXPECT_EQ(run.lines[2], "ok   saved variables reader");
  EXPECT_TRUE(testing::full_match(run.lines[3], kEncryptionLine)) << run.lines[3];
  EXPECT_EQ(run.lines[4], "ok   gzip");
  EXPECT_EQ(run.lines[5], "ok   zstd");
  EXPECT_EQ(run.lines[6], "ok   bundled addons (VI-Divav 0.5.0, VA-Dodov 2.1.1)");
  EXPECT_EQ(run.lines[7], "self-test ok 1.4.1");
  EXPECT_TRUE(log_lines().empty()) << "a sound build logs nothing";

  // Each run makes a key of its own.
  EXPECT_NE(run_on(builtin_self_test_inputs()).lines[3], run.lines[3]);
}

TEST_F(SelfTest, ABrokenReleaseKeyFailsThatCheckAloneAndTheRun) {
  ASSERT_GE(sodium_init(), 0);
  // The built-in key moved by the point of order 2: on the curve, but outside the prime-order group.
  const std::string key_bytes = base64_decode(ascii_trim(kBuiltInReleaseKeyText)).value_or(std::string(32, '\0'));
  std::string order_two(32, '\xff');
  order_two[0] = '\xec';
  order_two[31] = '\x7f';
  std::string mixed(32, '\0');
  ASSERT_EQ(crypto_core_ed25519_add(reinterpret_cast<unsigned char*>(mixed.data()),
                                    reinterpret_cast<const unsigned char*>(key_bytes.data()),
                                    reinterpret_cast<const unsigned char*>(order_two.data())),
            0);
  ASSERT_TRUE(verifying_key_from_text(base64_encode(mixed)));

  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"outside the prime-order group", base64_encode(mixed)},
      {"not on the curve", "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
      {"y at or above p", "7f///////////////////////////////////////38="},
      {"small order (the neutral point)", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
      {"31 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="},
      {"not base64", "not a key!"},
      {"padding missing", std::string(ascii_trim(kBuiltInReleaseKeyText)).substr(0, 43)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SelfTestInputs inputs = builtin_self_test_inputs();
    inputs.release_key_text = c.text;
    const SelfTestRun run = run_on(inputs);
    EXPECT_EQ(run.status, 1) << c.what;
    ASSERT_EQ(run.lines.size(), 8u) << c.what;
    EXPECT_EQ(run.lines[0], fmt::format("FAIL release key ({})", key_digest(c.text))) << c.what;
    for (std::size_t i = 1; i < 7; ++i)
      EXPECT_TRUE(run.lines[i].starts_with("ok   ")) << c.what << ": " << run.lines[i];
    EXPECT_EQ(run.lines[7], "self-test FAILED 1.4.1") << c.what;
  }
  EXPECT_EQ(key_digest(""), "e3b0c44298fc1c14");

  // White space around a good key is trimmed, as the manifest verifier trims it.
  const std::string padded = fmt::format(" \t{}\r\n", ascii_trim(kBuiltInReleaseKeyText));
  EXPECT_EQ(self_test_release_key(padded), (SelfTestCheck{true, key_digest(kBuiltInReleaseKeyText)}));
}

TEST_F(SelfTest, TheParserCheckWantsExactlyThreePulls) {
  const std::string log = sample_log();
  // The sample cut at its encounter lines, or with the first pull (without its end) once more at
  // its end; its trash fight never counts.
  struct Case {
    const char* what;
    std::string text;
    SelfTestCheck expected;
  } cases[] = {
      {"the sample", log, {true, "3 pulls"}},
      {"without the unfinished third pull", sample_before("ENCOUNTER_START", 3), {false, "2 pulls"}},
      {"cut inside the first pull", sample_before("ENCOUNTER_END", 1), {false, "1 pulls"}},
      {"a fourth pull", log + sample_before("ENCOUNTER_END", 1).substr(sample_before("ENCOUNTER_START", 1).size()),
       {false, "4 pulls"}},
      {"empty", "", {false, "0 pulls"}},
  };
  for (const Case& c : cases) EXPECT_EQ(self_test_combat_log_parser(c.text), c.expected) << c.what;
}

TEST_F(SelfTest, TheReaderCheckWantsTheEscapedQuoteReadAsAQuote) {
  EXPECT_EQ(kSelfTestLuaText.size(), 45u);
  EXPECT_TRUE(self_test_saved_variables_reader().passed);
  const char* failing[] = {
      R"(X = { ["a"] = { 1, 2, "x\\y" } })",        // the backslash kept
      R"(X = { ["a"] = { 1, 2, "xy" } })",
      R"(X = { ["a"] = { 1, 2 } })",                // only two values
      R"(X = { ["a"] = { 1, 2, 3 } })",             // the third is no text
      R"(X = { ["b"] = { 1, 2, "x\"y" } })",        // no entry a
      R"(X = { ["a"] = { x = 1, y = 2, z = "x\"y" } })",
      R"(Y = { ["a"] = { 1, 2, "x\"y" } })",        // no X
      R"(X = "x\"y")",
      R"(X = { ["a"] = { 1, 2, "x\"y" }, [16] = )",  // does not parse
  };
  for (const char* text : failing) EXPECT_EQ(self_test_saved_variables_reader(text), SelfTestCheck{}) << text;
}

TEST_F(SelfTest, BundledAddonsPassOnlyWhenEveryListedEntryGaveAVerifiedPackage) {
  const std::string list(builtin_addon_list_text());
  const std::vector<BuiltinAddonZip> zips = builtin_addon_zips();
  ASSERT_EQ(zips.size(), 2u);
  // The stats addon's archive with one byte more.
  std::vector<BuiltinAddonZip> one_tampered = zips;
  std::string changed;
  for (BuiltinAddonZip& zip : one_tampered)
    if (zip.file == "VI-Divav.zip") {
      changed = std::string(zip.bytes) + "x";
      zip.bytes = changed;
    }
  ASSERT_FALSE(changed.empty());
  const std::string unknown_entry = list.substr(0, list.rfind(']')) +
                                    R"(, {"name": "Extra", "version": "1", "flavors": [], "file": "Extra.zip",
                                         "sha256": "00", "size": 1}]})";

  struct Case {
    const char* what;
    std::string list;
    std::vector<BuiltinAddonZip> zips;
    SelfTestCheck expected;
  } cases[] = {
      {"both verified", list, zips, {true, "VI-Divav 0.5.0, VA-Dodov 2.1.1"}},
      {"one archive changed", list, one_tampered, {false, "VA-Dodov 2.1.1"}},
      {"no archives", list, {}, {false, ""}},
      {"an entry without its archive", unknown_entry, zips, {false, "VI-Divav 0.5.0, VA-Dodov 2.1.1"}},
      {"an empty list", R"({"addons": []})", zips, {false, ""}},
      {"a list that does not read", "{\"addons\": [", zips, {false, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(self_test_bundled_addons(c.list, c.zips), c.expected) << c.what;
  // The refused archive's log line is the only trace the self-test leaves.
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("bundled VI-Divav.zip does not match its checksum; skipped")) << lines[0];

  // A build without a verified addon fails the whole run, and only on that check.
  SelfTestInputs inputs = builtin_self_test_inputs();
  inputs.addon_zips.clear();
  const SelfTestRun run = run_on(inputs);
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.lines.size(), 8u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(run.lines[i].starts_with("ok   ")) << run.lines[i];
  EXPECT_EQ(run.lines[6], "FAIL bundled addons");
  EXPECT_EQ(run.lines[7], "self-test FAILED 1.4.1");
}

TEST(SelfTestLines, ShowTheStatusTheNameAndTheDetail) {
  EXPECT_EQ(self_test_check_line("gzip", true, ""), "ok   gzip\n");
  EXPECT_EQ(self_test_check_line("gzip", false, ""), "FAIL gzip\n");
  EXPECT_EQ(self_test_check_line("combat log parser", false, "2 pulls"), "FAIL combat log parser (2 pulls)\n");

  std::ostringstream out;
  int failures = 0;
  report_self_test_check(failures, "zstd", true, "", out);
  report_self_test_check(failures, "release key", false, "e3b0c44298fc1c14", out);
  report_self_test_check(failures, "gzip", false, "", out);
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(out.str(), "ok   zstd\nFAIL release key (e3b0c44298fc1c14)\nFAIL gzip\n");
}

// The opening side of the private envelope's cipher, used by the encryption check.
TEST(AesGcmOpen, GivesThePlaintextBackAndRefusesAnyChange) {
  const std::string key(32, 'k'), nonce(12, 'n'), aad = "label|A-B|kid";
  const std::string sealed = aes256_gcm_seal(key, nonce, aad, "secret");
  EXPECT_EQ(aes256_gcm_open(key, nonce, aad, sealed), "secret");
  EXPECT_EQ(aes256_gcm_open(key, nonce, aad, aes256_gcm_seal(key, nonce, aad, "")), "");

  std::string flipped_ct = sealed, flipped_tag = sealed;
  flipped_ct[0] ^= 1;
  flipped_tag.back() ^= 1;
  EXPECT_EQ(aes256_gcm_open(key, nonce, aad, flipped_ct), std::nullopt);
  EXPECT_EQ(aes256_gcm_open(key, nonce, aad, flipped_tag), std::nullopt);
  EXPECT_EQ(aes256_gcm_open(key, nonce, "label|A-C|kid", sealed), std::nullopt);
  EXPECT_EQ(aes256_gcm_open(key, std::string(12, 'm'), aad, sealed), std::nullopt);
  EXPECT_EQ(aes256_gcm_open(std::string(32, 'j'), nonce, aad, sealed), std::nullopt);
  EXPECT_EQ(aes256_gcm_open(key, nonce, aad, sealed.substr(0, 15)), std::nullopt);
  EXPECT_EQ(aes256_gcm_open(key.substr(1), nonce, aad, sealed), std::nullopt);
}

}  // namespace
}  // namespace kv
