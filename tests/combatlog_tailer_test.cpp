// Following combat logs across passes: which files are listed and tracked, reading within the
// budget, going idle, files that are replaced or cut, and carrying on after a restart from what
// state.json kept.
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "combatlog/log_files.hpp"
#include "combatlog/pull_documents.hpp"
#include "crypto/codec.hpp"
#include "state/state.hpp"
#include "support/app_home.hpp"
#include "support/raid_log.hpp"
#include "support/summary_json.hpp"
#include "tailer/tailer.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::summaries_json;

constexpr int64_t kDay = 86400;
constexpr int64_t kNow = 1'800'000'000;

void set_mtime(const fs::path& path, int64_t secs) {
  const struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Every write gives the file the modification time the test means, never the clock's.
void write_file(const fs::path& path, std::string_view bytes, int64_t mtime,
                std::ios::openmode mode = std::ios::trunc) {
  {
    std::ofstream out(path, std::ios::binary | mode);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  set_mtime(path, mtime);
}
void append_file(const fs::path& path, std::string_view bytes, int64_t mtime) {
  write_file(path, bytes, mtime, std::ios::app);
}

// Lines of a small log: a header, a zone, trash by one player, then an encounter.
const std::string kHeader =
    "10/30/2026 19:30:00.0003  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.2.5,PROJECT_ID,1\n"
    "10/30/2026 19:30:00.0007  ZONE_CHANGE,2657,\"Nerub-ar Palace\",16\n";
std::string hit(std::string_view time, int64_t amount) {
  return fmt::format(
      "10/30/2026 {}  SPELL_DAMAGE,Player-1403-0A000001,\"Ana-Kazzak-EU\",0x514,0x0,"
      "Creature-0-3891-2657-12345-220277-951A58A5CA,\"Nerubian Webspinner\",0xa48,0x0,116,\"Frostbolt\",0x10,"
      "Creature-0-3891-2657-12345-220277-951A58A5CA,0000000000000000,39992068,40000000,40511,111987,22457,0,0,0,0,"
      "59,100,500,-2809.53,1058.14,2292,5.1233,82,{},48013,-1,16,0,0,0,1,nil,nil,ST\n",
      time, amount);
}
const std::string kStart = "10/30/2026 19:31:00.0000  ENCOUNTER_START,2902,\"Ulgrax the Devourer\",16,20,2657\n";
const std::string kEnd = "10/30/2026 19:35:00.0000  ENCOUNTER_END,2902,\"Ulgrax the Devourer\",16,20,1,240000\n";

ParserData parser_data() { return ParserData::from_file(builtin_parser_data_file()); }

// The summaries of one uninterrupted parse of the whole text.
std::vector<PullSummary> whole_parse(std::string_view text) {
  CombatLogParser p(parser_data(), computer_local_offset());
  return parse_combat_log_text(p, text);
}

std::size_t count_pulls(const std::vector<PullSummary>& list) {
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [](const auto& s) { return s.is_pull(); }));
}

class Tailer : public ::testing::Test, public testing::AppHomeTest {
 protected:
  Tailer() { fs::create_directories(logs); }

  fs::path log(std::string_view name = "WoWCombatLog-103026_193000.txt") const { return logs / std::string(name); }
  std::string key(std::string_view name = "WoWCombatLog-103026_193000.txt") const { return log(name).string(); }

  // One pass; the summaries it handed out are added to `seen`.
  std::vector<LogSummaries> pass(int64_t now, bool game_running = true, uint32_t retention = 14) {
    auto out = tail_combat_logs(tailed, logs, state, retention, data, game_running, now);
    for (auto& r : out) {
      for (auto& s : r.summaries) seen.push_back(s);
      for (auto& doc : queue_pull_summaries(r.file, r.meta, r.summaries, {}, 0, data.version)) documents.push_back(doc);
    }
    return out;
  }
  // As the engine holds back a log whose documents could not all be queued.
  void hold_back(const LogSummaries& result) {
    mark_for_replay(state, result, Replay{});
    hold_back_log(tailed, result.key);
  }
  // What a restart keeps: state.json and nothing of the tailer's memory.
  void restart() {
    auto reread = parse_state(serialize_state(state));
    ASSERT_TRUE(reread) << reread.error();
    state = std::move(*reread);
    tailed.clear();
  }
  bool logged(std::string_view text) const {
    const auto lines = log_lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }

