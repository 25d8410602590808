// Levelling documents: the splits and the level, matching a character folder to the stats
// addon's character tables, the payload and digest, and the work pass's levelling step with
// its settle and modification-time rules and the character's sharing choice.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "addon_data/digest.hpp"
#include "addon_data/levelling.hpp"
#include "core/constants.hpp"
#include "core/fault.hpp"
#include "core/json.hpp"
#include "outbox/gzip.hpp"
#include "support/engine_fixture.hpp"
#include "support/expected.hpp"
#include "support/temp_dir.hpp"
#include "wow/installations.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::EngineFixture;
using testing::kEngineEpoch;
using testing::TempDir;

// Expected texts are parsed and dumped again before the comparison, so their spacing and line
// breaks do not count, only the values and their number types.
std::string dumped(const Json& v) { return dump_compact(v); }
// Compared by compact text, which keeps 12 and 12.0 apart.
#define EXPECT_JSON(actual, expected_text) EXPECT_EQ(dumped(actual), dumped(Json::parse(expected_text)))

// Tables holding one character Ann of realm R at the given level (none: no level member).
CharacterTables ann_at(std::optional<int> level) {
  Json entry = Json::object();
  if (level) entry["level"] = *level;
  return CharacterTables{{"/a/VI-Divav.lua", Json{{"Ann-R", entry}}}};
}

// {"splits": {"1": {...}, ...}} with played = 10 × level, total = 1000 × level and t = level.
Json splits_for(const std::vector<int>& levels) {
  // The keys are text, so "10" sorts before "2" wherever members are ordered by key; a run such as
  // 1 to 10 therefore also checks that the highest split is found by number. An empty list gives
  // an empty `splits` object, not a missing one.
  Json splits = Json::object();
  for (int level : levels) splits[std::to_string(level)] = Json{{"played", 10 * level}, {"total", 1000 * level}, {"t", level}};
  return Json{{"splits", splits}};
}

// ---- splits and level -------------------------------------------------------------------------

struct LevelCase {
  const char* what;
  // Must be ascending: the test takes the last element as the highest split.
  std::vector<int> split_levels;
  std::optional<int> table_level;  // the stats addon's level of the character
  std::optional<int> level;        // none: no document
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.what; }

class LevellingLevel : public ::testing::TestWithParam<LevelCase> {};

// A split at level n means that n was finished, so the character is at least n + 1. The document
// takes the larger of that and the stats level, held within 1 to 100. With no usable split and no
// numeric stats level there is no document.
TEST_P(LevellingLevel, FromTheHighestSplitAndTheStatsLevel) {
  const LevelCase& c = GetParam();
  const auto doc = build_levelling_document(splits_for(c.split_levels), ann_at(c.table_level), "Ann", "R",
                                            std::nullopt, 0);
  // Compares presence first, so that a case expecting no document ends at the return below instead
  // of reading an empty optional.
  ASSERT_EQ(doc.has_value(), c.level.has_value());
  if (!doc) return;
  const Json& p = doc->payload;
  EXPECT_EQ(p["level"], *c.level);
  EXPECT_EQ(p["splits"].size(), c.split_levels.size());
  // A level known only from the stats addon gives no played time and no time of change, so both
  // members are null, not 0.
  if (c.split_levels.empty()) {
    EXPECT_TRUE(p["played_s"].is_null());
    EXPECT_TRUE(p["updated_at"].is_null());
  } else {
    // splits_for makes each member differ: for a last split of 10, `played` is 100 and `total` is
    // 10000, so 10000 here proves that the total is used. Its `t` is 10, which makes updated_at
    // ten seconds after the epoch.
    const int last = c.split_levels.back();
    EXPECT_EQ(p["played_s"], 1000 * last) << "the highest split's total";
    EXPECT_EQ(p["updated_at"], format_utc_timestamp(last));
  }
}

// Both ends are included: levels(95, 100) gives six splits.
std::vector<int> levels(int from, int to) {
  std::vector<int> out;
  for (int l = from; l <= to; ++l) out.push_back(l);
  return out;
}

