// The two companion addons against the app that reads them: every Lua file compiles, each .toc
// lists what the package holds, and the loop closes: the addon's files run under lua5.1 with a
// stub of the game's API (tests/fixtures/addons), play one session, and write their tables as
// the game's SavedVariables files into a WTF tree, which the app's own reader and document
// builders then turn into the documents it uploads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "addon_data/fields.hpp"
#include "addon_data/levelling.hpp"
#include "addon_data/private_section.hpp"
#include "addon_data/sessions.hpp"
#include "addon_data/stats.hpp"
#include "addon_data/talent_plans.hpp"
#include "core/constants.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "outbox/installed_report.hpp"
#include "support/app_home.hpp"
#include "support/child.hpp"
#include "support/find_program.hpp"
#include "support/temp_dir.hpp"
#include "wow/installations.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::TempDir;

// The stub's character and the times of its session (tests/fixtures/addons).
constexpr std::string_view kAccount = "ACCOUNT1";
constexpr std::string_view kName = "Ashra";
constexpr std::string_view kRealm = "Ember Vale";
constexpr std::string_view kCharKey = "Ashra-EmberVale";
constexpr std::int64_t kSessionStart = 1718000000;

fs::path addons_root() { return fs::path(KV_SOURCE_DIR) / "addons"; }
fs::path addon_source(std::string_view name) { return addons_root() / std::string(name); }

std::string dumped(const Json& v) { return dump_compact(v); }
#define EXPECT_JSON(actual, expected_text) EXPECT_EQ(dumped(actual), dumped(Json::parse(expected_text)))

// Runs the program to its end; gives its standard output, failing the test on a non-zero status.
std::string run(const std::string& program, const std::vector<std::string>& args) {
  Child child(program, args);
  EXPECT_TRUE(child.started()) << program;
  EXPECT_EQ(child.wait_for(std::chrono::seconds(30)), 0) << program << ": " << child.err();
  return child.out();
}

// One play session of the addon in `addon_dir` (tests/fixtures/addons/run_addon.lua); `args`
// are the driver's key=value arguments. Gives what the addon printed.
std::string play_session(const fs::path& addon_dir, std::vector<std::string> args) {
  const auto lua = testing::find_program("lua5.1");
  if (!lua) return {};
  args.insert(args.begin(), {(fs::path(KV_TEST_FIXTURES_DIR) / "addons" / "run_addon.lua").string(), addon_dir.string()});
  return run(*lua, args);
}

// A game folder laid out as the game keeps it: <client>/Interface/AddOns/<addon> holds a copy
// of the addon, <client>/WTF/Account/<account>/... the SavedVariables.
struct GameFolder {
  TempDir tmp;
  fs::path client = tmp / "_classic_era_";

  fs::path install(std::string_view addon) const {
    const fs::path to = addons_folder(client) / std::string(addon);
    fs::create_directories(to.parent_path());
    fs::copy(addon_source(addon), to, fs::copy_options::recursive);
    return to;
  }
  fs::path account_file(std::string_view addon) const {
    return client / "WTF/Account" / std::string(kAccount) / "SavedVariables" / (std::string(addon) + ".lua");
  }
  fs::path character_file(std::string_view addon) const {
    return client / "WTF/Account" / std::string(kAccount) / std::string(kRealm) / std::string(kName) /
           "SavedVariables" / (std::string(addon) + ".lua");
  }
  // Plays a session and writes the addon's files where the game writes them.
  std::string play(std::string_view addon, std::vector<std::string> args = {}) const {
    fs::create_directories(account_file(addon).parent_path());
    fs::create_directories(character_file(addon).parent_path());
    args.push_back("account=" + account_file(addon).string());
    args.push_back("character=" + character_file(addon).string());
    return play_session(addons_folder(client) / std::string(addon), std::move(args));
  }
};

#define SKIP_WITHOUT_LUA()                                                                  \
  if (!testing::find_program("lua5.1") || !testing::find_program("luac5.1")) GTEST_SKIP() \
      << "lua5.1 is not installed"

// --- The packages as they are shipped ---

struct Toc {
  std::vector<std::pair<std::string, std::string>> fields;  // "## Key: value", in order
  std::vector<std::string> files;
  std::optional<std::string> field(std::string_view key) const {
    for (const auto& [k, v] : fields)
      if (k == key) return v;
    return std::nullopt;
  }
};

