/*
 * Runs a fixed series of checks on parts of the program, prints a line for each and turns the
 * failure count into exit status 0 or 1. The built-in inputs are gathered first and handed to
 * run_self_test_on, which runs each check through guarded, so one that throws counts as failed and
 * the later ones still run. The checks share no state apart from that count. The updater starts a
 * new copy in this mode and accepts it only if the status is 0 and the expected version appears in
 * the output.
 */
#include "updater/self_test.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sodium.h>
#include <zstd.h>

#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include "combatlog/parser.hpp"
#include "combatlog/parser_data.hpp"
#include "core/constants.hpp"
#include "core/text.hpp"
#include "crypto/codec.hpp"
#include "crypto/private_key.hpp"
#include "embedded_assets.hpp"
#include "outbox/gzip.hpp"
#include "release/release_key.hpp"
#include "savedvars/reader.hpp"

namespace kv {

namespace {

constexpr std::string_view kSampleLogAsset = "sample_combat_log.txt";
// Tied to the bundled sample log: a sample with another number of pulls needs this changed too.
constexpr std::size_t kSamplePulls = 3;
constexpr std::size_t kKeyDigestDigits = 16;

constexpr std::string_view kEncryptionPlaintext = "secret";
constexpr std::string_view kEncryptionContext = "A-B";
constexpr std::size_t kNonceBytes = 12;

constexpr std::string_view kGzipText = "hello hello hello";
constexpr std::size_t kGzipCap = 100;

constexpr std::string_view kZstdText = "log log log";
constexpr int kZstdLevel = 3;
// Far above what the short text needs: a damaged frame cannot make the check grow without end.
constexpr std::size_t kZstdCap = 4096;

// Lets unique_ptr release the context through the library on every return, the early error ones
// included.
struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One zstd frame of the text, written through the streaming interface with only the level set.
std::optional<std::string> zstd_stream_compress(std::string_view text, int level) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx || ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level)))
    return std::nullopt;
  std::string out;
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  // Declared outside the loop because its pos records how much text has been consumed between
  // rounds.
  ZSTD_inBuffer input{text.data(), text.size(), 0};
  for (;;) {
    ZSTD_outBuffer output{buf.data(), buf.size(), 0};
    // With ZSTD_e_end the result is the least number of bytes still to be flushed. Zero means the
    // frame is complete; anything else needs another round with an emptied buffer.
    const std::size_t left = ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_end);
    if (ZSTD_isError(left)) return std::nullopt;
    out.append(buf.data(), output.pos);
    if (left == 0) return out;
  }
}