// Worked through: splits up to 10 give 11, which beats a stats level of 9 but loses to 14. A split
// at 100 gives 101 and is cut to 100. Holes do not matter, so the single split 7 gives 8. Without
// splits, stats levels of 0 and 250 become 1 and 100.
INSTANTIATE_TEST_SUITE_P(
    Levelling, LevellingLevel,
    ::testing::Values(LevelCase{"stats_level_above_the_splits", levels(1, 10), 14, 14},
                      LevelCase{"stats_level_below_the_splits", levels(1, 10), 9, 11},
                      LevelCase{"no_stats_level", levels(1, 10), std::nullopt, 11},
                      LevelCase{"split_at_100_is_clamped", levels(95, 100), 60, 100},
                      LevelCase{"one_split_with_holes_below", {7}, std::nullopt, 8},
                      LevelCase{"no_splits_stats_level", {}, 14, 14},
                      LevelCase{"no_splits_stats_level_0", {}, 0, 1},
                      LevelCase{"no_splits_stats_level_250", {}, 250, 100},
                      LevelCase{"no_splits_no_level", {}, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.what); });

// Each input lacks both sources of a level: an empty table, a stats level that is text ("14" is
// not read as a number), a split at level 0, which lies outside the range, and saved data that is
// no table at all.
TEST(LevellingLevel, NothingWithoutSplitsUnlessTheStatsAddonKnowsTheLevel) {
  const Json none = Json::object();
  EXPECT_FALSE(build_levelling_document(none, {}, "Ann", "R", std::nullopt, 0)) << "no table entry at all";
  const CharacterTables text_level{{"/a", Json::parse(R"({"Ann-R": {"level": "14"}})")}};
  EXPECT_FALSE(build_levelling_document(none, text_level, "Ann", "R", std::nullopt, 0));
  EXPECT_FALSE(build_levelling_document(Json::parse(R"({"splits": {"0": {"played": 1}}})"), {}, "Ann", "R",
                                        std::nullopt, 0))
      << "only unusable splits";
  EXPECT_FALSE(build_levelling_document(Json("not a table"), ann_at(std::nullopt), "Ann", "R", std::nullopt, 0));
}

struct SplitCase {
  const char* what;
  const char* splits;    // the `splits` member
  const char* expected;  // the payload's `splits`
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.what; }

class LevellingSplits : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LevellingSplits, UsableEntriesInLevelOrder) {
  const Json tarnwick = Json{{"splits", Json::parse(GetParam().splits)}};
  // The stats level of 5 makes sure that a document exists even when a case leaves no usable
  // split, so that an empty list can be checked too.
  const auto doc = build_levelling_document(tarnwick, ann_at(5), "Ann", "R", std::nullopt, 0);
  ASSERT_TRUE(doc);
  EXPECT_JSON(doc->payload["splits"], GetParam().expected);
}

// In a list the position is the level, counted from 1. An entry needs a numeric `played` and a
// level from 1 to 100, else it is dropped; a missing or unusable total or time only becomes null.
// Negative numbers become 0 and fractions are cut, so 12.9 gives 12. Keys are ordered by number,
// and "02" and "2" both stay as level 2, in text order.
INSTANTIATE_TEST_SUITE_P(
    Levelling, LevellingSplits,
    ::testing::Values(
        SplitCase{"list", R"([{"played": 60, "total": 600, "t": 0}, {"played": 70}])",
                  R"([{"at":"1970-01-01T00:00:00Z","level":1,"played_s":60,"total_s":600},
                      {"at":null,"level":2,"played_s":70,"total_s":null}])"},
        SplitCase{"outside_1_to_100_or_without_played",
                  R"({"0": {"played": 1}, "101": {"played": 1}, "-3": {"played": 1}, "4": {"total": 9},
                      "5": {"played": "12"}, "6": "x", "7": {"played": 3}})",
                  R"([{"at":null,"level":7,"played_s":3,"total_s":null}])"},
        SplitCase{"negative_and_fractional_numbers", R"({"3": {"played": -5, "total": -1, "t": 1700000000.9},
                                                        "4": {"played": 12.9, "total": 99.5, "t": "noon"}})",
                  R"([{"at":"2023-11-14T22:13:20Z","level":3,"played_s":0,"total_s":0},
                      {"at":null,"level":4,"played_s":12,"total_s":99}])"},
        SplitCase{"time_beyond_the_calendar", R"({"2": {"played": 1, "t": 1e300}})",
                  R"([{"at":null,"level":2,"played_s":1,"total_s":null}])"},
        SplitCase{"holes_in_numeric_order", R"({"10": {"played": 10}, "2": {"played": 2}, "x": {"played": 0}})",
                  R"([{"at":null,"level":2,"played_s":2,"total_s":null},{"at":null,"level":10,"played_s":10,"total_s":null}])"},
        SplitCase{"equal_levels_keep_their_order", R"({"2": {"played": 2}, "02": {"played": 1}, "1": {"played": 9}})",
                  R"([{"at":null,"level":1,"played_s":9,"total_s":null},{"at":null,"level":2,"played_s":1,"total_s":null},
                      {"at":null,"level":2,"played_s":2,"total_s":null}])"},
        SplitCase{"no_list", R"(5)", R"([])"}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- matching the stats addon's characters ----------------------------------------------------

