/*
 * Saves application state to state.json in a temporary home, reads it back, and checks both the
 * exact text and what happens to damaged input. State goes through save_state, which writes
 * state.tmp, flushes it, renames it over the target and flushes the folder, and returns through
 * load_state, which gives defaults when the file can't be used. The fixture's cases share that
 * home, its log and a fake that records or fails flushes. A damaged file is copied to
 * state.json.broken with one warning, and stays in place until a later save replaces it.
 */
#include "state/state.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "support/app_home.hpp"

namespace {

namespace fs = std::filesystem;
using kv::testing::TempDir;

// Takes its home folder, log and fake flushes from AppHomeTest, so load_state and save_state need
// no path and work inside the test's own folder.
class StateFile : public ::testing::Test, protected kv::testing::AppHomeTest {
 protected:
  fs::path path() const { return home() / "state.json"; }
  fs::path broken() const { return home() / "state.json.broken"; }
  // The temporary name replaces the extension, giving state.tmp rather than state.json.tmp, and it
  // lies in the same folder as the target so that the rename stays on one file system.
  fs::path tmp() const { return home() / "state.tmp"; }
  void write(std::string_view text) { TempDir::write(path(), text); }
  // Looks for the padded level text as it stands in a log line. The log grows through a test, so
  // the result covers all loads since the log was last removed, not just the latest one.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& l : log_lines())
      if (l.find(" WARN  ") != std::string::npos) out.push_back(l);
    return out;
  }
};

// Fills the record with values that differ from their defaults, so a field lost on the way shows
// up in a comparison. The exceptions are uploaded and the replay; the replay is left unset, which
// the stored form must show by having no such key.
kv::LogFileState sample_log() {
  kv::LogFileState log;
  log.identity = "0123456789abcdef01234567";
  log.size = 1234567;
  log.mtime = 1733900000;
  log.finished = true;
  log.uploaded = false;
  kv::Checkpoint& c = log.checkpoint;
  c.offset = 1200000;
  c.meta.log_version = 22;
  c.meta.advanced = true;
  c.meta.build = "11.0.7";
  c.meta.project_id = 1;
  // The missing third value is written as null inside the zone, not left out.
  c.zone = kv::Zone{2657, "Nerub-ar Palace", std::nullopt};
  c.year_hint = 2024;
  c.tz_offset_min = -300;
  // Insertion order, not byte order.
  c.pet_owner.insert("Creature-0-1", "Player-1-B");
  c.pet_owner.insert("Creature-0-0", "Player-1-A");
  c.guid_name.insert("Player-1-B", "Zülfi-Draenor");
  c.guid_name.insert("Player-1-A", "Aeryn-Draenor");
  c.auras["Aeryn-Draenor"] = {1459, 21562};
  return log;
}

// Sets the top-level fields to values that are easy to damage: the ends of the integer ranges,
// negative numbers, text that itself holds JSON, and plan keys that are out of order.
kv::State full_state() {
  kv::State s;
  // Added with the later date first, so that the sorted output can be told from the order of
  // insertion.
  s.logs["/wow/_retail_/Logs/WoWCombatLog-121124_200000.txt"] = sample_log();
  s.logs["/wow/_retail_/Logs/WoWCombatLog-101124_200000.txt"] = kv::LogFileState{};
  s.sent["character:Aeryn-Draenor"] = "0123456789abcdef0123456789abcdef";
  s.sent["guildbank:Guild"] = "fedcba9876543210fedcba9876543210";
  s.sv_mtimes["/wow/_retail_/WTF/Account/A/SavedVariables/VI-Divav.lua"] = 1733900001;
  s.sv_mtimes["levelling:/wow/x.lua"] = -5;
  // Neither a signed 64-bit integer nor a double can hold this value exactly, so a reader that
  // went through one of them would fail the round trip.
  s.manifest_sequence = UINT64_MAX;
  s.last_update_check = INT64_MIN;
  s.guildbank_denied_until = 1733986400;
  s.whoami = kv::WhoAmI{"42", "Aeryn", true, true, "https://korvane.gg/u/42", std::nullopt};
  s.clock_skew_s = -3;
  s.pending_addon_updates["/wow/_retail_"] = {"VI-Divav", "VA-Dodov"};
  s.installed_version = "1.4.1";
  s.opt_in_refetch_at = 17;
  // The key z stands before a on purpose; the saved text must have them sorted. The fraction 2.5
  // must survive as a number.
  s.talent_plans = kv::Json::parse(R"({"rev":3,"characters":[{"name":"A","plans":[{"z":1,"a":2.5}]}]})");
  s.talents_rev_seen = 3;
  s.talents_fetched_at = 1733900100;
  // Kept as one text value, so its inner quotes have to be escaped on saving and restored on
  // loading.
  s.installed_reported = R"([{"addons":{"VA-Dodov":null,"VI-Divav":"1.2.0"},"flavor":"forever"}])";
  s.installed_failed_at = 9;
  return s;
}

