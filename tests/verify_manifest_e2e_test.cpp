// `korvane --verify-manifest FILE`: the built program on files made by the test signer, and the
// same check in-process with the signer's key for the manifests it accepts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/fs.hpp"
#include "main/cli.hpp"
#include "support/child.hpp"
#include "support/manifest_signer.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ManifestSigner;
using testing::TempDir;

// What one run of the program left behind. An empty status compares unequal to 1, so a run that
// yields no exit code fails the checks on it.
struct CommandRun {
  std::optional<int> status;
  std::string out, err;
};

// Runs the program with KV_HOME set to the given folder, so its state is looked for there. The
// output is collected only after the wait of at most 20 seconds.
CommandRun run_binary(const std::string& file, const std::filesystem::path& home) {
  Child child(KV_BINARY_PATH, {"--verify-manifest", file}, {{"KV_HOME", home.string()}});
  CommandRun r;
  r.status = child.wait_for(20s);
  r.out = child.out();
  r.err = child.err();
  return r;
}

// Each input fails for a different reason, and the exact line shows which check stopped it. The
// foreign payload is a well-formed manifest, so only its signature can be at fault.
TEST(VerifyManifest, TheBuiltProgramRefuses) {
  TempDir dir;
  const ManifestSigner foreign;
  const std::string payload = dump_compact(testing::sample_manifest("https://korvane.gg", 12));
  TempDir::write(dir / "foreign.json", foreign.envelope_text(payload));
  TempDir::write(dir / "no-key-id.json", "{\n  \"payload\": \"{}\",\n  \"signature\": \"\"\n}\n");
  TempDir::write(dir / "twice.json", "{\"payload\":\"{}\",\n\"payload\":\"{}\"}");
  TempDir::write(dir / "trailing.json", foreign.envelope_text(payload) + "{}");
  TempDir::write(dir / "bad-signature.json", R"({"payload":"{}","signature":"AAAA","key_id":"k"})");
  std::filesystem::create_directories(dir / "folder");
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang until the wait
  // runs out.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  // The state file is neither read nor written: a damaged one stays as it is, with no copy.
  const std::filesystem::path home = dir / "home";
  TempDir::write(home / "state.json", "{\"manifest_sequence\": 99, damaged");
  struct stat before{};
  ASSERT_EQ(::stat((home / "state.json").c_str(), &before), 0);

  // The line is kept without the "manifest REFUSED: " prefix and the newline, which the loop adds.
  struct Case {
    std::string file, line;
  } cases[] = {
      {"foreign.json", "manifest signature does not verify"},
      {"no-key-id.json", "missing field `key_id` at line 4 column 1"},
      {"twice.json", "duplicate field `payload` at line 2 column 9"},
      {"trailing.json", "trailing characters at line 6 column 1"},
      {"bad-signature.json", "signature has the wrong length"},
      {"missing.json", errno_text(ENOENT)},
      {"folder", errno_text(EISDIR)},
      {"fifo", std::string(kNotRegularFileText)},
  };
  // All runs share one home, so the checks after the loop cover every one of them.
  for (const auto& c : cases) {
    const CommandRun r = run_binary((dir / c.file).string(), home);
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.out, "manifest REFUSED: " + c.line + "\n") << c.file;
    EXPECT_EQ(r.err, "") << c.file;
  }
  // This device never reaches an end, so it has to be refused by its kind and not by reading it
  // through.
  const CommandRun zero = run_binary("/dev/zero", home);
  EXPECT_EQ(zero.out, "manifest REFUSED: " + std::string(kNotRegularFileText) + "\n");

  // The times are compared to the nanosecond because rewriting the same bytes would pass the text
  // comparison.
  struct stat after{};
  ASSERT_EQ(::stat((home / "state.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(TempDir::read(home / "state.json"), "{\"manifest_sequence\": 99, damaged");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home), {}), 1) << "nothing else is made in the home";
}

TEST(VerifyManifest, TheBuiltProgramTakesTheBuiltInKey) {
  // The same file is accepted with the signer's key in-process: the program refused only the key.
  TempDir dir;
  const ManifestSigner signer;
  TempDir::write(dir / "m.json", signer.envelope_text(dump_compact(testing::sample_manifest("https://korvane.gg", 12))));
  EXPECT_EQ(verify_manifest_report((dir / "m.json").string(), signer.key()).first, 0);
  // The test never creates this home, so its absence afterwards shows that the run did not make it
  // either.
  const CommandRun r = run_binary((dir / "m.json").string(), dir / "home");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "manifest REFUSED: manifest signature does not verify\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "home"));
}

// Every payload is signed by the signer whose key is passed in, so a refusal here comes from the
// payload itself.
TEST(VerifyManifest, ReportLines) {
  TempDir dir;
  const ManifestSigner signer;
  Json released = testing::sample_manifest("https://korvane.gg", 12);
  released["app"]["version"] = "1.4.1";
  Json quoted = released;
  quoted["app"]["version"] = "a\"b\\c\n\x01\x7f\xC2\x85\xC3\xA9";
  quoted["addons"][0]["name"] = "tab\tname";
  // No policy is applied: an old sequence, another schema and any entry are reported as they are.
  Json unchecked = Json{{"schema", 2}, {"sequence", 1}, {"issued_at", ""}, {"addons", Json::array()}};
  struct Case {
    const char* name;
    std::string payload;
    int status;
    std::string line;
  } cases[] = {
      {"released", dump_pretty(released), 0,
       R"(manifest ok: sequence 12, app "1.4.1", addons ["VI-Divav 0.5.0", "VA-Dodov 2.1.1"])"},
      {"quoted", dump_compact(quoted), 0,
       R"(manifest ok: sequence 12, app "a\"b\\c\n\u{1}\u{7f}\u{85})"
       "\xC3\xA9"
       R"(", addons ["tab\tname 0.5.0", "VA-Dodov 2.1.1"])"},
      {"unchecked", dump_compact(unchecked), 0, R"(manifest ok: sequence 1, app "", addons [])"},
      {"payload shape", R"({"schema":1,"issued_at":"t"})", 1, "manifest REFUSED: missing field `sequence`"},
      {"payload type", R"({"schema":1,"sequence":1,"issued_at":"t","addons":null})", 1,
       "manifest REFUSED: invalid type: null, expected a sequence"},
      {"payload not JSON", "{\n\"schema\": 1,,}", 1,
       "manifest REFUSED: manifest payload is not JSON: key must be a string at line 2 column 13"},
  };
  for (const auto& c : cases) {
    TempDir::write(dir / "m.json", signer.envelope_text(c.payload));
    const auto [status, line] = verify_manifest_report((dir / "m.json").string(), signer.key());
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(line, c.line + "\n") << c.name;
  }
}

}  // namespace
}  // namespace kv
