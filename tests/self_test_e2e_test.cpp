// `korvane --self-test`: the built program, as the updater runs a downloaded copy before swapping
// it in. It passes on a sound build and leaves the app home as it found it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "crypto/codec.hpp"
#include "release/release_key.hpp"

#include "support/child.hpp"
#include "support/regex_match.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

TEST(SelfTestEndToEnd, TheBuiltProgramPassesAndWritesNothing) {
  TempDir dir;
  const std::filesystem::path home = dir / "home";
  const std::filesystem::path user = dir / "user";
  std::filesystem::create_directories(user);

  const auto run = [&](const std::vector<std::string>& args) {
    Child child(KV_BINARY_PATH, args, {{"KV_HOME", home.string()}, {"HOME", user.string()}, {"KV_LOG_STDERR", "1"}});
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.wait_for(60s), 0) << child.out() << child.err();
    // The key digest of the key this build was made with, which the test program holds too.
    const std::string key = sha256_hex(base64_decode(ascii_trim(kBuiltInReleaseKeyText)).value_or("")).substr(0, 16);
    const std::string expected(
        "ok   release key \\(" + key + "\\)\n"
        "ok   combat log parser \\(3 pulls\\)\n"
        "ok   saved variables reader\n"
        "ok   private-data encryption \\([0-9a-f]{16}\\)\n"
        "ok   gzip\n"
        "ok   zstd\n"
        "ok   bundled addons \\(VI-Divav 0\\.5\\.0, VA-Dodov 2\\.1\\.1\\)\n"
        "self-test ok 1\\.4\\.1\n");
    EXPECT_TRUE(testing::full_match(child.out(), expected)) << child.out();
    EXPECT_EQ(child.err(), "") << "a sound build logs nothing";
  };

  // A home that does not exist yet stays missing.
  run({"--self-test"});
  EXPECT_FALSE(std::filesystem::exists(home));
  // One that exists stays empty; other arguments around the flag change nothing.
  std::filesystem::create_directories(home);
  run({"--background", "--self-test"});
  EXPECT_TRUE(std::filesystem::is_empty(home));
  EXPECT_TRUE(std::filesystem::is_empty(user));
}

}  // namespace
}  // namespace kv