// Compared byte for byte, so a change in indentation, key order or a default value breaks it. The
// fixture folder is joined to the file name as adjacent string literals, which requires the macro
// to be a literal.
TEST_F(StateFile, DefaultFileIsTheGolden) {
  ASSERT_TRUE(kv::save_state(kv::State{}));
  EXPECT_EQ(TempDir::read(path()), TempDir::read(KV_TEST_FIXTURES_DIR "/state/default.json"));
  EXPECT_EQ(kv::load_state(), kv::State{});
}

TEST_F(StateFile, NoFileOrAnEmptyObjectGivesDefaultsSilently) {
  EXPECT_EQ(kv::state_path(), path());
  EXPECT_EQ(kv::load_state(), kv::State{});
  // Blanks, carriage returns and tabs around the object are plain JSON whitespace and must not
  // count as damage.
  write(" {}\r\n\t");
  EXPECT_EQ(kv::load_state(), kv::State{});
  EXPECT_TRUE(warnings().empty());
  EXPECT_FALSE(fs::exists(broken()));
  // A folder of that name is a read error: defaults, nothing logged, nothing copied.
  fs::remove(path());
  fs::create_directory(path());
  EXPECT_EQ(kv::load_state(), kv::State{});
  EXPECT_TRUE(warnings().empty());
  EXPECT_FALSE(fs::exists(broken()));
}

TEST_F(StateFile, FullStateRoundTripsInDeclaredOrder) {
  const kv::State s = full_state();
  ASSERT_TRUE(kv::save_state(s));
  const std::string text = TempDir::read(path());
  const kv::State back = kv::load_state();
  EXPECT_EQ(back, s);
  EXPECT_TRUE(warnings().empty());
  // Writing the loaded state again must give the same bytes, which also catches a changed order
  // that a comparison of values might not notice.
  EXPECT_EQ(kv::serialize_state(back), text);

  // Top-level keys in declared order.
  const char* order[] = {"logs", "sent", "sv_mtimes", "manifest_sequence", "last_update_check",
                         "guildbank_denied_until", "whoami", "clock_skew_s", "pending_addon_updates",
                         "installed_version", "opt_in_refetch_at", "talent_plans", "talents_rev_seen",
                         "talents_fetched_at", "installed_reported", "installed_failed_at"};
  // Zero works as the start because the text opens with "{", so the line break before the first
  // key is found at position 1.
  std::size_t at = 0;
  for (const char* key : order) {
    // The line break and exactly two blanks restrict the match to top-level keys, since nested
    // ones are indented further. Without them a key of the same name deeper down could be found
    // first.
    const auto found = text.find(fmt::format("\n  \"{}\": ", key));
    ASSERT_NE(found, std::string::npos) << key;
    EXPECT_GT(found, at) << key;
    at = found;
  }
  // Maps in byte order; non-ASCII text unescaped; the plans' keys sorted.
  EXPECT_LT(text.find("WoWCombatLog-101124"), text.find("WoWCombatLog-121124"));
  EXPECT_NE(text.find("\"Zülfi-Draenor\""), std::string::npos);
  // The plan sits inside two arrays and two objects below the top level, so its keys are indented
  // by twelve blanks and its closing brace by ten.
  EXPECT_NE(text.find("{\n            \"a\": 2.5,\n            \"z\": 1\n          }"), std::string::npos)
      << text;
  // The file ends with the brace, without a final line break.
  EXPECT_EQ(text.back(), '}');
}