  fs::path logs = home() / "World of Warcraft" / "_retail_" / "Logs";
  State state;
  TailedLogs tailed;
  ParserData data = parser_data();
  std::vector<PullSummary> seen;
  std::vector<PullSummariesItem> documents;
};

// The pulls and trash segments of a run of documents, one after another, with their source.
Json concatenated(const std::vector<PullSummariesItem>& docs) {
  Json pulls = Json::array(), trash = Json::array(), sources = Json::array();
  for (const auto& d : docs) {
    for (const auto& p : d.payload["pulls"]) pulls.push_back(p);
    for (const auto& t : d.payload["trash"]) trash.push_back(t);
    if (sources.empty() || sources.back() != d.payload["source"]) sources.push_back(d.payload["source"]);
  }
  return {{"pulls", pulls}, {"trash", trash}, {"sources", sources}};
}

TEST_F(Tailer, ListsCombatLogsByNameAndKindOldestFirst) {
  struct Entry {
    std::string name;
    int64_t mtime;
  };
  const std::vector<Entry> files = {
      {"WoWCombatLog-1.txt", 300},  {"wowcombatlog.TXT", 100},       {"WOWCOMBATLOGx.Txt", 200},
      {"WoWCombatLog-2.txt", 200},  {"WoWCombatLog-1.txt.zst", 50},  {"WoWCombatLog.log", 50},
      {"CombatLog-1.txt", 50},      {"wowcombatlog", 50},
  };
  for (const auto& f : files) {
    write_file(logs / f.name, "x", f.mtime);
  }
  fs::create_directory(logs / "WoWCombatLog-dir.txt");
  write_file(home() / "elsewhere.txt", "x", 400);
  fs::create_symlink(home() / "elsewhere.txt", logs / "WoWCombatLog-link.txt");
  fs::create_symlink(logs / "WoWCombatLog-dir.txt", logs / "WoWCombatLog-dirlink.txt");

  std::vector<std::string> names;
  for (const auto& p : list_combat_log_files(logs)) names.push_back(p.filename().string());
  // Equal seconds come in the byte order of the names.
  EXPECT_EQ(names, (std::vector<std::string>{"wowcombatlog.TXT", "WOWCOMBATLOGx.Txt", "WoWCombatLog-2.txt",
                                             "WoWCombatLog-1.txt", "WoWCombatLog-link.txt"}));
  EXPECT_TRUE(list_combat_log_files(logs / "missing").empty());

  // A folder that is gone only has its records cleaned up; others stay.
  state.logs[(logs / "missing" / "WoWCombatLog-9.txt").string()] = LogFileState{};
  state.logs[(home() / "WoWCombatLog-9.txt").string()] = LogFileState{};
  EXPECT_TRUE(tail_combat_logs(tailed, logs / "missing", state, 14, data, true, kNow).empty());
  EXPECT_FALSE(state.logs.contains((logs / "missing" / "WoWCombatLog-9.txt").string()));
  EXPECT_TRUE(state.logs.contains((home() / "WoWCombatLog-9.txt").string()));
}