Toc read_toc(const fs::path& file) {
  Toc toc;
  const std::string text = TempDir::read(file);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (line.starts_with("## ")) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos)
        toc.fields.emplace_back(line.substr(3, colon - 3), unicode_trim(std::string_view(line).substr(colon + 1)));
    } else if (!line.empty() && !line.starts_with("#")) {
      toc.files.push_back(line);
    }
  }
  return toc;
}

struct PackageCase {
  std::string_view name;
  std::string_view interface;
  std::string_view version;
  std::string_view saved;
  std::optional<std::string_view> per_character;
  std::vector<std::string> files;
};

const std::vector<PackageCase>& packages() {
  static const std::vector<PackageCase> cases = {
      {kStatsAddon, "16001", "0.5.0", "KorvaneDB", std::nullopt,
       {"Core.lua", "Plans.lua", "Character.lua", "Look.lua", "Talents.lua", "Bank.lua", "Sessions.lua", "Options.lua"}},
      {kSpeedAddon, "11509, 11508, 16001", "2.1.1", "KVSpeedAccountDB", "TarnwickDB",
       {"Data.lua", "Pace.lua", "Core.lua", "Pull.lua", "Tips.lua", "UI.lua"}},
  };
  return cases;
}

TEST(CompanionAddonPackages, TocsListThePackageAndItsSavedTables) {
  for (const PackageCase& c : packages()) {
    SCOPED_TRACE(std::string(c.name));
    const fs::path dir = addon_source(c.name);
    const Toc toc = read_toc(dir / (std::string(c.name) + ".toc"));
    EXPECT_EQ(toc.field("Interface"), std::string(c.interface));
    EXPECT_EQ(toc.field("Version"), std::string(c.version));
    EXPECT_EQ(toc.field("SavedVariables"), std::string(c.saved));
    EXPECT_EQ(toc.field("SavedVariablesPerCharacter"),
              c.per_character ? std::optional<std::string>(*c.per_character) : std::nullopt);
    std::set<std::string> keys;
    for (const auto& [k, v] : toc.fields) keys.insert(k);
    std::set<std::string> expected_keys{"Interface", "Title",      "Notes",    "Author",
                                        "Version",   "IconTexture", "X-Website", "SavedVariables"};
    if (c.per_character) expected_keys.insert("SavedVariablesPerCharacter");
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(toc.field("Title"), std::string(c.name));
    EXPECT_EQ(toc.files, c.files);

    // The folder holds exactly what the .toc lists and the three other files.
    std::set<std::string> expected(c.files.begin(), c.files.end());
    expected.insert({std::string(c.name) + ".toc", "README.md", "CHANGELOG.md", "icon.tga"});
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_TRUE(e.is_regular_file()) << e.path().filename();
      found.insert(e.path().filename().string());
    }
    EXPECT_EQ(found, expected);

    // The version line as the app reads it back from an installed copy.
    GameFolder game;
    game.install(c.name);
    EXPECT_EQ(read_installed_addon_version(game.client, c.name), std::string(c.version));
  }
}

TEST(CompanionAddonPackages, EveryLuaFileCompiles) {
  SKIP_WITHOUT_LUA();
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(addons_root()))
    if (e.path().extension() == ".lua") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 14u);
  const std::string luac = *testing::find_program("luac5.1");
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    run(luac, {"-p", file});
  }
}

// LF line ends, a final line feed, no white space before a line end, valid UTF-8.
TEST(CompanionAddonPackages, TextFilesAreClean) {
  std::size_t checked = 0;
  for (const auto& e : fs::recursive_directory_iterator(addons_root())) {
    if (!e.is_regular_file() || e.path().extension() == ".tga") continue;
    SCOPED_TRACE(e.path().string());
    const std::string text = TempDir::read(e.path());
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find(" \n"), std::string::npos);
    EXPECT_EQ(text.find("\t\n"), std::string::npos);
    ++checked;
  }
  EXPECT_EQ(checked, 2u * 3u + 14u);  // .toc, README.md, CHANGELOG.md per addon, and the Lua files
}