struct MatchCase {
  const char* what;
  const char* tables;  // {file: chars table}
  const char* name;    // the character folder
  const char* realm;   // the realm folder
  // None means that no entry matches; `key` below still has a value then, put together from the
  // folder names.
  std::optional<std::string> found;  // the matching key
  std::string key;                   // character_key
  std::string payload_realm;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.what; }

class CharacterMatching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(CharacterMatching, NameIgnoringAsciiCaseRealmIgnoringSpacesApostrophesHyphensAndCase) {
  const MatchCase& c = GetParam();
  CharacterTables tables;
  const Json parsed = Json::parse(c.tables);
  // The tables are keyed by file path, and that order decides which file wins when several hold a
  // matching character.
  for (const auto& [file, table] : parsed.items()) tables[file] = table;
  const auto info = find_character_info(tables, c.name, c.realm);
  EXPECT_EQ(info ? std::optional<std::string>(info->key) : std::nullopt, c.found);
  EXPECT_EQ(character_key(tables, c.name, c.realm), c.key);
  // One split is enough for a document to exist even when no entry matches, so that the payload's
  // key and realm can be checked in each case.
  const auto doc = build_levelling_document(splits_for({1}), tables, c.name, c.realm, std::nullopt, 0);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->payload["char_key"], c.key);
  EXPECT_EQ(doc->payload["realm"], c.payload_realm);
  EXPECT_EQ(doc->payload["name"], c.name) << "the folder's name, whatever the table says";
}

// Realms are compared without letter case, also beyond ASCII, and without spaces, apostrophes and
// hyphens; names ignore case for ASCII letters only, so "élan" does not find "Élan". A textual
// `name` or `realm` member goes before what the key says: "Ann-R" named Bob is not Ann. A file
// whose value is no table is passed over. Without a match the folder realm loses its spaces but
// keeps its apostrophe, as in "Ann-Kael'thasVale".
INSTANTIATE_TEST_SUITE_P(
    Levelling, CharacterMatching,
    ::testing::Values(
        MatchCase{"realm_with_a_space", R"({"a": {"Name-EmberVale": {}}})", "Name", "Ember Vale", "Name-EmberVale",
                  "Name-EmberVale", "EmberVale"},
        MatchCase{"realm_member_with_a_hyphen", R"({"a": {"Name-Ember-Vale": {"realm": "Ember-Vale"}}})", "Name",
                  "Ember Vale", "Name-Ember-Vale", "Name-Ember-Vale", "Ember-Vale"},
        MatchCase{"realm_folder_with_a_hyphen", R"({"a": {"Name-EmberVale": {}}})", "Name", "Ember-Vale",
                  "Name-EmberVale", "Name-EmberVale", "EmberVale"},
        MatchCase{"apostrophe", R"({"a": {"Ann-Kaelthas": {}}})", "Ann", "Kael'thas", "Ann-Kaelthas", "Ann-Kaelthas",
                  "Kaelthas"},
        MatchCase{"realm_letter_case_unicode", R"({"a": {"Ann-ÄrgentDawn": {}}})", "Ann", "ärgent dawn",
                  "Ann-ÄrgentDawn", "Ann-ÄrgentDawn", "ÄrgentDawn"},
        MatchCase{"name_ascii_case", R"({"a": {"Name-R": {}}})", "name", "R", "Name-R", "Name-R", "R"},
        MatchCase{"name_other_letters_exact", R"({"a": {"Élan-R": {}}})", "élan", "R", std::nullopt, "élan-R", "R"},
        MatchCase{"name_other_letters_equal", R"({"a": {"Élan-R": {}}})", "Élan", "R", "Élan-R", "Élan-R", "R"},
        MatchCase{"name_a_prefix", R"({"a": {"Nam-R": {}, "Names-R": {}}})", "Name", "R", std::nullopt, "Name-R", "R"},
        MatchCase{"name_member_before_the_key", R"({"a": {"Ann-R": {"name": "Bob"}, "Zed-R": {"name": "Ann"}}})", "Ann",
                  "R", "Zed-R", "Zed-R", "R"},
        MatchCase{"name_member_no_text", R"({"a": {"Ann-R": {"name": 5}}})", "Ann", "R", "Ann-R", "Ann-R", "R"},
        MatchCase{"key_without_hyphen", R"({"a": {"Ann": {}, "Mira": {"realm": "R"}}})", "Mira", "R", "Mira", "Mira",
                  "R"},
        MatchCase{"key_without_hyphen_no_realm", R"({"a": {"Ann": {}}})", "Ann", "R", std::nullopt, "Ann-R", "R"},
        MatchCase{"entry_no_table", R"({"a": {"Ann-R": 7}})", "Ann", "R", "Ann-R", "Ann-R", "R"},
        MatchCase{"first_table_by_path_then_key", R"({"b": {"Ann-R": {}}, "a": 5, "c": {"ann-R": {}, "ANN-R": {}}})",
                  "Ann", "R", "Ann-R", "Ann-R", "R"},
        MatchCase{"key_order_in_a_table", R"({"a": {"ann-R": {}, "ANN-R": {}}})", "Ann", "R", "ANN-R", "ANN-R", "R"},
        MatchCase{"no_match_keeps_apostrophes_drops_spaces", R"({"a": {"Ann-Other": {}}})", "Ann", "Kael'thas Vale",
                  std::nullopt, "Ann-Kael'thasVale", "Kael'thasVale"}),
    [](const auto& info) { return std::string(info.param.what); });