TEST_F(Tailer, OldFilesOutsideTheWindowAreMarkedUnread) {
  struct Case {
    uint32_t retention;
    int64_t age;
    bool read;
  };
  const Case cases[] = {{14, 15 * kDay, false}, {14, 13 * kDay, true}, {0, kDay + 1, false}, {0, kDay, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "retention " << c.retention << ", age " << c.age);
    state = State{};
    tailed.clear();
    const std::string text = kHeader + hit("19:30:01.0000", 1000);
    write_file(log(), text, kNow - c.age);
    pass(kNow, true, c.retention);
    // A file read this long after its last write is flushed at once; only a marked one counts
    // as uploaded.
    const LogFileState& rec = state.logs.at(key());
    EXPECT_EQ(rec.size, text.size());
    EXPECT_TRUE(rec.finished);
    EXPECT_EQ(rec.uploaded, !c.read);
    EXPECT_EQ(rec.identity.empty(), !c.read);
    EXPECT_EQ(rec.checkpoint.offset, c.read ? text.size() : 0u);
  }
  // A marked file that grows is read from its first byte.
  state = State{};
  tailed.clear();
  seen.clear();
  const std::string first = kHeader + hit("19:30:01.0000", 1000);
  write_file(log(), first, kNow - 20 * kDay);
  pass(kNow);
  append_file(log(), kStart + hit("19:31:05.0000", 5000) + kEnd, kNow - 1000);
  pass(kNow, false);
  EXPECT_EQ(summaries_json(seen), summaries_json(whole_parse(first + kStart + hit("19:31:05.0000", 5000) + kEnd)));
}

TEST_F(Tailer, FlushesAFileOnlyOnceItHasBeenIdleLongEnough) {
  struct Case {
    bool later_file;
    bool game_running;
    int64_t idle;
    bool flushed;
  };
  const Case cases[] = {
      {false, true, 1800, false}, {false, true, 1801, true},  {true, true, 120, false},   {true, true, 121, true},
      {false, false, 300, false}, {false, false, 301, true},  {true, false, 121, true},   {false, true, 301, false},
  };
  const std::string text = kHeader + kStart + hit("19:31:05.0000", 5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "later " << c.later_file << ", game " << c.game_running << ", idle " << c.idle);
    state = State{};
    tailed.clear();
    fs::remove_all(logs);
    fs::create_directories(logs);
    write_file(log(), text, kNow - c.idle);
    if (c.later_file) {
      write_file(log("WoWCombatLog-103026_213000.txt"), kHeader, kNow - 10);
    }
    const auto out = pass(kNow, c.game_running);
    const LogFileState& rec = state.logs.at(key());
    EXPECT_EQ(rec.finished, c.flushed);
    EXPECT_EQ(tailed.contains(key()), !c.flushed);
    EXPECT_EQ(rec.size, text.size());
    // Flushing closes the open encounter; its start line is where reading would resume.
    EXPECT_EQ(rec.checkpoint.offset, c.flushed ? text.size() : kHeader.size());
    EXPECT_EQ(out.size(), c.flushed ? 1u : 0u);
    if (c.flushed) {
      EXPECT_EQ(out[0].file, "WoWCombatLog-103026_193000.txt");
      EXPECT_EQ(out[0].meta.build, "11.2.5");
      ASSERT_EQ(out[0].summaries.size(), 1u);
      EXPECT_EQ(out[0].summaries[0].pull()->outcome, 2);
    }
  }
}

TEST_F(Tailer, AFinishedFileIsLeftAloneUntilItGrows) {
  const std::string first = kHeader + kStart + hit("19:31:05.0000", 5000) + kEnd;
  write_file(log(), first, kNow - 400);
  pass(kNow, false);
  ASSERT_TRUE(state.logs.at(key()).finished);
  state.logs.at(key()).uploaded = true;
  EXPECT_TRUE(pass(kNow + 10, false).empty());
  EXPECT_TRUE(state.logs.at(key()).uploaded);

  const std::string more = hit("19:40:00.0000", 700);
  append_file(log(), more, kNow + 20);
  pass(kNow + 30, false);
  EXPECT_FALSE(state.logs.at(key()).finished);
  EXPECT_FALSE(state.logs.at(key()).uploaded);
  pass(kNow + 400, false);
  EXPECT_TRUE(state.logs.at(key()).finished);
  EXPECT_EQ(summaries_json(seen), summaries_json(whole_parse(first + more)));
}

