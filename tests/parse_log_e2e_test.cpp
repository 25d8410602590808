// `korvane --parse-log FILE`, run as a user would, against the same pipeline run in-process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/core.h>

#include "combatlog/parser.hpp"
#include "combatlog/pull_documents.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "outbox/outbox.hpp"
#include "state/state.hpp"
#include "support/child.hpp"
#include "support/envelopes.hpp"
#include "support/raid_log.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

// The creation time is the only part that differs from run to run.
Json without_created_at(Json envelope) {
  EXPECT_TRUE(envelope["created_at"].is_string());
  envelope.erase("created_at");
  return envelope;
}

std::string counts_line(const CombatLogParser& parser) {
  return fmt::format("lines {} (unparsed {}, unknown events {})\n", parser.lines, parser.bad_lines,
                     parser.skipped_events);
}

TEST(ParseLog, AnEmptyFilePrintsNoEnvelope) {
  TempDir dir;
  TempDir::write(dir / "WoWCombatLog.txt", "");
  Child run(KV_BINARY_PATH, {"--parse-log", (dir / "WoWCombatLog.txt").string()}, {{"KV_HOME", (dir / "home").string()}});
  ASSERT_EQ(run.wait_for(20s), 0) << run.err();
  EXPECT_EQ(run.out(), "");
  EXPECT_EQ(run.err(), "lines 0 (unparsed 0, unknown events 0)\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "home")) << "nothing is sent, queued or written";
}

TEST(ParseLog, WhatCannotBeReadIsStatus2WithTheArgumentAndTheError) {
  TempDir dir;
  std::filesystem::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string arg;
    std::string error;
  } cases[] = {
      {(dir / "missing.txt").string(), errno_text(ENOENT)},
      {(dir / "folder").string(), errno_text(EISDIR)},
      // Neither may hang the command or be read without end.
      {(dir / "fifo").string(), std::string(kNotRegularFileText)},
      {"/dev/zero", std::string(kNotRegularFileText)},
  };
  for (const auto& c : cases) {
    Child run(KV_BINARY_PATH, {"--parse-log", c.arg}, {{"KV_HOME", (dir / "home").string()}});
    EXPECT_EQ(run.wait_for(20s), 2) << c.arg;
    EXPECT_EQ(run.out(), "");
    EXPECT_EQ(run.err(), c.arg + ": " + c.error + "\n");
  }
}

// A pull-dense raid night (about 15 pulls in 2 MB), its last line without a newline. The printed
// envelopes are those the document builder and the envelope give in-process for the same text,
// parser data and clock skew, whatever the documents hold; the counts are the parser's.
TEST(ParseLog, PrintsTheDocumentsOfTheLogWithTheStoredClockSkew) {
  std::string text = testing::generate_raid_log(2'000'000, 7, 2000);
  ASSERT_EQ(text.back(), '\n');
  text.pop_back();
  CombatLogParser parser(ParserData::from_file(builtin_parser_data_file()), computer_local_offset());
  const std::vector<PullSummary> summaries = parse_combat_log_text(parser, text);
  ASSERT_GE(summaries.size(), 10u);
  ASSERT_GT(parser.lines, 1000u);

  State skewed;
  skewed.clock_skew_s = -7200;
  struct Case {
    std::string name;
    std::optional<std::string> state_json;
    int64_t skew;
  } cases[] = {
      {"no state.json", std::nullopt, 0},
      {"a stored skew", serialize_state(skewed), -7200},
      {"a damaged state.json", "{\"logs\": {", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir::write(dir / "Logs" / "WoWCombatLog-102926_201500.txt", text);
    if (c.state_json) TempDir::write(dir / "home" / "state.json", *c.state_json);
    Child run(KV_BINARY_PATH, {"--parse-log", (dir / "Logs" / "WoWCombatLog-102926_201500.txt").string()},
              {{"KV_HOME", (dir / "home").string()}});
    ASSERT_EQ(run.wait_for(60s), 0) << run.err();
    EXPECT_TRUE(run.err().ends_with(counts_line(parser))) << run.err();

    const auto items = queue_pull_summaries("WoWCombatLog-102926_201500.txt", parser.meta, summaries, {}, c.skew,
                                            std::string(kBuiltinParserDataVersion));
    const auto printed = testing::printed_envelopes(run.out());
    ASSERT_EQ(printed.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Json expected =
          build_upload_envelope("pull-summaries", items[i].subject, items[i].digest, {}, std::nullopt, items[i].payload);
      EXPECT_EQ(without_created_at(printed[i]), without_created_at(expected)) << i;
    }
    EXPECT_EQ(std::filesystem::exists(dir / "home" / "state.json.broken"), c.name == "a damaged state.json");
  }
}

}  // namespace
}  // namespace kv