// The frames' bytes through the streaming interface; none for a damaged or cut-off stream or one
// that gives more than `cap` bytes.
std::optional<std::string> zstd_stream_decompress(std::string_view frame, std::size_t cap) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return std::nullopt;
  std::string out;
  std::string buf(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer input{frame.data(), frame.size(), 0};
  // Starts non-zero so that empty input still enters the loop and is refused as cut off, instead
  // of passing as an empty text.
  std::size_t last = 1;
  // A result of 0 means a frame is decoded and fully flushed. Bytes left after that are read as a
  // further frame, so trailing garbage ends in an error.
  while (input.pos < input.size || last != 0) {
    ZSTD_outBuffer output{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(dctx.get(), &output, &input);
    if (ZSTD_isError(last)) return std::nullopt;
    out.append(buf.data(), output.pos);
    // Tested after each append, so out can pass the cap by at most one buffer before the stream is
    // refused.
    if (out.size() > cap) return std::nullopt;
    // Nothing more came out of the bytes at hand: the stream is cut off.
    if (output.pos == 0 && input.pos == input.size && last != 0) return std::nullopt;
  }
  return out;
}

// A check that throws (an allocation, OpenSSL refusing to work) is a failed check, not an ended
// self-test.
SelfTestCheck guarded(const std::function<SelfTestCheck()>& check) {
  try {
    return check();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

// The same offset for every time, so the parser check does not depend on the computer's time zone.
int32_t self_test_utc_offset_call(int64_t) { return 480; }

SelfTestCheck self_test_release_key(std::string_view key_text) {
  const std::string bytes = base64_decode(unicode_trim(key_text)).value_or(std::string());
  SelfTestCheck check;
  // Filled in before the key is parsed, so a refused key still shows its digest. Text that is not
  // base64 shows the digest of no bytes. Sixteen hexadecimal digits cover the first 8 bytes of the
  // hash.
  check.detail = sha256_hex(bytes).substr(0, kKeyDigestDigits);
  const auto key = verifying_key_from_text(key_text);
  // Text of the right form is not enough: the bytes must also be a usable point on the curve, for
  // which libsodium returns 1.
  check.passed = key && crypto_core_ed25519_is_valid_point(key->bytes.data()) == 1;
  return check;
}

SelfTestCheck self_test_combat_log_parser(std::string_view sample_log) {
  CombatLogParser parser(ParserData::from_file(builtin_parser_data_file()), self_test_utc_offset_call);
  std::size_t pulls = 0;
  // is_pull() adds 1 or 0, so summaries of other kinds are parsed but not counted.
  for (const PullSummary& summary : parse_combat_log_text(parser, sample_log)) pulls += summary.is_pull();
  return {pulls == kSamplePulls, fmt::format("{} pulls", pulls)};
}

SelfTestCheck self_test_saved_variables_reader(std::string_view lua_text) {
  const auto read = parse_saved_variables(lua_text);
  if (!read || !read->is_object()) return {};
  const auto x = read->find("X");
  if (x == read->end() || !x->is_object()) return {};
  const auto a = x->find("a");
  // The size is tested here because the third element is read by index below.
  if (a == x->end() || !a->is_array() || a->size() < 3) return {};
  const Json& third = (*a)[2];
  // The expected value is the three characters x"y, which shows that a quote inside a Lua string
  // is read correctly.
  return {third.is_string() && third.get_ref<const std::string&>() == "x\"y", {}};
}

// Encrypts with the generated key but decrypts with the one read back from its recovery code, so a
// fault in either the cipher or the code fails the check. The key's id is set as detail first and
// is printed even on an early return.
SelfTestCheck self_test_private_data_encryption() {
  const PrivateKey key = generate_private_key();
  SelfTestCheck check;
  check.detail = key_id_of(key);
  const PrivateEnvelope envelope = encrypt_private(key, kEncryptionContext, kEncryptionPlaintext);
  const auto back = parse_recovery_code(encode_recovery_code(key));
  if (!back) return check;
  // The envelope's key id is compared with that of the restored key, not the original, which ties
  // the two halves of the round trip together.
  if (envelope.v != 1 || envelope.alg != "A256GCM" || key_id_of(*back) != envelope.kid) return check;
  const auto nonce = base64url_decode(envelope.nonce);
  const auto ct = base64url_decode(envelope.ct);
  if (!nonce || nonce->size() != kNonceBytes || !ct) return check;
  // GCM authenticates the additional data along with the text, so opening needs exactly the aad
  // the envelope carries.
  const auto plain = aes256_gcm_open(as_bytes_view(back->bytes), *nonce, envelope.aad, *ct);
  check.passed = plain && *plain == kEncryptionPlaintext;
  return check;
}

SelfTestCheck self_test_gzip() {
  // The upload queue's own level.
  const auto packed = gzip_compress(kGzipText, 6);
  if (!packed) return {};
  // The cap leaves ample room for the 17 bytes expected back.
  const auto unpacked = gunzip_capped(*packed, kGzipCap);
  return {unpacked && *unpacked == kGzipText, {}};
}

SelfTestCheck self_test_zstd() {
  const auto packed = zstd_stream_compress(kZstdText, kZstdLevel);
  if (!packed) return {};
  const auto unpacked = zstd_stream_decompress(*packed, kZstdCap);
  return {unpacked && *unpacked == kZstdText, {}};
}

SelfTestCheck self_test_bundled_addons(std::string_view list_text, const std::vector<BuiltinAddonZip>& zips) {
  const auto specs = parse_builtin_addon_list(list_text);
  const std::vector<AddonPackage> packages = builtin_addon_packages_from(list_text, zips);
  SelfTestCheck check;
  check.detail = fmt::format("{}", fmt::join(addon_package_lines(packages), ", "));
  // A list that cannot be read or is empty fails, and so does a differing count: four entries
  // listed but three packages built is a failure.
  check.passed = specs && !specs->empty() && packages.size() == specs->size();
  return check;
}

std::string self_test_check_line(std::string_view name, bool passed, std::string_view detail) {
  const std::string detail_part = detail.empty() ? std::string() : fmt::format(" ({})", detail);
  // "ok" is padded to the width of "FAIL" so the names line up, as in "ok   combat log parser (3
  // pulls)".
  return fmt::format("{} {}{}\n", passed ? "ok  " : "FAIL", name, detail_part);
}

void report_self_test_check(int& failures, std::string_view name, bool passed, std::string_view detail,
                            std::ostream& out) {
  // Flushed line by line, so results already printed survive if a later check ends the process.
  out << self_test_check_line(name, passed, detail) << std::flush;
  if (!passed) ++failures;
}

SelfTestInputs builtin_self_test_inputs() {
  // A missing sample becomes empty text here; the parser check then has to find its pulls in that.
  return {kBuiltInReleaseKeyText, assets::find(kSampleLogAsset).value_or(std::string_view()),
          builtin_addon_list_text(), builtin_addon_zips()};
}

int run_self_test_on(const SelfTestInputs& inputs, std::ostream& out) {
  int failures = 0;
  const auto run = [&](std::string_view name, const std::function<SelfTestCheck()>& check) {
    const SelfTestCheck found = guarded(check);
    report_self_test_check(failures, name, found.passed, found.detail, out);
  };
  run("release key", [&] { return self_test_release_key(inputs.release_key_text); });
  run("combat log parser", [&] { return self_test_combat_log_parser(inputs.sample_log); });
  // The lambda is needed because a default argument is lost when the function itself is passed on.
  run("saved variables reader", [] { return self_test_saved_variables_reader(); });
  run("private-data encryption", [] { return self_test_private_data_encryption(); });
  run("gzip", [] { return self_test_gzip(); });
  run("zstd", [] { return self_test_zstd(); });
  run("bundled addons", [&] { return self_test_bundled_addons(inputs.addon_list_text, inputs.addon_zips); });

  if (failures > 0) {
    // This line names the version too, so the version alone does not mean success; the exit status
    // decides. The updater quotes the last line of output in its error, so nothing should be
    // printed after this.
    out << fmt::format("self-test FAILED {}\n", kAppVersion) << std::flush;
    return 1;
  }
  out << fmt::format("self-test ok {}\n", kAppVersion) << std::flush;
  return 0;
}

int run_self_test() { return run_self_test_on(builtin_self_test_inputs(), std::cout); }

}  // namespace kv