// A fractional level is cut, 41.7 to 41, and a level given as text counts as none. An empty class
// stays an empty text and does not become a missing one.
TEST(CharacterMatching, ClassAndLevelOfTheMatchingEntry) {
  const CharacterTables tables{
      {"a", Json::parse(R"({"Ann-R": {"class": "MAGE", "level": 41.7}, "Bob-R": {"class": "", "level": "9"}})")}};
  EXPECT_EQ(find_character_info(tables, "Ann", "R"), (CharacterInfo{"Ann-R", "MAGE", 41}));
  EXPECT_EQ(find_character_info(tables, "Bob", "R"), (CharacterInfo{"Bob-R", "", std::nullopt}));
}

// ---- the whole document -----------------------------------------------------------------------

TEST(LevellingDocument, PayloadSubjectAndDigest) {
  const CharacterTables tables{{"a", Json::parse(R"({"Ann-EmberVale": {"class": "PRIEST", "level": 3}})")}};
  const Json tarnwick = Json::parse(R"({"splits": [{"played": 30, "total": 30, "t": 60},
                                                   {"played": 50, "total": 80, "t": 120}]})");
  // The last argument is the settings revision. It does not appear in the payload; it shows only
  // in the digest, checked below.
  const auto doc = build_levelling_document(tarnwick, tables, "Ann", "Ember Vale", "2.3.0", 7);
  ASSERT_TRUE(doc);
  const char* expected = R"({"addon_version":"2.3.0","char_key":"Ann-EmberVale","class":"PRIEST","level":3,
      "name":"Ann","played_s":80,"realm":"EmberVale",
      "splits":[{"at":"1970-01-01T00:01:00Z","level":1,"played_s":30,"total_s":30},
                {"at":"1970-01-01T00:02:00Z","level":2,"played_s":50,"total_s":80}],
      "updated_at":"1970-01-01T00:02:00Z"})";
  // The level 3 is reached both ways: the highest split is 2, which gives 3, and the stats table
  // says 3. The played_s of 80 is the total of the last split, not the sum of the document's
  // totals.
  EXPECT_JSON(doc->payload, expected);
  EXPECT_EQ(doc->kind, "levelling");
  EXPECT_EQ(doc->subject, "Ann-EmberVale");
  EXPECT_EQ(doc->characters, std::vector<std::string>{"Ann-EmberVale"});
  // A revision other than 0 is joined to the kind for the digest, while doc->kind stays plain. The
  // same payload therefore gets another digest under another revision, and revision 0 keeps the
  // digest of the bare kind.
  EXPECT_EQ(doc->digest, document_digest("levelling@7", Json::parse(expected)));
  EXPECT_EQ(build_levelling_document(tarnwick, tables, "Ann", "Ember Vale", "2.3.0", 0)->digest,
            document_digest("levelling", Json::parse(expected)));

  // Not found in the tables: no class, the folder names make the key.
  const auto alone = build_levelling_document(tarnwick, {}, "Ann", "Ember Vale", std::nullopt, 0);
  ASSERT_TRUE(alone);
  EXPECT_JSON(alone->payload, R"({"addon_version":null,"char_key":"Ann-EmberVale","class":null,"level":3,
      "name":"Ann","played_s":80,"realm":"EmberVale",
      "splits":[{"at":"1970-01-01T00:01:00Z","level":1,"played_s":30,"total_s":30},
                {"at":"1970-01-01T00:02:00Z","level":2,"played_s":50,"total_s":80}],
      "updated_at":"1970-01-01T00:02:00Z"})");
}