TEST_F(StateFile, LogRecordStoredForm) {
  kv::State s;
  s.logs["/L/a.txt"] = sample_log();
  kv::LogFileState only_build;
  // With one meta field set, the stored meta object holds that key alone, whereas an unset zone or
  // year hint is written as null.
  only_build.checkpoint.meta.build = "1.15.4";
  s.logs["/L/b.txt"] = only_build;
  // Held back with the inputs its documents were made with: every one of them comes back, a
  // stamp's two starts apart.
  kv::LogFileState held = sample_log();
  // The second start is 41 later than the first in one stamp and 1 earlier in the other, so
  // storing a difference without a sign would fail. One stamp also lacks its first value.
  held.replay = kv::Replay{1300000, true, -7, "parser-data 3", {{16, 2902, 1793388900, 1793388941}, {std::nullopt, 2917, 1793389200, 1793389199}}};
  s.logs["/L/c.txt"] = held;
  const std::string text = kv::serialize_state(s);
  // The text begins at the key, after its four blanks, while the following lines carry their full
  // indentation. Since "uploaded" is directly followed by the closing brace, an unset replay is
  // shown to leave no key.
  const std::string expected_a = R"("/L/a.txt": {
      "identity": "0123456789abcdef01234567",
      "size": 1234567,
      "mtime": 1733900000,
      "checkpoint": {
        "offset": 1200000,
        "meta": {
          "log_version": 22,
          "advanced": true,
          "build": "11.0.7",
          "project_id": 1
        },
        "zone": {
          "instance_id": 2657,
          "name": "Nerub-ar Palace",
          "difficulty_id": null
        },
        "year_hint": 2024,
        "tz_offset_min": -300,
        "pet_owner": {
          "Creature-0-1": "Player-1-B",
          "Creature-0-0": "Player-1-A"
        },
        "guid_name": {
          "Player-1-B": "Zülfi-Draenor",
          "Player-1-A": "Aeryn-Draenor"
        },
        "auras": {
          "Aeryn-Draenor": [
            1459,
            21562
          ]
        }
      },
      "finished": true,
      "uploaded": false
    })";
  const std::string expected_b = R"("/L/b.txt": {
      "identity": "",
      "size": 0,
      "mtime": 0,
      "checkpoint": {
        "offset": 0,
        "meta": {
          "build": "1.15.4"
        },
        "zone": null,
        "year_hint": null,
        "tz_offset_min": null,
        "pet_owner": {},
        "guid_name": {},
        "auras": {}
      },
      "finished": false,
      "uploaded": false
    })";
  EXPECT_NE(text.find(expected_a), std::string::npos) << text;
  EXPECT_NE(text.find(expected_b), std::string::npos) << text;
  // Parses the text directly instead of loading a file, so a fault comes back as an error text and
  // not as default values.
  auto back = kv::parse_state(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  // The GUID maps keep their insertion order through the file.
  EXPECT_EQ(back->logs["/L/a.txt"].checkpoint.guid_name.begin()->first, "Player-1-B");
  // Meta is written within log entries, and a default state has none of those.
  EXPECT_EQ(kv::serialize_state(kv::State{}).find("\"meta\""), std::string::npos);
}