TEST_F(Tailer, ALastLineWithoutNewlineWaitsForTheFlush) {
  std::string text = kHeader + kStart + hit("19:31:05.0000", 5000) + kEnd;
  text.pop_back();
  write_file(log(), text, kNow - 5);
  EXPECT_TRUE(pass(kNow).empty());
  EXPECT_EQ(tailed.at(key()).carried, kEnd.substr(0, kEnd.size() - 1));
  EXPECT_EQ(tailed.at(key()).read_offset, text.size());

  const auto out = pass(kNow + 1801);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].summaries.size(), 1u);
  EXPECT_EQ(out[0].summaries[0].pull()->outcome, 1);  // the end line was read as one
  EXPECT_EQ(state.logs.at(key()).checkpoint.offset, text.size());
}

TEST_F(Tailer, ALargeFileIsReadWithinTheBudgetAndFlushedOnlyAtItsEnd) {
  // 100 MiB of lines that parse but start nothing.
  const std::string line = "10/30/2026 19:30:00.0003  SPELL_AURA_APPLIED,0000000000000000,nil,0x80000000,0x0\n";
  std::string text = kHeader;
  text.reserve(100 << 20);
  while (text.size() + line.size() <= (100u << 20)) text += line;
  text.append((100u << 20) - text.size() - 1, 'x');
  text += '\n';
  write_file(log(), text, kNow - 10 * 3600);  // idle long since: only the unread rest holds the flush back

  const uint64_t expected[] = {48u << 20, 96u << 20, 100u << 20};
  for (uint64_t read_to : expected) {
    pass(kNow, false);
    const LogFileState& rec = state.logs.at(key());
    EXPECT_EQ(rec.finished, read_to == text.size());
    if (read_to < text.size()) {
      EXPECT_EQ(tailed.at(key()).read_offset, read_to);
    }
  }
  EXPECT_EQ(state.logs.at(key()).checkpoint.offset, text.size());

  // The budget is shared by all files of a call: a second file waits for the next pass.
  write_file(log("WoWCombatLog-2.txt"), kHeader, kNow - 10 * 3600);
  state.logs.at(key()) = LogFileState{};
  state.logs.at(key()).identity = sha256_hex(std::string_view(text).substr(0, 256)).substr(0, 24);
  pass(kNow, false);
  EXPECT_EQ(tailed.at(key()).read_offset, 48u << 20);
  EXPECT_EQ(state.logs.at(log("WoWCombatLog-2.txt").string()).checkpoint.offset, 0u);
}

TEST_F(Tailer, AReplacedFileAndACutFileStartAgain) {
  const std::string text = kHeader + hit("19:30:01.0000", 1000) + kStart + hit("19:31:05.0000", 5000) + kEnd;
  write_file(log(), text, kNow - 5);
  pass(kNow);
  ASSERT_EQ(count_pulls(seen), 1u);
  const std::string identity = state.logs.at(key()).identity;
  ASSERT_EQ(identity.size(), 24u);

  // Other first bytes: another file under the same name.
  std::string other = text;
  other[20] = '9';
  write_file(log(), other, kNow - 5);
  seen.clear();
  pass(kNow + 1);
  EXPECT_TRUE(logged("INFO  WoWCombatLog-103026_193000.txt was replaced; starting it again"));
  EXPECT_NE(state.logs.at(key()).identity, identity);
  EXPECT_EQ(count_pulls(seen), 1u);

  // Cut below the checkpoint: the same file, started again.
  write_file(log(), other.substr(0, kHeader.size() + 10), kNow - 5);
  pass(kNow + 2);
  EXPECT_TRUE(logged("INFO  WoWCombatLog-103026_193000.txt got shorter; starting it again"));
  EXPECT_EQ(state.logs.at(key()).identity, sha256_hex(std::string_view(other).substr(0, 256)).substr(0, 24));
  EXPECT_EQ(state.logs.at(key()).size, kHeader.size() + 10);

  // A file too short for an identity gets one once it has 256 bytes.
  write_file(log("WoWCombatLog-short.txt"), kHeader.substr(0, 100), kNow - 5);
  pass(kNow + 3);
  EXPECT_EQ(state.logs.at(key("WoWCombatLog-short.txt")).identity, "");
  write_file(log("WoWCombatLog-short.txt"), kHeader + kStart + kEnd, kNow - 5);
  pass(kNow + 4);
  EXPECT_EQ(state.logs.at(key("WoWCombatLog-short.txt")).identity.size(), 24u);
}