TEST(LevellingDocument, ReadErrors) {
  TempDir dir;
  const fs::path path = dir / "VA-Dodov.lua";
  ASSERT_FAILS_WITH(read_levelling_saved_data(path), fmt::format("cannot read {}: No such file or directory", path.string()));
  TempDir::write(path, "Other = {}\n");
  ASSERT_FAILS_WITH(read_levelling_saved_data(path), fmt::format("TarnwickDB not found in {}", path.string()));
  TempDir::write(path, "TarnwickDB = {\n  [\"splits\"] = {\n");
  const auto cut = read_levelling_saved_data(path);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("SavedVariables line 3: ")) << cut.error();
  TempDir::write(path, "TarnwickDB = { [\"splits\"] = { { [\"played\"] = 5 } } }\n");
  const auto read = read_levelling_saved_data(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_JSON(*read, R"({"splits":[{"played":5}]})");
}

// ---- the per-character files -------------------------------------------------------------------

TEST(CharacterSavedVariablesFiles, EveryCharacterFolderOfEveryRealmButNotTheAccountsOwn) {
  TempDir dir;
  const fs::path account = dir / "_forever_/WTF/Account";
  // Takes "account/realm/character" and gives the place of that character's saved data.
  const auto speed = [&](const std::string& rel) { return account / rel / "SavedVariables/VA-Dodov.lua"; };
  for (const char* rel : {"B/Realm/Zed", "A/Realm Two/Ann", "A/Realm/Bob", "A/Realm/Ann"}) TempDir::write(speed(rel), "");
  TempDir::write(account / "A/SavedVariables/VA-Dodov.lua", "");           // the account's own
  // Read as a realm called SavedVariables with a character X, this path would fit the pattern; the
  // account's own SavedVariables folder must therefore be left out as a realm.
  TempDir::write(account / "A/SavedVariables/X/SavedVariables/VA-Dodov.lua", "");  // and nothing below it
  fs::create_directories(speed("A/Realm/Dir"));                              // a folder of that name
  TempDir::write(account / "A/Realm/Eve/SavedVariables/VI-Divav.lua", "");  // another addon
  TempDir::write(account / "A/file.txt", "");
  fs::create_directories(account / "A/Realm/Fay/SavedVariables");
  // A link to a regular file counts as a file, so Fay is listed under her own path, not under the
  // one the link leads to.
  fs::create_symlink(speed("A/Realm/Ann"), account / "A/Realm/Fay/SavedVariables/VA-Dodov.lua");
  // The order is by path component, so "Realm" comes before "Realm Two". Compared as whole strings
  // it would be the other way round, because a space sorts before a slash. The folder named like
  // the file and the other addon's file are not listed.
  EXPECT_EQ(character_saved_variables_files(dir / "_forever_", kSpeedAddon),
            (std::vector<fs::path>{speed("A/Realm/Ann"), speed("A/Realm/Bob"), speed("A/Realm/Fay"),
                                   speed("A/Realm Two/Ann"), speed("B/Realm/Zed")}));
  // A client folder that does not exist gives an empty list, not a failure.
  EXPECT_TRUE(character_saved_variables_files(dir / "missing", kSpeedAddon).empty());
}

// ---- the work pass ----------------------------------------------------------------------------

