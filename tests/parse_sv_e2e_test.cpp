// `korvane --parse-sv FILE` on the stats fixture, run as a user would.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "core/json.hpp"
#include "support/child.hpp"
#include "support/envelopes.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

const std::string kFixture = KV_TEST_FIXTURES_DIR "/stats/VI-Divav.lua";

TEST(ParseSv, PrintsEveryEnvelopeOfTheFixture) {
  TempDir home;
  const std::map<std::string, std::string> env{{"KV_HOME", (home / "home").string()}};
  Child first(KV_BINARY_PATH, {"--parse-sv", kFixture}, env);
  ASSERT_EQ(first.wait_for(20s), 0) << first.err();
  const auto a = testing::printed_envelopes(first.out());
  Child second(KV_BINARY_PATH, {"--parse-sv", kFixture}, env);
  ASSERT_EQ(second.wait_for(20s), 0);
  const auto b = testing::printed_envelopes(second.out());
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  std::map<std::string, int> kinds;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ++kinds[a[i]["kind"]];
    EXPECT_EQ(a[i]["v"], 1);
    EXPECT_EQ(a[i]["client"]["app"], "korvane");
    EXPECT_TRUE(a[i]["client"]["addon"].is_object());
    EXPECT_EQ(a[i]["kind"], b[i]["kind"]);
    if (a[i]["kind"] == "private-blob") {
      // A fresh key and nonce each run: nothing private repeats.
      EXPECT_NE(a[i]["payload"], b[i]["payload"]);
    } else {
      EXPECT_EQ(a[i]["payload"], b[i]["payload"]);
      EXPECT_EQ(a[i]["idempotency_key"], b[i]["idempotency_key"]);
    }
  }
  // Nothing is shared in plain form and every character is private.
  EXPECT_EQ(kinds["character"], kinds["private-blob"]);
  EXPECT_GT(kinds["character"], 0);
  // Two guild banks; a small session and a large one in two parts.
  EXPECT_EQ(kinds["guildbank"], 2);
  EXPECT_EQ(kinds["session"], 3);
  for (const Json& e : a) {
    if (e["kind"] == "character") {
      EXPECT_EQ(e["payload"].value("money", Json()), Json()) << e["subject"];
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home / "home")) << "a one-shot command writes nothing";
}

// A file of a few tens of KB whose one session lists thousands of members and pulls with nothing
// in them: every part repeats the members, so the split must stop at a handful of parts.
TEST(ParseSv, ASmallFileWithAHugeRosterStaysSmall) {
  TempDir dir;
  std::string lua = "KorvaneDB = {\n[\"schema\"] = 2,\n[\"sessions\"] = {\n{\n[\"id\"] = \"s1\",\n[\"members\"] = {\n";
  for (int i = 0; i < 2'500; ++i) lua += fmt::format("[\"M{:04}\"] = {{}},\n", i);
  lua += "},\n[\"encounters\"] = {\n";
  for (int i = 0; i < 1'800; ++i) lua += "{},\n";
  lua += "},\n},\n},\n}\n";
  ASSERT_LT(lua.size(), 50'000u);
  TempDir::write(dir / "VI-Divav.lua", lua);
  Child run(KV_BINARY_PATH, {"--parse-sv", (dir / "VI-Divav.lua").string()}, {{"KV_HOME", (dir / "home").string()}});
  ASSERT_EQ(run.wait_for(30s), 0) << run.err();
  const auto all = testing::printed_envelopes(run.out());
  EXPECT_GE(all.size(), 2u);
  EXPECT_LE(all.size(), 6u);
  std::size_t pulls = 0;
  for (const Json& e : all) pulls += e["payload"]["pulls"].size();
  EXPECT_EQ(pulls, 1'800u);
  // An unbounded split took seconds and gigabytes: the work is bounded by what it writes and holds.
  EXPECT_LT(run.out().size(), 20'000'000u);
  EXPECT_LT(run.peak_rss_kib(), 300u * 1024);
}

TEST(ParseSv, ErrorsGoToStandardErrorWithStatus2) {
  TempDir dir;
  TempDir::write(dir / "broken.lua", "KorvaneDB = {\n  x = ,\n}\n");
  TempDir::write(dir / "future.lua", "KorvaneDB = { schema = 99 }\n");
  struct Case {
    std::string file;
    std::string error_start;
  } cases[] = {
      {(dir / "missing.lua").string(), "cannot read "},
      {(dir / "broken.lua").string(), "SavedVariables line 2: expected a value"},
      {(dir / "future.lua").string(), "VI-Divav data schema 99 (this app reads 2): update the addon or the app"},
  };
  for (const auto& c : cases) {
    Child run(KV_BINARY_PATH, {"--parse-sv", c.file}, {{"KV_HOME", (dir / "home").string()}});
    EXPECT_EQ(run.wait_for(20s), 2) << c.file;
    EXPECT_EQ(run.out(), "");
    EXPECT_TRUE(run.err().starts_with(c.error_start)) << run.err();
    EXPECT_TRUE(run.err().ends_with("\n"));
  }
}

}  // namespace
}  // namespace kv
