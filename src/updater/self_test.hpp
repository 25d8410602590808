#pragma once
// `--self-test`: seven fixed checks of the app's own machinery on compiled-in inputs, one line per
// check and a closing line on standard output. The updater runs a downloaded copy with it before
// swapping it in and trusts its status, so it must never pass a build that cannot do its work. It
// reads none of the user's data and writes no file.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "addons/packages.hpp"

namespace kv {

// What one check found: whether it passed and the detail its line shows (empty: none).
struct SelfTestCheck {
  bool passed = false;
  std::string detail;
  bool operator==(const SelfTestCheck&) const = default;
};

// The Lua text of the reader check (45 bytes, no line end).
inline constexpr std::string_view kSelfTestLuaText = R"(X = { ["a"] = { 1, 2, "x\"y" }, [16] = true })";

// The combat-log parser's clock during the self-test: UTC+8 whatever the time, so the sample log
// reads the same on every computer.
int32_t self_test_utc_offset_call(int64_t local_ms);

// The checks, each on the input it is given.
//
// Passes when the text is a key the manifest verifier reads and a point of the prime-order group,
// as every key Ed25519 makes is (a key of small order could never verify a manifest); the detail
// names the bytes the text decodes to by the start of their SHA-256.
SelfTestCheck self_test_release_key(std::string_view key_text);
// Passes when the log gives exactly three pulls; the detail is "{} pulls".
SelfTestCheck self_test_combat_log_parser(std::string_view sample_log);
SelfTestCheck self_test_saved_variables_reader(std::string_view lua_text = kSelfTestLuaText);
// The detail is the key id of the key it made.
SelfTestCheck self_test_private_data_encryption();
SelfTestCheck self_test_gzip();
SelfTestCheck self_test_zstd();
// Passes only when the list reads, holds at least one entry and every entry gave a verified
// package: a build shipping a broken archive must not be swapped in. The detail is
// "{name} {version}" of each verified package, joined by ", ".
SelfTestCheck self_test_bundled_addons(std::string_view list_text, const std::vector<BuiltinAddonZip>& zips);

// The line of one check, "{status} {name}{ (detail)}\n" with the status "ok  " or "FAIL".
std::string self_test_check_line(std::string_view name, bool passed, std::string_view detail);
// Writes the check's line and counts a failed check.
void report_self_test_check(int& failures, std::string_view name, bool passed, std::string_view detail,
                            std::ostream& out);

// The inputs the checks run on; the compiled-in ones unless a test hands in others.
struct SelfTestInputs {
  std::string_view release_key_text;
  std::string_view sample_log;
  std::string_view addon_list_text;
  std::vector<BuiltinAddonZip> addon_zips;
};
SelfTestInputs builtin_self_test_inputs();

// Runs the seven checks in order (a failing one does not stop the rest), writes their lines and
// the closing line, and gives the exit status: 0 when every check passed, else 1.
int run_self_test_on(const SelfTestInputs& inputs, std::ostream& out);
// On the compiled-in inputs, to standard output.
int run_self_test();

}  // namespace kv