// An uncompressed true-colour image with alpha whose length matches its header.
TEST(CompanionAddonPackages, IconsAreUncompressedTgaImages) {
  for (const PackageCase& c : packages()) {
    SCOPED_TRACE(std::string(c.name));
    const std::string bytes = TempDir::read(addon_source(c.name) / "icon.tga");
    ASSERT_GE(bytes.size(), 18u);
    const auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const auto u16 = [&](std::size_t i) { return static_cast<std::size_t>(u8(i) | (u8(i + 1) << 8)); };
    EXPECT_EQ(u8(0), 0);  // no image id
    EXPECT_EQ(u8(1), 0);  // no colour map
    EXPECT_EQ(u8(2), 2);  // uncompressed true colour
    const std::size_t width = u16(12), height = u16(14);
    EXPECT_TRUE(width == 16 || width == 32) << width;
    EXPECT_EQ(height, width);
    EXPECT_EQ(u8(16), 32);
    EXPECT_EQ(u8(17) & 0x0F, 8);  // eight alpha bits
    EXPECT_EQ(bytes.size(), 18 + width * height * 4);
  }
}

// The addon ships the file the app's writer makes from no plans, byte for byte.
TEST(CompanionAddonPackages, ShippedPlansFileIsTheWritersEmptyForm) {
  EXPECT_EQ(TempDir::read(addon_source(kStatsAddon) / std::string(kTalentPlansFile)),
            talent_plans_lua_text(TalentPlans{}, 0));
}

// --- The loop: the addon's session read back by the app ---

CharacterPolicy sharing_gold_and_bags() {
  return [](std::string_view) {
    CharChoice c;
    c.share = {true, true, false};
    c.private_ = true;
    return c;
  };
}

const Json& member(const Json& v, std::string_view key) {
  static const Json kNull;
  const Json* m = json_member(v, key);
  return m ? *m : kNull;
}