// The file lost bytes the parser had taken in, though not those before the checkpoint: reading on
// from the checkpoint with the same parser would close the open encounter twice.
TEST_F(Tailer, AFileCutAboveItsCheckpointIsReadAgainFromTheCheckpoint) {
  const std::string before = kHeader + hit("19:30:01.0000", 1000) + kStart + hit("19:31:05.0000", 5000);
  const std::string lost = hit("19:31:06.0000", 99999);
  write_file(log(), before + lost, kNow - 5);
  pass(kNow);
  ASSERT_LT(state.logs.at(key()).checkpoint.offset, before.size());

  write_file(log(), before, kNow - 5);
  pass(kNow + 1);
  append_file(log(), kEnd, kNow);
  pass(kNow + 2);
  pass(kNow + 3000);
  EXPECT_EQ(summaries_json(seen), summaries_json(whole_parse(before + kEnd)));
  EXPECT_FALSE(logged("got shorter"));
}

// A log that went away lost its record; when a file of that name comes back, nothing of what was
// read of the old one may carry over, neither its position nor its open encounter.
TEST_F(Tailer, AFileThatCameBackIsReadAfresh) {
  const std::string old_text = kHeader + kStart + hit("19:31:05.0000", 5000) + hit("19:31:06.0000", 5000) +
                               hit("19:31:07.0000", 5000);
  write_file(log(), old_text, kNow - 5);
  pass(kNow);
  ASSERT_TRUE(tailed.contains(key()));
  fs::remove(log());
  pass(kNow + 1);
  EXPECT_FALSE(state.logs.contains(key()));

  const std::string new_text = kHeader + hit("19:50:01.0000", 300) + hit("19:50:02.0000", 300) +
                               hit("19:50:03.0000", 300) + hit("19:50:04.0000", 300) + kStart + kEnd;
  ASSERT_GT(new_text.size(), old_text.size());
  write_file(log(), new_text, kNow - 5);
  seen.clear();
  pass(kNow + 2);
  pass(kNow + 2000);
  EXPECT_EQ(summaries_json(seen), summaries_json(whole_parse(new_text)));
}