// Absent maps become empty and an absent uploaded becomes false. Null is accepted where a field
// may have no value, such as whoami, but counts as damage for a plain number such as
// guildbank_denied_until.
TEST_F(StateFile, LenientAndOptionalFields) {
  write(R"({"logs":{"/L/a.txt":{"identity":"","size":5,"mtime":1,"finished":true,
            "checkpoint":{"offset":5,"meta":{"build":null,"log_version":7}}}},
          "whoami":null,"clock_skew_s":null,"talent_plans":null,"installed_version":null})");
  const kv::State s = kv::load_state();
  EXPECT_TRUE(warnings().empty());
  ASSERT_EQ(s.logs.size(), 1u);
  const kv::LogFileState& log = s.logs.at("/L/a.txt");
  EXPECT_FALSE(log.uploaded);
  EXPECT_TRUE(log.checkpoint.pet_owner.empty());
  EXPECT_TRUE(log.checkpoint.guid_name.empty());
  EXPECT_TRUE(log.checkpoint.auras.empty());
  EXPECT_EQ(log.checkpoint.meta.build, std::nullopt);
  EXPECT_EQ(log.checkpoint.meta.log_version, 7u);
  EXPECT_EQ(s.whoami, std::nullopt);
  EXPECT_EQ(s.talent_plans, std::nullopt);

  // whoami: flags default to false, texts to none.
  write(R"({"whoami":{"name":"N","discord_id":"1","extra":[1]}})");
  EXPECT_EQ(kv::load_state().whoami, (kv::WhoAmI{"1", "N", false, false, std::nullopt, std::nullopt}));
}

// The fourth element, 5, lands in manifest_sequence because logs, sent and sv_mtimes are declared
// before it. Reordering the fields of State would change what such an array means.
TEST_F(StateFile, ArrayFormReadsByPosition) {
  // The record reader's positional form: values in declared order, the rest defaulted.
  write(R"([{}, {"character:A":"d1"}, {}, 5])");
  kv::State expected;
  expected.sent["character:A"] = "d1";
  expected.manifest_sequence = 5;
  EXPECT_EQ(kv::load_state(), expected);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(StateFile, UnknownKeysAtAnyLevelAreSkippedAndDroppedOnSave) {
  write(R"({"future":{"x":[1,{"y":2}]},"logs":{"/L/a.txt":{"identity":"","size":0,"mtime":0,"finished":false,
           "more":1,"checkpoint":{"offset":0,"meta":{"new":true},"zone":{"gone":1},"pet_owner":{}}}},
           "whoami":{"discord_id":"1","name":"N","x":null},"manifest_sequence":12})");
  const kv::State s = kv::load_state();
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(s.manifest_sequence, 12u);
  // A zone object without a single known key is still a zone with default fields, not an absent
  // one.
  EXPECT_EQ(s.logs.at("/L/a.txt").checkpoint.zone, kv::Zone{});
  ASSERT_TRUE(kv::save_state(s));
  const std::string text = TempDir::read(path());
  // The single letter is searched with its quotes because the saved path /L/a.txt also contains an
  // x.
  for (const char* gone : {"future", "more", "\"new\"", "gone", "\"x\""})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
}