TEST(CompanionAddonLoop, StatsAddonSessionBecomesTheCharacterDocuments) {
  SKIP_WITHOUT_LUA();
  GameFolder game;
  game.install(kStatsAddon);
  game.play(kStatsAddon);

  const auto files = saved_variables_files(game.client, kStatsAddon);
  ASSERT_EQ(files, std::vector<fs::path>{game.account_file(kStatsAddon)});
  const auto db = read_stats_saved_data(files[0]);
  ASSERT_TRUE(db.has_value()) << db.error();

  const Json client = [&] {
    Json j;
    to_json(j, build_client_block(*db));
    return j;
  }();
  EXPECT_JSON(client, R"({"version":"0.5.0","schema":2,"client_version":"1.15.7","client_build":"61582",
                          "interface":16001,"project_id":2})");
  // The two save times the engine takes the game server's clock offset from (7 s behind).
  const Json& stamps = member(*db, "client");
  EXPECT_EQ(json_i64_field(stamps, "savedAt").value_or(0) - json_i64_field(stamps, "serverSavedAt").value_or(0), 7);

  PrivateKey key;
  key.bytes.fill(7);
  const auto docs = build_stats_documents(*db, sharing_gold_and_bags(), 0, key);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].kind, "character");
  EXPECT_EQ(docs[1].kind, "private-blob");
  EXPECT_EQ(docs[2].kind, "session");

  const DocumentItem& ch = docs[0];
  EXPECT_EQ(ch.subject, kCharKey);
  EXPECT_EQ(ch.characters, std::vector<std::string>{std::string(kCharKey)});
  const Json& p = ch.payload;
  EXPECT_EQ(p["name"], "Ashra");
  EXPECT_EQ(p["realm"], "Ember Vale");
  EXPECT_EQ(p["class"], "MAGE");
  EXPECT_EQ(p["race"], "Gnome");
  EXPECT_EQ(p["sex"], 3);
  EXPECT_EQ(p["level"], 12);  // two levels gained during the session
  EXPECT_EQ(p["faction"], "Alliance");
  EXPECT_EQ(p["guild"], "Ashen Verdict");
  EXPECT_EQ(p["guild_rank"], "Raider");
  EXPECT_EQ(p["guild_rank_index"], 3);
  EXPECT_JSON(p["item_level"], R"({"average":62.4375,"equipped":61.0})");
  EXPECT_JSON(p["gear"], R"([
    {"item":"16914:0:0:0:0:0:0:0:60","item_id":16914,"slot":1},
    {"enchant":1891,"item":"16916:1891:0:0:0:0:0:0:60","item_id":16916,"slot":5},
    {"enchant":2504,"item":"19356:2504:0:0:0:0:0:0:60","item_id":19356,"slot":16}])");
  EXPECT_JSON(p["professions"], R"([
    {"category":"primary","max":225,"name":"Tailoring","rank":150},
    {"category":"primary","max":150,"name":"Enchanting","rank":120},
    {"category":"secondary","max":150,"name":"Cooking","rank":75}])");
  EXPECT_JSON(p["attunements"], "[7848]");
  // Six points from before the addon's first login in tree order, then the two learned in the
  // session as they came.
  EXPECT_JSON(p["talents"], R"({
    "active_group":1,
    "groups":[{"group":1,"nodes":{"101":2,"102":3,"103":1,"301":1,"302":1},
               "order":[101,101,102,102,102,301,103,302],"points":8,"unspent":0}],
    "spec_id":null,"spec_index":1,"spec_name":"Arcane",
    "trees":[{"name":"Arcane","points":6,"ranks":"2310"},{"name":"Fire","points":0,"ranks":"000"},
             {"name":"Frost","points":2,"ranks":"11000"}]})");
  EXPECT_JSON(p["look"], R"({"appearance":[],"customisation":null,"hidden":{"cloak":true,"helm":false},
                             "race_id":7,"sex":3})");
  const std::int64_t logout = kSessionStart + 935;
  EXPECT_EQ(p["updated_at"], format_utc_timestamp(logout));
  EXPECT_EQ(p["server_updated_at"], logout - 7);
  EXPECT_JSON(p["visibility"], R"({"bags":true,"bank":false,"gold":true})");
  EXPECT_EQ(p["shared"]["gold"], 123456 + 2500);
  EXPECT_JSON(p["shared"]["bags"]["containers"], R"([
    {"bag":0,"items":[{"count":20,"item":"6948:0:0:0:0:0:0:0:60","item_id":6948,"slot":1},
                      {"count":5,"item":"8766:0:0:0:0:0:0:0:60","item_id":8766,"slot":3}],"size":16},
    {"bag":1,"items":[],"size":10}])");
  EXPECT_FALSE(p["shared"].contains("bank"));

  // The private record: the bank and the mailbox as last seen open.
  const Json section = build_private_section(kCharKey, member(member(*db, "private"), kCharKey));
  EXPECT_EQ(docs[1].subject, kCharKey);
  EXPECT_EQ(docs[1].payload["plaintext_bytes"], dump_compact(section).size());
  EXPECT_EQ(docs[1].payload["taken_at"], format_utc_timestamp(logout));
  EXPECT_EQ(section["money"], 123456 + 2500);
  EXPECT_EQ(section["money_at"], format_utc_timestamp(logout));
  EXPECT_EQ(section["bank"]["at"], format_utc_timestamp(kSessionStart + 750));
  EXPECT_JSON(section["bank"]["containers"], R"([
    {"bag":-1,"items":[{"count":1,"enchant":2564,"item":"19019:2564:0:0:0:0:0:0:60","item_id":19019,"slot":2}],"size":24},
    {"bag":5,"items":[{"count":7,"item":"14047:0:0:0:0:0:0:0:60","item_id":14047,"slot":12}],"size":12}])");
  EXPECT_JSON(section["mail"]["mails"], R"([
    {"cod":0,"days_left":29.5,"from":"Borka","items":[{"count":20,"item":"14047:0:0:0:0:0:0:0:60","item_id":14047}],
     "money":5000,"subject":"Cloth"},
    {"cod":0,"days_left":3.0,"from":"Auction House","items":[],"money":120000,"subject":"Sold"}])");

  // The raid: one session with its boss pull, keyed as the combat-log summaries key it.
  const Json& s = docs[2].payload;
  EXPECT_EQ(docs[2].characters, std::vector<std::string>{"Ashra"});
  EXPECT_EQ(s["instance"]["name"], "Molten Core");
  EXPECT_EQ(s["instance"]["instance_id"], 409);
  EXPECT_EQ(s["open"], false);
  ASSERT_EQ(s["members"].size(), 3u);
  EXPECT_EQ(s["members"][1]["name"], "Borka");
  ASSERT_EQ(s["pulls"].size(), 1u);
  const Json& pull = s["pulls"][0];
  EXPECT_EQ(pull["encounter"], "Lucifron");
  EXPECT_EQ(pull["pull_key"], format_pull_key(663, 9, kSessionStart + 810 - 7));
  EXPECT_EQ(pull["duration_s"], 95.0);
  EXPECT_EQ(pull["success"], true);
  EXPECT_JSON(pull["roster"], R"(["Ashra","Borka","Cendra"])");
}