TEST_F(Tailer, CheckpointsKeepAtMost4000GuidsAndAYearFromTheFile) {
  write_file(log(), kHeader, kNow - 5);
  pass(kNow);
  CombatLogParser& parser = tailed.at(key()).parser;
  for (int i = 0; i < 4001; ++i) {
    parser.guid_name.insert(fmt::format("Player-1-{:08X}", i), fmt::format("P{}", i));
    parser.pet_owner.insert(fmt::format("Pet-0-{}", i), "Player-1-00000000");
  }
  pass(kNow + 1);
  const Checkpoint& cp = state.logs.at(key()).checkpoint;
  EXPECT_EQ(cp.guid_name.size(), 4000u);
  EXPECT_EQ(cp.pet_owner.size(), 4000u);
  EXPECT_FALSE(cp.guid_name.contains("Player-1-00000000"));  // the earliest go
  EXPECT_TRUE(cp.guid_name.contains("Player-1-00000FA0"));
  EXPECT_EQ(tailed.at(key()).parser.guid_name.size(), 4001u);

  // A checkpoint without a year takes the year of the file's time, in UTC.
  Checkpoint bare;
  bare.offset = kHeader.size();
  state.logs.at(key()).checkpoint = bare;
  set_mtime(log(), 1'735'689'599);  // 2024-12-31 23:59:59 UTC
  tailed.clear();
  pass(1'735'689'600);
  EXPECT_EQ(tailed.at(key()).parser.year_hint, 2024);
  EXPECT_EQ(state.logs.at(key()).checkpoint.year_hint, 2024);
}

// A log whose documents could not all be queued is held back: read again from its checkpoint, to
// where that reading ended, it gives the same summaries even though it has grown meanwhile, after
// a restart too; only then does it read on.
TEST_F(Tailer, ALogHeldBackGivesTheSameSummariesWhenReadAgain) {
  const std::string text = testing::generate_raid_log(1'500'000, 7, 2000);
  const std::vector<std::size_t> ends = testing::pull_ends(text);
  ASSERT_GE(ends.size(), 8u);
  // In the middle of a line, so a last line waits to be completed.
  const std::size_t first = ends[3] + 40;
  write_file(log(), std::string_view(text).substr(0, first), kNow - 5);
  auto out = pass(kNow);
  ASSERT_EQ(out.size(), 1u);
  const LogSummaries held = out[0];
  const Json once = summaries_json(held.summaries);
  EXPECT_EQ(held.key, key());
  EXPECT_EQ(held.read_to, first);
  EXPECT_FALSE(held.flushed);
  const LogFileState found = held.before;
  hold_back(held);
  EXPECT_FALSE(tailed.contains(key()));
  LogFileState expected = found;
  expected.replay.emplace().to = first;
  EXPECT_EQ(state.logs.at(key()), expected);

  for (const bool restarting : {false, true}) {
    SCOPED_TRACE(restarting);
    write_file(log(), std::string_view(text).substr(0, restarting ? ends[7] : ends[5]), kNow - 5);
    if (restarting) restart();
    out = pass(kNow + 10);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(summaries_json(out[0].summaries), once);
    EXPECT_EQ(out[0].read_to, first);
    EXPECT_EQ(out[0].before, expected);
    hold_back(out[0]);
  }
  // Taken this time: later calls read on from there, and the two give what one parse gives.
  out = pass(kNow + 20);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(summaries_json(out[0].summaries), once);
  EXPECT_FALSE(state.logs.at(key()).replay);
  pass(kNow + 30);
  write_file(log(), text, kNow - 5);
  pass(kNow + 40);
  pass(kNow + 2000, false);
  ASSERT_TRUE(state.logs.at(key()).finished);
  std::vector<PullSummary> taken(held.summaries.begin(), held.summaries.end());
  taken.insert(taken.end(), seen.begin() + static_cast<std::ptrdiff_t>(4 * held.summaries.size()), seen.end());
  EXPECT_EQ(summaries_json(taken), summaries_json(whole_parse(text)));
}

// Held back where it was flushed, a log is flushed there again, though it grew meanwhile; cut below
// that point, it is read as it is now.
TEST_F(Tailer, ALogHeldBackWhereItWasFlushedIsFlushedThereAgain) {
  const std::string text = kHeader + hit("19:30:01.0000", 1000) + kStart + hit("19:31:05.0000", 5000) + kEnd +
                           hit("19:36:01.0000", 700);
  write_file(log(), text, kNow - 400);
  auto out = pass(kNow, false);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].flushed);
  const Json once = summaries_json(out[0].summaries);
  hold_back(out[0]);
  EXPECT_FALSE(state.logs.at(key()).finished);

  const std::string more = hit("19:40:01.0000", 900) + hit("19:40:02.0000", 900);
  append_file(log(), more, kNow - 5);
  out = pass(kNow + 10, true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(summaries_json(out[0].summaries), once);
  const LogFileState& rec = state.logs.at(key());
  EXPECT_TRUE(rec.finished);
  EXPECT_EQ(rec.size, text.size());
  EXPECT_EQ(rec.checkpoint.offset, text.size());
  // It grew past the flush: read on from there.
  pass(kNow + 20, false);
  pass(kNow + 1000, false);
  EXPECT_EQ(state.logs.at(key()).checkpoint.offset, text.size() + more.size());

  // Held back, then cut below where it was read to: no longer the same lines, so read as it is.
  const fs::path cut = log("WoWCombatLog-3.txt");
  write_file(cut, text, kNow + 1000);
  out = pass(kNow + 1010);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].key, cut.string());
  ASSERT_FALSE(out[0].flushed);
  hold_back(out[0]);
  write_file(cut, std::string_view(text).substr(0, text.size() - 10), kNow + 1000);
  pass(kNow + 1020);
  EXPECT_FALSE(state.logs.at(cut.string()).replay);
  EXPECT_EQ(tailed.at(cut.string()).read_offset, text.size() - 10);
}