class LevellingStep : public ::testing::Test, public EngineFixture {
 protected:
  fs::path speed_file(const std::string& character, const std::string& realm = "Ember Vale") const {
    return client_folder() / "WTF/Account/ACC" / realm / character / "SavedVariables/VA-Dodov.lua";
  }
  // A stats file whose table knows Ann of Ember Vale at level 14 and Bob at level 20.
  void write_stats() const {
    write_saved(stats_file(), R"(KorvaneDB = {
  ["schema"] = 2,
  ["chars"] = {
    ["Ann-EmberVale"] = { ["name"] = "Ann", ["realm"] = "Ember Vale", ["level"] = 14, ["class"] = "MAGE" },
    ["Bob-EmberVale"] = { ["name"] = "Bob", ["realm"] = "Ember Vale", ["level"] = 20, ["class"] = "ROGUE" },
  },
}
)");
  }
  // Level l gets played 60 * l, total 600 * l and a time 1000 - l seconds before the engine's
  // start. For a highest level of 10 the payload must thus show 6000 and kEngineEpoch - 990.
  // Doubled braces in the format texts come out as single ones.
  static std::string splits_lua(int highest) {
    std::string entries;
    for (int l = 1; l <= highest; ++l)
      entries += fmt::format("    [{}] = {{ [\"played\"] = {}, [\"total\"] = {}, [\"t\"] = {} }},\n", l, 60 * l,
                             600 * l, kEngineEpoch - 1000 + l);
    return fmt::format("TarnwickDB = {{\n  [\"splits\"] = {{\n{}  }},\n}}\n", entries);
  }
  // Ann shares her levelling by the site's settings of revision 7; everyone else keeps the
  // default, which does not.
  Settings sharing_ann() const {
    Settings s = settings();
    SiteSettings site;
    site.rev = 7;
    // The choice is written "ann" while the folder is "Ann", so the tests that use these settings
    // also need names to match regardless of letter case.
    site.characters = {NamedChoice{"ann", CharChoice{{}, true, true}}};
    s.site = site;
    return s;
  }
  // The same key is used for the kept modification times and for the waiting sources, so a test
  // can follow one file through both.
  std::string state_key(const fs::path& path) const { return "levelling:" + path.string(); }
  // The queued levelling envelopes, oldest first.
  std::vector<Json> levelling_envelopes() const {
    std::vector<Json> out;
    for (const OutboxEntry& e : outbox_list(ctx->outbox)) {
      if (e.kind != "levelling") continue;
      auto text = gunzip_capped(TempDir::read(ctx->outbox / e.file_name), kEnvelopeLimit);
      // An entry that cannot be unpacked stays in the list as null, so the number of envelopes
      // still equals the number of queued levelling entries.
      out.push_back(text ? Json::parse(*text) : Json());
    }
    return out;
  }
};

// Covers the whole path of one pass: the stats file supplies key, class and level, the toc file
// the addon version, and the splits the times; the sharing choice then decides which character's
// file is opened.
TEST_F(LevellingStep, OnlyTheCharacterThatSharesLevellingIsQueued) {
  write_stats();
  write_saved(speed_file("Ann"), splits_lua(10));
  write_saved(speed_file("Bob"), "TarnwickDB = {");  // read, it would give a warning
  TempDir::write(client_folder() / "Interface/AddOns/VA-Dodov/VA-Dodov.toc", "## Title: x\n## Version: 2.3.0\n");
  start(sharing_ann());
  work_pass(*ctx);

  const auto envelopes = levelling_envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  const Json& env = envelopes[0];
  EXPECT_EQ(env["subject"], "Ann-EmberVale");
  EXPECT_EQ(env["characters"], Json::array({"Ann-EmberVale"}));
  EXPECT_TRUE(env["client"]["addon"].is_null());
  const Json& p = env["payload"];
  EXPECT_EQ(p["addon_version"], "2.3.0");
  EXPECT_EQ(p["class"], "MAGE");
  // The stats level wins here, as the splits up to 10 would give only 11.
  EXPECT_EQ(p["level"], 14);
  EXPECT_EQ(p["name"], "Ann");
  EXPECT_EQ(p["realm"], "EmberVale");
  EXPECT_EQ(p["played_s"], 6000);
  EXPECT_EQ(p["splits"].size(), 10u);
  EXPECT_EQ(p["updated_at"], format_utc_timestamp(kEngineEpoch - 990));
  // The key is the digest over payload and settings revision 7, so unchanged data queued again
  // under the same revision carries the same key.
  EXPECT_EQ(env["idempotency_key"], document_digest("levelling@7", p));

  EXPECT_EQ(log_count("INFO  queued 1 levelling upload(s) from VA-Dodov data"), 1u);
  EXPECT_EQ(log_count("VA-Dodov data for"), 0u) << "Bob's file is not read";
  // Both times are kept, so neither file is looked at again until it changes.
  EXPECT_EQ(ctx->state.sv_mtimes.at(state_key(speed_file("Ann"))), clock - 60);
  // The time is kept for a file that was passed over as well; otherwise it would be considered
  // again at each pass.
  EXPECT_EQ(ctx->state.sv_mtimes.at(state_key(speed_file("Bob"))), clock - 60);
}