// Two sessions of the speed addon, the second restoring the first one's files as the game does:
// the splits of all four levels reach the levelling document, joined to the stats addon's record.
TEST(CompanionAddonLoop, SpeedAddonSplitsBecomeTheLevellingDocument) {
  SKIP_WITHOUT_LUA();
  GameFolder game;
  game.install(kStatsAddon);
  game.install(kSpeedAddon);
  game.play(kStatsAddon);
  const std::string first = game.play(kSpeedAddon, {"slash=/dodov"});
  EXPECT_NE(first.find("level 11: 7m 30s"), std::string::npos) << first;
  game.play(kSpeedAddon, {"saved=" + game.account_file(kSpeedAddon).string(),
                          "saved=" + game.character_file(kSpeedAddon).string(), "level=12", "played=40000",
                          "thislevel=100", "now=1718100000"});

  const auto files = character_saved_variables_files(game.client, kSpeedAddon);
  ASSERT_EQ(files, std::vector<fs::path>{game.character_file(kSpeedAddon)});
  const auto tarnwick = read_levelling_saved_data(files[0]);
  ASSERT_TRUE(tarnwick.has_value()) << tarnwick.error();

  const auto stats = read_stats_saved_data(game.account_file(kStatsAddon));
  ASSERT_TRUE(stats.has_value()) << stats.error();
  const CharacterTables tables{{game.account_file(kStatsAddon).string(), member(*stats, "chars")}};
  const auto doc = build_levelling_document(*tarnwick, tables, kName, kRealm,
                                            read_installed_addon_version(game.client, kSpeedAddon), 0);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->subject, kCharKey);
  const auto at = [](std::int64_t t) { return dumped(format_utc_timestamp(t)); };
  EXPECT_JSON(doc->payload, R"({"addon_version":"2.1.1","char_key":"Ashra-EmberVale","class":"MAGE","level":14,
    "name":"Ashra","played_s":40750,"realm":"EmberVale",
    "splits":[{"at":)" + at(1718000300) + R"(,"level":10,"played_s":900,"total_s":36300},
              {"at":)" + at(1718000750) + R"(,"level":11,"played_s":450,"total_s":36750},
              {"at":)" + at(1718100300) + R"(,"level":12,"played_s":400,"total_s":40300},
              {"at":)" + at(1718100750) + R"(,"level":13,"played_s":450,"total_s":40750}],
    "updated_at":)" + at(1718100750) + "}");
}

// Plans that the app writes into the installed addon are what the addon shows in the game.
TEST(CompanionAddonLoop, PlansWrittenByTheAppShowInTheGame) {
  SKIP_WITHOUT_LUA();
  // The writer logs what it wrote: into an app home of this test's own.
  testing::AppHomeTest app_home;
  GameFolder game;
  game.install(kStatsAddon);
  WowClient client;
  client.root = game.client.parent_path();
  client.folder = game.client;
  client.name = game.client.filename().string();
  client.flavor = Flavor::Forever;
  const Json reply = Json::parse(R"({"rev":4,"characters":[
    {"name":"Ashra","class":"MAGE","plans":[
      {"group":1,"id":9,"name":"Arcane levelling","level":60,"code":"AbC1","nodes":[101,101,102,103,104],"link":""}]},
    {"name":"Borka","class":"WARRIOR","plans":[]}]})");
  const auto written = write_talent_plans_lua(reply, 1718000000, {client});
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(written->rewritten, 1u);

  const std::string out = game.play(kStatsAddon, {"slash=/divav plans"});
  // Both points of 101, the first of 102 and the one of 103 (learned in the session) are in.
  EXPECT_NE(out.find("Arcane levelling (spec 1, level 60): 4/5 points learned, next: Arcane 4"), std::string::npos)
      << out;

  // The shipped empty file: the addon says there is no plan.
  GameFolder fresh;
  fresh.install(kStatsAddon);
  EXPECT_NE(fresh.play(kStatsAddon, {"slash=/divav plans"}).find("No talent plans for this character"),
            std::string::npos);
}

}  // namespace
}  // namespace kv