// The budget is shared: a log read again that gets only part of it this pass hands nothing out and
// keeps its record; it gives the same summaries, all together, once it has read to its end, also
// when the last piece it reads gives none of its own.
TEST_F(Tailer, ALogReadAgainWithinTheBudgetHandsItsSummariesOutTogether) {
  const std::string text = kHeader + hit("19:30:01.0000", 1000) + kStart + hit("19:31:05.0000", 5000) + kEnd +
                           hit("19:36:01.0000", 700) + kStart + hit("19:41:05.0000", 5000) + kEnd +
                           hit("19:46:01.0000", 700);
  // What the older log leaves of the budget: half the held log, or all but its last line's end.
  for (const std::size_t unread : {text.size() / 2, std::size_t{10}}) {
    SCOPED_TRACE(unread);
    fs::remove_all(logs);
    fs::create_directories(logs);
    state = State{};
    tailed.clear();
    const fs::path b = log("WoWCombatLog-2.txt");
    write_file(b, text, kNow - 5);
    auto out = tail_combat_logs(tailed, logs, state, 14, data, true, kNow);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(count_pulls(out[0].summaries), 2u);
    const Json once = summaries_json(out[0].summaries);
    hold_back(out[0]);
    const LogFileState held = state.logs.at(b.string());

    // An older log that takes all but that much of the budget.
    const std::string line = "10/30/2026 19:30:00.0003  SPELL_AURA_APPLIED,0000000000000000,nil,0x80000000,0x0\n";
    std::string filler = kHeader;
    const std::size_t size = kTailBudgetBytes - (text.size() - unread);
    while (filler.size() + line.size() <= size) filler += line;
    filler.append(size - filler.size(), '\n');
    write_file(log("WoWCombatLog-1.txt"), filler, kNow - 100);
    out = tail_combat_logs(tailed, logs, state, 14, data, true, kNow + 10);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(state.logs.at(b.string()), held);
    EXPECT_EQ(tailed.at(b.string()).read_offset, text.size() - unread);
    out = tail_combat_logs(tailed, logs, state, 14, data, true, kNow + 20);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].key, b.string());
    EXPECT_EQ(summaries_json(out[0].summaries), once);
    EXPECT_FALSE(state.logs.at(b.string()).replay);
  }
}

// A log too short yet for an identity, held back, is still read again once it is older than the
// retention window: its mark keeps it tracked, where a log first seen that old is passed over.
TEST_F(Tailer, AShortLogHeldBackIsReadAgainPastTheRetentionWindow) {
  const std::string text = kStart + kEnd;
  ASSERT_LT(text.size(), 256u);
  write_file(log(), text, kNow - 5);
  auto out = pass(kNow, false);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(count_pulls(out[0].summaries), 1u);
  const Json once = summaries_json(out[0].summaries);
  hold_back(out[0]);
  ASSERT_TRUE(state.logs.at(key()).identity.empty());

  out = pass(kNow + 2 * kDay, false, 1);
  ASSERT_EQ(out.size(), 1u) << "read again";
  EXPECT_EQ(summaries_json(out[0].summaries), once);
  EXPECT_FALSE(state.logs.at(key()).uploaded);
}