TEST_F(LevellingStep, WithoutSiteSettingsNoCharacterSharesLevelling) {
  write_stats();
  write_saved(speed_file("Ann"), splits_lua(3));
  start();
  work_pass(*ctx);
  EXPECT_TRUE(levelling_envelopes().empty());
  // Kept although nothing was queued, which shows that the file was dealt with and not merely
  // overlooked.
  EXPECT_TRUE(ctx->state.sv_mtimes.contains(state_key(speed_file("Ann"))));
}

TEST_F(LevellingStep, ReadOnceSettledAndAgainOnlyWhenItsTimeChanges) {
  // Not in the stats tables: the key comes from the folders, and the level from the splits.
  const fs::path ann = speed_file("Ann");
  // The file is 4 seconds old at the first pass, which is too fresh: the game could still be
  // writing it. One second later, at 5, it is taken.
  write_saved(ann, splits_lua(3), 4);
  start(sharing_ann());
  work_pass(*ctx);
  EXPECT_TRUE(levelling_envelopes().empty());
  // An unsettled file must leave no time behind, or the next pass would take it for one already
  // handled.
  EXPECT_FALSE(ctx->state.sv_mtimes.contains(state_key(ann)));

  clock += 1;
  work_pass(*ctx);
  ASSERT_EQ(levelling_envelopes().size(), 1u);
  EXPECT_EQ(levelling_envelopes()[0]["subject"], "Ann-EmberVale");
  EXPECT_EQ(levelling_envelopes()[0]["payload"]["level"], 4);
  EXPECT_TRUE(levelling_envelopes()[0]["payload"]["class"].is_null());

  // New content under the same time is not read; a new time is.
  const int64_t mtime = clock - 5;
  TempDir::write(ann, splits_lua(5));
  // Writing gives the file a new time, so the old one has to be put back for the content to change
  // unnoticed.
  EngineFixture::set_mtime(ann, mtime);
  clock += 60;
  work_pass(*ctx);
  EXPECT_EQ(levelling_envelopes().size(), 1u);
  // One second of difference is enough: the time is compared for equality with the kept one, and
  // by now the file is long settled.
  EngineFixture::set_mtime(ann, mtime + 1);
  work_pass(*ctx);
  ASSERT_EQ(levelling_envelopes().size(), 2u);
  // Splits up to 5 give level 6, which proves that the second document comes from the new content.
  EXPECT_EQ(levelling_envelopes()[1]["payload"]["level"], 6);
  EXPECT_EQ(log_count("queued 1 levelling upload(s) from VA-Dodov data"), 2u);
}

TEST_F(LevellingStep, AFileThatFailsIsWarnedOnceWithTheKeyAndNotShown) {
  const fs::path ann = speed_file("Ann");
  write_saved(ann, "Other = 1\n");
  start(sharing_ann());
  work_pass(*ctx);
  const std::string line = fmt::format("WARN  VA-Dodov data for Ann-EmberVale: TarnwickDB not found in {}", ann.string());
  EXPECT_EQ(log_count(line), 1u);
  // A damaged file of one character goes to the log only and does not become the status's last
  // error.
  EXPECT_FALSE(app->status_snapshot().last_error);
  clock += 60;
  work_pass(*ctx);
  EXPECT_EQ(log_count(line), 1u) << "not read again while unchanged";

  // Ten seconds old is past the settle time, and it differs from the time kept for the broken
  // file, so the file is read again.
  write_saved(ann, splits_lua(2), 10);
  work_pass(*ctx);
  EXPECT_EQ(levelling_envelopes().size(), 1u);
  EXPECT_EQ(log_count("VA-Dodov data for"), 1u);
}