// Each case must give default values, one warning and an exact copy, whichever check of the reader
// it fails.
TEST_F(StateFile, DamagedFileIsKeptAsBrokenWithOneWarning) {
  struct Case {
    const char* name;
    std::string text;
    // Left empty where just the fixed wording around the description is checked.
    std::string fault;  // the reader's description, when checked exactly
  };
  // Leaves three objects open (the root, logs and the entry), so each text appended to it must
  // close those three after its own.
  const std::string entry_head = R"({"logs":{"/L/a.txt":{"identity":"","size":0,"mtime":0,"finished":false,)";
  // The range cases lie one past the limit: 4294967296 for u32, 2147483648 for i32 and
  // 9223372036854775808 for i64. Columns count from 1 and name the last character read: the
  // repeated "sent" closes at column 17, and the object without a name ends at column 28.
  const std::vector<Case> cases = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"blanks only", " \n\t", ""},
      {"malformed", "{\"sent\":", ""},
      {"a number", "5", "invalid type: integer `5`, expected struct State at line 1 column 1"},
      {"an array of the wrong shape", R"([{}, []])", ""},
      {"trailing text", "{} x", "trailing characters at line 1 column 4"},
      {"negative unsigned", R"({"manifest_sequence":-1})", ""},
      {"fraction", R"({"last_update_check":1.5})", ""},
      {"exponent", R"({"talents_rev_seen":1e3})", ""},
      {"beyond i64", R"({"opt_in_refetch_at":9223372036854775808})", ""},
      {"null for a number", R"({"guildbank_denied_until":null})", ""},
      {"map as array", R"({"sent":[]})", ""},
      {"duplicate key", R"({"sent":{},"sent":{}})", "duplicate field `sent` at line 1 column 17"},
      {"whoami without name", R"({"whoami":{"discord_id":"1"}})", "missing field `name` at line 1 column 28"},
      {"log entry without identity", R"({"logs":{"/L/a.txt":{"size":0,"mtime":0,"finished":false,
           "checkpoint":{"offset":0,"meta":{}}}}})", ""},
      {"checkpoint without meta", entry_head + R"("checkpoint":{"offset":0}}}})", ""},
      {"uploaded null", entry_head + R"("uploaded":null,"checkpoint":{"offset":0,"meta":{}}}}})", ""},
      {"aura id beyond u32", entry_head + R"("checkpoint":{"offset":0,"meta":{},"auras":{"A":[4294967296]}}}}})", ""},
      {"year hint beyond i32", entry_head + R"("checkpoint":{"offset":0,"meta":{},"year_hint":2147483648}}}})", ""},
      {"invalid UTF-8", "{\"installed_version\":\"\xff\"}", ""},
      {"byte order mark", "\xEF\xBB\xBF{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy and the log of the previous case must go first, or an old copy could satisfy the
    // check and the warnings would add up to more than one. Removing a file that isn't there is no
    // error.
    fs::remove(broken());
    fs::remove(home() / "app.log");
    write(c.text);
    EXPECT_EQ(kv::load_state(), kv::State{});
    const auto warned = warnings();
    ASSERT_EQ(warned.size(), 1u);
    const std::string head = fmt::format(" WARN  {} is unreadable (", path().string());
    const std::string tail = "); starting fresh and keeping a copy";
    EXPECT_NE(warned[0].find(head), std::string::npos) << warned[0];
    EXPECT_TRUE(warned[0].ends_with(tail)) << warned[0];
    if (!c.fault.empty()) {
      // The opening bracket pins the description from its first character, so extra words before
      // it would fail.
      EXPECT_TRUE(warned[0].ends_with("(" + c.fault + tail)) << warned[0];
    }
    ASSERT_TRUE(fs::exists(broken()));
    // The copy must hold the very bytes that were read, including invalid UTF-8 and a byte order
    // mark.
    EXPECT_EQ(TempDir::read(broken()), c.text);
    // The damaged file stays until the next save replaces it.
    EXPECT_EQ(TempDir::read(path()), c.text);
  }
}

// There is a single copy, and it holds the most recent damage; the earlier text is lost.
TEST_F(StateFile, ASecondDamagedFileReplacesTheCopy) {
  write("first");
  (void)kv::load_state();
  write("second damaged");
  (void)kv::load_state();
  EXPECT_EQ(TempDir::read(broken()), "second damaged");
}

// Contents have to reach the disk before the new name points at them, and flushing the folder
// makes the rename itself last. The path of state.tmp is resolved weakly because the file no
// longer exists when it is compared.
TEST_F(StateFile, WriteFlushesThenRenames) {
  const kv::State s = full_state();
  ASSERT_TRUE(kv::save_state(s));
  // The file before the rename, its folder after.
  EXPECT_EQ(fake.fsynced, (std::vector<fs::path>{fs::weakly_canonical(tmp()), fs::weakly_canonical(home())}));
  EXPECT_FALSE(fs::exists(tmp()));
  EXPECT_EQ(kv::load_state(), s);
}