// Held back after every pass of a log that grows in pieces cut inside encounters, and so read
// again from checkpoints that stand before an open encounter, the log gives each time what it
// gave the first time, and all in all what one parse gives.
TEST_F(Tailer, HeldBackAfterEveryPassItGivesWhatOneParseGives) {
  const std::string text = testing::generate_raid_log(1'500'000, 7, 2000);
  std::vector<std::size_t> cuts;
  for (std::size_t at = text.find("ENCOUNTER_START"); at != text.npos; at = text.find("ENCOUNTER_START", at + 1))
    cuts.push_back(at + (text.find("ENCOUNTER_END", at) - at) / 2);
  cuts.back() = text.size();
  ASSERT_GE(cuts.size(), 6u);
  std::vector<PullSummary> taken;
  int64_t now = kNow;
  bool held_in_encounter = false;
  for (std::size_t cut : cuts) {
    write_file(log(), std::string_view(text).substr(0, cut), now);
    auto first = tail_combat_logs(tailed, logs, state, 14, data, true, now += 10);
    if (first.empty()) continue;
    ASSERT_EQ(first.size(), 1u);
    held_in_encounter |= tailed.at(key()).parser.encounter.has_value();
    const Json once = summaries_json(first[0].summaries);
    hold_back(first[0]);
    // Not read while it is not to be read again.
    const LogFileState held = state.logs.at(key());
    EXPECT_TRUE(tail_combat_logs(tailed, logs, state, 14, data, true, now, [](const std::string&) { return false; })
                    .empty());
    EXPECT_EQ(state.logs.at(key()), held);
    auto again = tail_combat_logs(tailed, logs, state, 14, data, true, now += 10);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(summaries_json(again[0].summaries), once) << cut;
    taken.insert(taken.end(), again[0].summaries.begin(), again[0].summaries.end());
  }
  EXPECT_TRUE(held_in_encounter);
  for (auto& r : tail_combat_logs(tailed, logs, state, 14, data, false, now + 1801))
    taken.insert(taken.end(), r.summaries.begin(), r.summaries.end());
  ASSERT_TRUE(state.logs.at(key()).finished);
  EXPECT_EQ(summaries_json(taken), summaries_json(whole_parse(text)));
}

// The strongest check of the checkpoints: a log that grows in pieces cut anywhere, read across
// passes with restarts in between (one of them inside an encounter), gives exactly the summaries
// of one uninterrupted parse.
TEST_F(Tailer, ReadingAcrossRestartsGivesWhatOneParseGives) {
  const std::string text = testing::generate_raid_log(1'500'000, 7, 2000);
  const std::vector<PullSummary> expected = whole_parse(text);
  ASSERT_GE(count_pulls(expected), 8u);

  // Cut points: one in the middle of each of three encounters, the rest anywhere (mid-line too).
  std::vector<std::size_t> cuts;
  for (std::size_t at = text.find("ENCOUNTER_START"), n = 0; at != text.npos && n < 3;
       at = text.find("ENCOUNTER_START", at + 1), ++n)
    cuts.push_back(at + (text.find("ENCOUNTER_END", at) - at) / 2);
  for (std::size_t i = 1; i < 9; ++i) cuts.push_back(text.size() * i / 9 + 17 * i);
  cuts.push_back(text.size());
  std::sort(cuts.begin(), cuts.end());

  int64_t now = kNow;
  std::size_t written = 0;
  bool restarted_in_encounter = false;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    append_file(log(), std::string_view(text).substr(written, cuts[i] - written), now);
    written = cuts[i];
    pass(now += 10);
    const auto& rec = state.logs.at(key());
    EXPECT_LE(rec.checkpoint.offset, rec.size);
    // Every encounter left open by a pass, and every third pass besides; the others go on in
    // memory.
    const bool in_encounter = tailed.at(key()).parser.encounter.has_value();
    if (in_encounter || i % 3 == 2) {
      restarted_in_encounter |= in_encounter;
      restart();
    }
  }
  EXPECT_TRUE(restarted_in_encounter);
  pass(now + 1801);
  ASSERT_TRUE(state.logs.at(key()).finished);
  EXPECT_EQ(summaries_json(seen), summaries_json(expected));
  const auto one_run = queue_pull_summaries(log().filename().string(), LogMeta{22, true, "11.2.5", 1}, expected, {},
                                            0, data.version);
  EXPECT_EQ(concatenated(documents), concatenated(one_run));
  EXPECT_GT(documents.size(), one_run.size());  // each pass made documents of its own
}

}  // namespace
}  // namespace kv
