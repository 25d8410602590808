// Parser data: the built-in tables, the strict file reader, indexing and the loader's fallback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "combatlog/parser_data.hpp"
#include "support/app_home.hpp"

namespace kv {
namespace {

using testing::AppHomeTest;
using testing::TempDir;

// Checks the path from JSON text to the tables a parser uses: parse_parser_data_file turns text
// into a ParserDataFile or an error, ParserData::from_file indexes that by spell id, and
// load_parser_data runs both on parser-data.json in the app home. Whenever no usable file is
// there, the loader's result must equal the indexed built-in tables. The first tests work on
// strings alone; the ParserDataLoading tests write real files and share nothing but that home
// directory.
TEST(ParserData, BuiltinTables) {
  const ParserDataFile file = builtin_parser_data_file();
  EXPECT_EQ(file.version, "builtin-2026-10-30");
  // The sizes are asserted, not just expected, because front(), back() and [2] below would be
  // undefined on a shorter table.
  ASSERT_EQ(file.avoidable.size(), 6u);
  ASSERT_EQ(file.consumables.size(), 12u);
  EXPECT_EQ(file.avoidable.front(), (SpellEntry{18435, "Flame Breath (Onyxia)"}));
  EXPECT_EQ(file.avoidable.back(), (SpellEntry{20478, "Armageddon (Baron Geddon)"}));
  EXPECT_EQ(file.consumables[2], (SpellEntry{3169, "Limited Invulnerability Potion"}));
  EXPECT_EQ(file.consumables.back(), (SpellEntry{17549, "Greater Arcane Protection Potion"}));

  // The text form of the same tables reads back to them.
  const std::string text =
      R"j({"version":"builtin-2026-10-30","avoidable":[[18435,"Flame Breath (Onyxia)"],[19983,"Cleave (Onyxia)"],)j"
      R"j([17086,"Breath (Onyxia deep breath)"],[18392,"Fireball (Onyxia)"],[19698,"Inferno (Baron Geddon)"],)j"
      R"j([20478,"Armageddon (Baron Geddon)"]],"consumables":[[17531,"Major Mana Potion"],)j"
      R"j([17534,"Major Healing Potion"],[3169,"Limited Invulnerability Potion"],[6615,"Free Action Potion"],)j"
      R"j([17528,"Mighty Rage Potion"],[27869,"Dark Rune"],[16666,"Demonic Rune"],)j"
      R"j([17543,"Greater Fire Protection Potion"],[17548,"Greater Shadow Protection Potion"],)j"
      R"j([17546,"Greater Nature Protection Potion"],[17544,"Greater Frost Protection Potion"],)j"
      R"j([17549,"Greater Arcane Protection Potion"]]})j";
  // A refused text fails here too, since an error never equals a file. The raw strings need the j
  // delimiter: a name such as "Flame Breath (Onyxia)" contains the two characters that end a plain
  // raw string.
  EXPECT_EQ(parse_parser_data_file(text), file);

  const ParserData data = ParserData::from_file(file);
  EXPECT_EQ(data.version, kBuiltinParserDataVersion);
  EXPECT_EQ(data.avoidable, (std::unordered_set<uint32_t>{18435, 19983, 17086, 18392, 19698, 20478}));
  EXPECT_EQ(data.consumables.size(), 12u);
  EXPECT_EQ(data.consumables.at(27869), "Dark Rune");
  // This id has no key in the file form, so it stays 5384 whichever tables are indexed.
  EXPECT_EQ(data.feign_death_spell, 5384u);
}

// The reader keeps both entries for id 5; only from_file merges them. The avoidable set drops
// names, while the consumables map ends with "B", the second one read.
TEST(ParserData, IndexingCollapsesRepeatsAndTheLaterNameWins) {
  const auto file = parse_parser_data_file(R"j({"version":"v","avoidable":[[5,"A"],[5,"B"]],"consumables":[[5,"A"],[5,"B"]]})j");
  ASSERT_TRUE(file);
  const ParserData data = ParserData::from_file(*file);
  EXPECT_EQ(data.avoidable, (std::unordered_set<uint32_t>{5}));
  EXPECT_EQ(data.consumables, (std::unordered_map<uint32_t, std::string>{{5, "B"}}));
}

// Accepts an object with keys in any order or an array read by position, where trailing tables may
// be left out. Unknown keys are skipped, even when repeated, and ids run from 0 to 4294967295, the
// largest uint32_t.
TEST(ParserData, FileForms) {
  struct Case {
    std::string text;
    ParserDataFile file;
  } cases[] = {
      {R"j({"version":"x"})j", {"x", {}, {}}},
      {R"j(["x"])j", {"x", {}, {}}},
      {R"j(["x",[[1,"a"]]])j", {"x", {{1, "a"}}, {}}},
      {R"j(["x",[],[[4294967295,"max"]]])j", {"x", {}, {{4294967295u, "max"}}}},
      {" \t\r\n{\"comment\":{\"any\":[1,{}]},\"version\":\"x\",\"comment\":2}\n", {"x", {}, {}}},
      {R"j({"consumables":[[0,""]],"version":"x","avoidable":[]})j", {"x", {}, {{0, ""}}}},
  };
  for (const auto& c : cases) {
    const auto got = parse_parser_data_file(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.file) << c.text;
  }
}

// One bad entry rejects everything, so no half-read table gets through. The near misses matter
// most: 4294967296 is one past the largest id, 14.0 is refused although its value is whole, and
// null does not count as an absent key.
TEST(ParserData, FaultsRefuseTheWholeFile) {
  for (const std::string text : {
           "",
           "   ",
           "[]",
           "{}",
           R"j({"version":"x","version":"y"})j",
           R"j({"version":5})j",
           R"j({"version":null})j",
           R"j({"version":"x","avoidable":[[18435]]})j",
           R"j({"version":"x","avoidable":[[18435,"x",1]]})j",
           R"j({"version":"x","avoidable":[[-1,"x"]]})j",
           R"j({"version":"x","avoidable":[[1.5,"x"]]})j",
           R"j({"version":"x","avoidable":[[14.0,"x"]]})j",
           R"j({"version":"x","avoidable":[[4294967296,"x"]]})j",
           R"j({"version":"x","avoidable":[[1,2]]})j",
           R"j({"version":"x","avoidable":[{"id":1,"name":"x"}]})j",
           R"j({"version":"x","avoidable":{"1":"x"}})j",
           R"j({"version":"x","avoidable":null})j",
           R"j({"version":"x"} x)j",
           R"j({"version":"x"}})j",
           R"j(["x",[],[],[]])j",
           "\"x\"",
           "\xEF\xBB\xBF{\"version\":\"x\"}",
       })
    EXPECT_FALSE(parse_parser_data_file(text)) << text;
}

class ParserDataLoading : public ::testing::Test, public AppHomeTest {
 protected:
  void write(std::string_view text) { TempDir::write(home() / "parser-data.json", text); }
};

TEST_F(ParserDataLoading, MissingFileGivesTheBuiltinData) {
  EXPECT_EQ(load_parser_data(), ParserData::from_file(builtin_parser_data_file()));
}

TEST_F(ParserDataLoading, AGoodFileReplacesTheBuiltinDataWholly) {
  // With only a version given, both tables must come out empty: nothing is merged in from the
  // built-in ones.
  write(R"j({"version":"x"})j");
  const ParserData data = load_parser_data();
  EXPECT_EQ(data.version, "x");
  EXPECT_TRUE(data.avoidable.empty());
  EXPECT_TRUE(data.consumables.empty());
  EXPECT_EQ(data.feign_death_spell, 5384u);

  // The second write replaces the first file, and the next load must see it, so the result cannot
  // be cached between calls.
  write(R"j({"version":"2027-01","avoidable":[[7,"a"]],"consumables":[[8,"b"]],"comment":"new tier"})j");
  EXPECT_EQ(load_parser_data(), ParserData::from_file({"2027-01", {{7, "a"}}, {{8, "b"}}}));
}

TEST_F(ParserDataLoading, AFaultyOrUnreadableFileFallsBackSilently) {
  const ParserData builtin = ParserData::from_file(builtin_parser_data_file());
  // The last text begins with a complete, valid object, so the loader must check what follows it
  // as well.
  for (std::string_view text : {"", "[]", R"j({"version":"x","version":"y"})j", R"j({"version":"x"} trailing)j"}) {
    write(text);
    EXPECT_EQ(load_parser_data(), builtin) << text;
  }
  // The file must go first, as a directory cannot be created under a name already taken.
  std::filesystem::remove(home() / "parser-data.json");
  std::filesystem::create_directory(home() / "parser-data.json");
  EXPECT_EQ(load_parser_data(), builtin);
  // Checked once at the end, this covers all five failed loads above.
  EXPECT_TRUE(log_lines().empty());
}

}  // namespace
}  // namespace kv