TEST_F(StateFile, AFailedFlushKeepsTheOldFileAndTheNextSaveSucceeds) {
  kv::State old_state;
  old_state.manifest_sequence = 10;
  ASSERT_TRUE(kv::save_state(old_state));

  // Makes each flush fail until it is reset, so the save stops before the rename.
  fake.fsync_error = "Input/output error";
  kv::State new_state;
  new_state.manifest_sequence = 11;
  auto failed = kv::save_state(new_state);
  ASSERT_FALSE(failed);
  // The system's text is passed on unchanged.
  EXPECT_EQ(failed.error(), "Input/output error");
  // The target is untouched; the temporary file may stay behind.
  EXPECT_EQ(kv::load_state(), old_state);
  EXPECT_TRUE(fs::exists(tmp()));

  fake.fsync_error.reset();
  // This save has to cope with the state.tmp left by the failed one, and its rename removes it.
  ASSERT_TRUE(kv::save_state(new_state));
  EXPECT_EQ(kv::load_state(), new_state);
  EXPECT_FALSE(fs::exists(tmp()));
}

// Loading looks at state.json alone, so half-written text beside it causes neither a warning nor a
// copy. The next save overwrites the leftover.
TEST_F(StateFile, ACrashBeforeTheRenameLeavesTheOldFileReadable) {
  kv::State s;
  s.talents_rev_seen = 4;
  ASSERT_TRUE(kv::save_state(s));
  // What a crash between the write and the rename leaves: a half-written state.tmp.
  TempDir::write(tmp(), "{\"logs\":{\"/L/a.txt\":{\"ident");
  EXPECT_EQ(kv::load_state(), s);
  EXPECT_TRUE(warnings().empty());
  ASSERT_TRUE(kv::save_state(s));
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(StateFile, WriterCreatesParentsAndReportsSystemErrors) {
  const fs::path nested = home() / "a" / "b" / "state.json";
  ASSERT_TRUE(kv::write_state_json_atomic(nested, kv::State{}));
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_FALSE(fs::exists(home() / "a" / "b" / "state.tmp"));

  // A plain file stands where a folder is needed, so the parents can't be created. The wording
  // comes from the system, so it is merely required not to be empty.
  TempDir::write(home() / "file", "x");
  auto r = kv::write_state_json_atomic(home() / "file" / "state.json", kv::State{});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

// Forty logs with 4000 extra entries in each of two maps make 320,000 pairs, enough to show slow
// or lossy handling of large files.
TEST_F(StateFile, ManyCheckpointsRoundTrip) {
  kv::State s;
  for (int f = 0; f < 40; ++f) {
    kv::LogFileState log = sample_log();
    for (int i = 0; i < 4000; ++i) {
      // Since 7919 shares no factor with 100000, the 4000 remainders are all different and no key
      // repeats. They also jump about, 95028 for i = 12 and 2947 for i = 13, so insertion order
      // differs from sorted order.
      log.checkpoint.guid_name.insert(fmt::format("Player-{}-{:08X}", f, i * 7919 % 100000), fmt::format("Name{}-Realm", i));
      log.checkpoint.pet_owner.insert(fmt::format("Creature-0-{}-{}", f, i), fmt::format("Player-{}-{:08X}", f, i));
    }
    s.logs[fmt::format("/wow/Logs/WoWCombatLog-{:04}.txt", f)] = std::move(log);
  }
  ASSERT_TRUE(kv::save_state(s));
  // Guards the size of the test itself, so that it can't shrink unnoticed.
  EXPECT_GT(fs::file_size(path()), 10u * 1024 * 1024);
  EXPECT_EQ(kv::load_state(), s);
}

}  // namespace