// A file whose document waits is tried again ever more rarely, not at every pass; one whose
// handling throws is not tried again until it changes.
TEST_F(LevellingStep, AWaitingFileBacksOffAndAFileThatThrowsWaitsForItsNextChange) {
  const fs::path ann = speed_file("Ann");
  write_saved(ann, splits_lua(3));
  store_upload_key();
  start(sharing_ann());
  ctx->next_upload_at = clock + 100000;
  // The faults are set through free functions and outlive the fixture. Clearing them in a
  // destructor also works when an ASSERT leaves the test early, so they cannot reach the next
  // test.
  struct ClearFaults {
    ~ClearFaults() {
      inject_gzip_fault(std::nullopt);
      inject_alloc_fault(AllocFaultSite::Levelling, std::nullopt);
    }
  } clear_faults;
  // With compression failing, the document is built but cannot be queued, which puts the file on
  // the waiting list instead of marking it as handled.
  inject_gzip_fault(0);
  work_pass(*ctx);
  ASSERT_TRUE(ctx->waiting.contains(state_key(ann)));
  const WaitingSource first = ctx->waiting.at(state_key(ann));
  EXPECT_EQ(first.retry_at, clock + kFirstSourceRetrySecs);
  // One second before the retry time the pass must leave the entry alone; a try would have moved
  // retry_at.
  clock += kFirstSourceRetrySecs - 1;
  work_pass(*ctx);
  EXPECT_EQ(ctx->waiting.at(state_key(ann)).retry_at, first.retry_at) << "not tried before its time";
  clock += 1;
  work_pass(*ctx);
  // The second failure doubles the wait, counted from the time of this try.
  EXPECT_EQ(ctx->waiting.at(state_key(ann)).retry_at, clock + 2 * kFirstSourceRetrySecs) << "tried, and waits longer";

  // Only one fault may act at a time: compression works again, so what fails next is the exception
  // thrown in the levelling step.
  inject_gzip_fault(std::nullopt);
  inject_alloc_fault(AllocFaultSite::Levelling, 0);
  clock += 2 * kFirstSourceRetrySecs;
  work_pass(*ctx);
  const std::string failed = fmt::format("VA-Dodov data: {}", ann.string());
  EXPECT_EQ(log_count(failed), 1u);
  // An exception takes the file off the waiting list, so no retry is due and only a new
  // modification time brings it back.
  EXPECT_FALSE(ctx->waiting.contains(state_key(ann)));
  for (int i = 0; i < 3; ++i) {
    // Each step is as long as the longest wait, so any retry still planned would fall due and log
    // the failure again.
    clock += kLongestSourceRetrySecs;
    work_pass(*ctx);
  }
  EXPECT_EQ(log_count(failed), 1u) << "not tried again while unchanged";
  inject_alloc_fault(AllocFaultSite::Levelling, std::nullopt);
  // The new time, 10 seconds before the clock, makes the file count as changed; with the faults
  // gone it is queued at once.
  write_saved(ann, splits_lua(4), 10);
  work_pass(*ctx);
  EXPECT_EQ(levelling_envelopes().size(), 1u);
}

// A file whose document waited and that is then handled otherwise (its character's levelling
// switched off meanwhile) waits no more: the status does not stay "Waiting".
TEST_F(LevellingStep, AFileThatWaitedAndIsThenPassedOverWaitsNoMore) {
  const fs::path ann = speed_file("Ann");
  write_saved(ann, splits_lua(3));
  store_upload_key();
  start(sharing_ann());
  struct ClearFault {
    ~ClearFault() { inject_gzip_fault(std::nullopt); }
  } clear_fault;
  inject_gzip_fault(0);
  work_pass(*ctx);
  EXPECT_EQ(app->status_snapshot().phase, "Waiting");
  EXPECT_EQ(app->status_snapshot().detail, "VA-Dodov data waiting to be queued");
  // While the document waits, no time is kept, as a kept time would make the later passes skip the
  // file and lose the document.
  EXPECT_FALSE(ctx->state.sv_mtimes.contains(state_key(ann)));

  inject_gzip_fault(std::nullopt);
  // Ann falls back to the default, which does not share levelling. The site settings themselves
  // stay in place, only their list of characters is emptied.
  app->update_settings([](Settings& s) { s.site->characters.clear(); });
  clock += 60;
  work_pass(*ctx);
  // Passing the file over counts as handling it: its time is kept, and the waiting entry has to go
  // with it, or the phase below would still be "Waiting" with nothing left to queue.
  EXPECT_TRUE(ctx->state.sv_mtimes.contains(state_key(ann)));
  EXPECT_TRUE(levelling_envelopes().empty());
  EXPECT_EQ(app->status_snapshot().phase, "Up to date");
}

}  // namespace
}  // namespace kv
