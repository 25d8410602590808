// Talent plans: the reply's rules, name cleaning and Lua quoting, the exact Plans.lua text
// (loaded back with lua5.1), which installations get the file, and the whole fetch, write and
// confirmation in the engine against the test service.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "addon_data/talent_plans.hpp"
#include "core/constants.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "outbox/installed_report.hpp"
#include "outbox/outbox.hpp"
#include "support/app_home.hpp"
#include "support/child.hpp"
#include "support/engine_fixture.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::EngineFixture;
using testing::Reply;
using testing::TempDir;

// The prefix is 38 bytes long, which is what the link length cases below count on: 38 + 162 = 200.
const std::string kLink = std::string(kTalentGuidePrefix) + "mage-fire-raid-2";

// The plan that passes each rule. Tests change one member of it at a time, so a different result
// can only come from that member.
Json valid_plan() {
  return Json{{"group", 1}, {"id", 7},  {"name", "Raid"}, {"level", 60}, {"code", "AbC123"}, {"nodes", {1, 2, 3}},
              {"link", kLink}};
}
// `plans` may be any JSON value, so a test can also hand over something that is not an array.
Json character(Json plans, std::string name = "Ann", std::string cls = "MAGE") {
  return Json{{"name", name}, {"class", cls}, {"plans", std::move(plans)}};
}
Json reply_with(Json characters, int64_t rev = 3) { return Json{{"rev", rev}, {"characters", std::move(characters)}}; }

// A failed parse is recorded with EXPECT, because ASSERT cannot be used in a function that returns
// a value. The caller then goes on with empty plans.
TalentPlans parsed(const Json& reply) {
  auto p = parse_talent_plans(reply);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  return p ? *p : TalentPlans{};
}

// The one plan taken from a reply holding one character with that plan, if any.
std::optional<TalentPlan> only_plan(const Json& plan) {
  // No value means either that the character was dropped or that its plan was refused. The
  // character built here is valid, so for callers it tells about the plan.
  const TalentPlans p = parsed(reply_with({character({plan})}));
  if (p.characters.size() != 1 || p.characters[0].plans.empty()) return std::nullopt;
  return p.characters[0].plans[0];
}

// The revision must be a JSON integer from 0 to 9223372036854775807. A number written with a
// decimal point is refused even when it is whole, and one past the largest is refused rather than
// wrapped to a negative value. Without a revision the whole reply fails, whatever else it holds.
TEST(TalentPlansParse, Revision) {
  struct Case {
    const char* what;
    Json reply;
    bool ok;
  } cases[] = {
      {"missing", Json{{"characters", Json::array()}}, false},
      {"negative", Json{{"rev", -1}}, false},
      {"written as 3.0", Json::parse(R"({"rev":3.0})"), false},
      {"text", Json{{"rev", "3"}}, false},
      {"boolean", Json{{"rev", true}}, false},
      {"null", Json{{"rev", nullptr}}, false},
      {"beyond the signed range", Json::parse(R"({"rev":9223372036854775808})"), false},
      {"not an object", Json::array({3}), false},
      {"zero", Json{{"rev", 0}}, true},
      {"largest", Json::parse(R"({"rev":9223372036854775807})"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = parse_talent_plans(c.reply);
    // ASSERT, because the error may only be read when there is no value; a mismatch here would
    // make the next check invalid.
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(p.error(), "the plans have no revision");
    }
  }
  // No characters array: no characters, still a revision.
  for (const Json& chars : {Json(nullptr), Json("x"), Json::object()}) {
    const TalentPlans p = parsed(Json{{"rev", 2}, {"characters", chars}});
    EXPECT_EQ(p.rev, 2);
    EXPECT_TRUE(p.characters.empty());
  }
}

// A character is kept when its class is 4 to 12 ASCII capitals and its name is a text with
// something left after cleaning. A lone bar passes because cleaning turns it into a slash, while
// blanks and control characters leave nothing.
TEST(TalentPlansParse, CharacterRules) {
  struct Case {
    const char* what;
    Json name;
    Json cls;
    bool kept;
  } cases[] = {
      {"plain", "Ann", "MAGE", true},
      {"class in small letters", "Ann", "mage", false},
      {"class of 2 letters", "Ann", "AB", false},
      {"class of 3 letters", "Ann", "ABC", false},
      {"class of 4 letters", "Ann", "ABCD", true},
      {"class of 11 letters", "Ann", "DEATHKNIGHT", true},
      {"class of 12 letters", "Ann", "ABCDEFGHIJKL", true},
      {"class of 13 letters", "Ann", "ABCDEFGHIJKLM", false},
      {"class with a digit", "Ann", "MAGE1", false},
      {"class with a blank", "Ann", "MA GE", false},
      {"class with a non-ASCII capital", "Ann", "MAGÉ", false},
      {"class not a text", "Ann", 5, false},
      {"class missing", "Ann", nullptr, false},
      {"name only blanks and controls", " \t\n\x01 ", "MAGE", false},
      {"name empty", "", "MAGE", false},
      {"name not a text", 7, "MAGE", false},
      {"name missing", nullptr, "MAGE", false},
      {"name only a bar", "|", "MAGE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json ch = Json{{"plans", {valid_plan()}}};
    // Null in the table means the member is left out of the character, not that it is sent as
    // null.
    if (!c.name.is_null()) ch["name"] = c.name;
    if (!c.cls.is_null()) ch["class"] = c.cls;
    const TalentPlans p = parsed(reply_with({ch}));
    EXPECT_EQ(p.characters.size(), c.kept ? 1u : 0u);
  }
  // Kept without a plan: no plans member, plans not an array, or no plan passing.
  for (const Json& ch : {Json{{"name", "Bo"}, {"class", "ROGUE"}}, character("x", "Bo", "ROGUE"),
                         character({Json{{"group", 3}}}, "Bo", "ROGUE")}) {
    // Bad or absent plans cost the character its plans but not its place in the result.
    const TalentPlans p = parsed(reply_with({ch}));
    ASSERT_EQ(p.characters.size(), 1u);
    EXPECT_EQ(p.characters[0].name, "Bo");
    EXPECT_EQ(p.characters[0].class_name, "ROGUE");
    EXPECT_TRUE(p.characters[0].plans.empty());
  }
}

// These faults refuse the whole plan: a group other than 1 or 2, an id below 1 or too large, a
// code with anything but ASCII letters and digits or longer than 51 bytes, and a node list that is
// absent, not an array or holds anything but integers from 1 to 99999999. A missing, empty or
// non-text code is no reason to refuse.
TEST(TalentPlansParse, PlanRules) {
  struct Case {
    const char* what;
    const char* member;
    std::optional<Json> value;  // none: the member is removed
    bool taken;
  } cases[] = {
      {"valid", "group", Json(1), true},
      {"group 2", "group", Json(2), true},
      {"group 0", "group", Json(0), false},
      {"group 3", "group", Json(3), false},
      {"group as text", "group", Json("1"), false},
      {"group as 1.0", "group", Json(1.0), false},
      {"group missing", "group", std::nullopt, false},
      {"id 0", "id", Json(0), false},
      {"id negative", "id", Json(-4), false},
      {"id missing", "id", std::nullopt, false},
      {"id 1", "id", Json(1), true},
      {"id beyond the signed range", "id", Json::parse("9223372036854775808"), false},
      {"code empty", "code", Json(""), true},
      {"code missing", "code", std::nullopt, true},
      {"code not a text", "code", Json(5), true},
      {"code with +", "code", Json("Ab+C"), false},
      {"code with /", "code", Json("Ab/C"), false},
      {"code with a non-ASCII letter", "code", Json("Abé"), false},
      {"code of 51 bytes", "code", Json(std::string(51, 'a')), true},
      {"code of 52 bytes", "code", Json(std::string(52, 'a')), false},
      {"nodes empty", "nodes", Json::array(), true},
      {"nodes missing", "nodes", std::nullopt, false},
      {"nodes an object", "nodes", Json::object(), false},
      {"node 0", "nodes", Json{5, 0}, false},
      {"node negative", "nodes", Json{-1}, false},
      {"node 99999999", "nodes", Json{99999999}, true},
      {"node 100000000", "nodes", Json{100000000}, false},
      {"node as 1.0", "nodes", Json{1.0}, false},
      {"node as text", "nodes", Json{"5"}, false},
      {"node null", "nodes", Json::array({nullptr}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json plan = valid_plan();
    if (c.value) {
      plan[c.member] = *c.value;
    } else {
      plan.erase(c.member);
    }
    // Only presence is checked here; what the members of a taken plan turn into is the subject of
    // the PlanValues test.
    EXPECT_EQ(only_plan(plan).has_value(), c.taken);
  }
  // 51 nodes pass, 52 do not.
  Json plan = valid_plan();
  // A list that is too long refuses the plan; it is not cut down to the first 51 nodes.
  plan["nodes"] = Json::array();
  for (int i = 1; i <= 51; ++i) plan["nodes"].push_back(i);
  EXPECT_TRUE(only_plan(plan));
  plan["nodes"].push_back(52);
  EXPECT_FALSE(only_plan(plan));
}

TEST(TalentPlansParse, OnePlanPerGroupAndTheReadLimits) {
  // The id differs in each plan, so the checks can tell which plan of a group was taken.
  auto plan = [](int group, int id) {
    Json p = valid_plan();
    p["group"] = group;
    p["id"] = id;
    return p;
  };
  // Not an object is passed over; the first plan of a group wins.
  TalentPlans p = parsed(reply_with({character({5, plan(1, 1), plan(1, 2), plan(2, 3), plan(2, 4)})}));
  // The number 5 is skipped, id 1 takes group 1 and id 3 takes group 2; ids 2 and 4 come second in
  // their groups and are dropped.
  ASSERT_EQ(p.characters[0].plans.size(), 2u);
  EXPECT_EQ(p.characters[0].plans[0].id, 1);
  EXPECT_EQ(p.characters[0].plans[1].id, 3);

  // Only the first 10 plan elements are looked at.
  Json plans = Json::array();
  // Group 3 is refused, yet these ten still use up the ten places, so the good plan behind them is
  // not reached. The limit counts elements read, not plans taken.
  for (int i = 0; i < 10; ++i) plans.push_back(plan(3, i + 1));
  plans.push_back(plan(1, 99));
  p = parsed(reply_with({character(plans)}));
  EXPECT_TRUE(p.characters[0].plans.empty());
  // With one refused plan fewer, id 99 moves from the eleventh place to the tenth and is read.
  plans.erase(plans.begin());
  p = parsed(reply_with({character(plans)}));
  ASSERT_EQ(p.characters[0].plans.size(), 1u);
  EXPECT_EQ(p.characters[0].plans[0].id, 99);

  // Only the first 60 characters.
  Json chars = Json::array();
  // The names run from C00 to C60, so the sixty-first, C60, is the one cut off and C59 must be
  // last.
  for (int i = 0; i < 61; ++i) chars.push_back(character(Json::array(), fmt::format("C{:02}", i)));
  p = parsed(reply_with(chars));
  ASSERT_EQ(p.characters.size(), 60u);
  EXPECT_EQ(p.characters.back().name, "C59");
}

// Faults in these members do not refuse the plan but replace the value. A name that is missing or
// not a text becomes "Plan", a level is held between 10 and 60 and falls back to 60 when it is no
// integer, and a link that breaks a rule becomes empty. So level 5 gives 10, but 30.0 gives 60 and
// not 30.
TEST(TalentPlansParse, PlanValues) {
  struct Case {
    const char* what;
    const char* member;
    // No value means the member is removed from the plan.
    std::optional<Json> value;
    // This and the next two are what the parsed plan must hold, including the two members the case
    // leaves alone.
    std::string name;
    int64_t level;
    std::string link;
  } cases[] = {
      {"as given", "name", Json("Raid"), "Raid", 60, kLink},
      {"name missing", "name", std::nullopt, "Plan", 60, kLink},
      {"name not a text", "name", Json(12), "Plan", 60, kLink},
      {"name empty stays empty", "name", Json(""), "", 60, kLink},
      {"name with a tab and a bar", "name", Json("Fire\t|Frost "), "Fire/Frost", 60, kLink},
      {"name over 40 characters", "name", Json(std::string(45, 'n')), std::string(40, 'n'), 60, kLink},
      {"level 5", "level", Json(5), "Raid", 10, kLink},
      {"level 80", "level", Json(80), "Raid", 60, kLink},
      {"level 30", "level", Json(30), "Raid", 30, kLink},
      {"level negative", "level", Json(-5), "Raid", 10, kLink},
      {"level missing", "level", std::nullopt, "Raid", 60, kLink},
      {"level as 30.0", "level", Json(30.0), "Raid", 60, kLink},
      {"level as text", "level", Json("30"), "Raid", 60, kLink},
      {"link of the prefix alone", "link", Json(std::string(kTalentGuidePrefix)), "Raid", 60,
       std::string(kTalentGuidePrefix)},
      {"link with every allowed character", "link", Json(std::string(kTalentGuidePrefix) + "a-Z:9/x._#~"), "Raid", 60,
       std::string(kTalentGuidePrefix) + "a-Z:9/x._#~"},
      {"link of 200 bytes", "link", Json(std::string(kTalentGuidePrefix) + std::string(162, 'a')), "Raid", 60,
       std::string(kTalentGuidePrefix) + std::string(162, 'a')},
      {"link of 201 bytes", "link", Json(std::string(kTalentGuidePrefix) + std::string(163, 'a')), "Raid", 60, ""},
      {"link with ?", "link", Json(kLink + "?x=1"), "Raid", 60, ""},
      {"link with a quote", "link", Json(kLink + "\""), "Raid", 60, ""},
      {"link with a blank", "link", Json(kLink + " x"), "Raid", 60, ""},
      {"link from another host", "link", Json("https://talentguide.example/forever/guides/mage"), "Raid", 60, ""},
      {"link over plain http", "link", Json("http://talentguide.gg/forever/guides/mage-fire"), "Raid", 60, ""},
      {"link not a text", "link", Json(3), "Raid", 60, ""},
      {"link missing", "link", std::nullopt, "Raid", 60, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json plan = valid_plan();
    if (c.value) {
      plan[c.member] = *c.value;
    } else {
      plan.erase(c.member);
    }
    auto p = only_plan(plan);
    // ASSERT, since the lines below read the plan; a refused plan would leave nothing to read.
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->level, c.level);
    EXPECT_EQ(p->link, c.link);
    // The code and the nodes must come through unchanged whatever happened to the member under
    // test.
    EXPECT_EQ(p->code, "AbC123");
    EXPECT_EQ(p->nodes, (std::vector<int64_t>{1, 2, 3}));
  }
}

// The cases fix the order of the steps: control characters are dropped and bars become slashes,
// then the text is cut to 40 characters, and blanks are trimmed last. Three blanks and 40 letters
// therefore give 37 letters, because the blanks take three of the 40 places before they are
// trimmed. Trimming first would give 40.
TEST(TalentPlansText, Cleaning) {
  // Each é takes two bytes in UTF-8, so this text is 80 bytes long and would be halved by a cut
  // that counted bytes.
  const std::string e40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "é";
    return s;
  }();
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "Ann", "Ann"},
      {"bar", "a|b||", "a/b//"},
      {"tab", "a\tb", "ab"},
      {"line breaks", "line\nbreak\r\n", "linebreak"},
      {"NUL", std::string("a\0b", 3), "ab"},
      {"DEL and C1 controls", "a\x7f" "b\u0085c\u009f\u0080d", "abcd"},
      {"U+00A0 is kept inside", "a\u00a0b", "a\u00a0b"},
      {"quotes, backslashes and long brackets stay", "A\"n\\n]]--[[", "A\"n\\n]]--[["},
      {"cut at 40", std::string(45, 'x'), std::string(40, 'x')},
      {"cut at 40 characters, not bytes", e40 + "é", e40},
      {"dropped controls do not count", "\x01\x02" + std::string(40, 'z') + "!", std::string(40, 'z')},
      {"leading blanks count toward the 40", "   " + std::string(40, 'y'), std::string(37, 'y')},
      {"blanks at both ends", "  Ann  ", "Ann"},
      {"Unicode white space at both ends", "\u3000Ann\u00a0", "Ann"},
      {"blanks left by a dropped control", "\x01 Ann \x02", "Ann"},
      {"invalid UTF-8", "A\xff", "A\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clean_talent_text(c.in), c.out);
  }
  // The field reader cleans what it finds as well. The fallback is for a member that is not a text
  // and for a value that is not an object.
  EXPECT_EQ(json_string_field_or(Json{{"n", " a|b "}}, "n", "F"), "a/b");
  EXPECT_EQ(json_string_field_or(Json{{"n", 1}}, "n", "F"), "F");
  EXPECT_EQ(json_string_field_or(Json::array(), "n", "F"), "F");
}

// Control characters are written as a backslash and exactly three digits. Lua reads up to three
// digits after a backslash, so a line break followed by 1 must be \0101; the shorter \101 would be
// read as the letter e. Bytes above 127 go through as they are, which keeps UTF-8 text readable in
// the file.
TEST(TalentPlansText, LuaQuote) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"Ann", R"("Ann")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\\\"", R"("\\\"")"},
      {"\t", R"("\009")"},
      {"\n1", R"("\0101")"},
      {std::string("\0", 1), R"("\000")"},
      {"\x1f\x7f", R"("\031\127")"},
      {"é]]|[[", R"("é]]|[[")"},
      {"\u0085", "\"\u0085\""},
  };
  // The cases have no description, so the expected text serves as the label of a failure.
  for (const auto& c : cases) EXPECT_EQ(lua_quote(c.in), c.out) << c.out;
}

// Compares the file byte for byte, since it is code the game loads. The two plans are chosen so
// that escapes, a raised level, an absent link and an empty node list appear in one text.
TEST(TalentPlansText, ExactFileText) {
  Json fire = valid_plan();
  fire["name"] = "Fire \"AoE\"";
  // There is no link member, so the file gets an empty link, and level 5 comes out as 10.
  const Json frost = {{"group", 2}, {"id", 12},   {"name", "Frost\\PvP"},
                     {"level", 5}, {"code", ""}, {"nodes", Json::array()}};
  // The key lower-cases ASCII capitals only.
  const Json reply = reply_with({character({fire, frost}, "Ännie", "MAGE"), character({}, "Bob", "WARRIOR")}, 42);
  // In the format string doubled braces stand for one brace. The two single pairs take the host
  // name and then the link, in the order of the last arguments. The key of the first character
  // keeps its Ä, since only A to Z are lowered, while Bob becomes bob.
  const std::string expected = fmt::format(
      "-- Your talent plans from {}, written by the Korvane app. Don't edit: the app rewrites\n"
      "-- it when you press \"Send plans to the game\" on the site. /reload to load a new copy.\n"
      "local _, KV = ...\n"
      "KV.plans = {{ rev = 42, at = 1800000123, chars = {{\n"
      "  [\"Ännie\"] = {{ name = \"Ännie\", class = \"MAGE\", plans = {{\n"
      "    {{ group = 1, id = 7, name = \"Fire \\\"AoE\\\"\", level = 60, code = \"AbC123\", link = \"{}\", "
      "nodes = {{ 1, 2, 3 }} }},\n"
      "    {{ group = 2, id = 12, name = \"Frost\\\\PvP\", level = 10, code = \"\", link = \"\", nodes = {{  }} }},\n"
      "  }} }},\n"
      "  [\"bob\"] = {{ name = \"Bob\", class = \"WARRIOR\", plans = {{\n"
      "  }} }},\n"
      "}} }}\n",
      kServiceHost, kLink);
  // The time is passed in rather than read from the clock, so the expected text can be a constant.
  EXPECT_EQ(talent_plans_lua_text(parsed(reply), 1800000123), expected);
}

// Each plan gives one line, with the group as the spec and the number of nodes as the points. Bo
// has no plan and so gets no line.
TEST(TalentPlansText, Summary) {
  Json frost = valid_plan();
  frost["group"] = 2;
  frost["name"] = "Frost";
  frost["nodes"] = Json::array();
  const TalentPlans p = parsed(reply_with({character({valid_plan(), frost}), character({}, "Bo", "ROGUE"),
                                           character({valid_plan()}, "Cy", "PRIEST")}));
  EXPECT_EQ(talent_plans_summary_text(p.characters),
            "Talent plans now in the game:\n\n"
            "Ann: Raid (spec 1, 3 points)\n"
            "Ann: Frost (spec 2, 0 points)\n"
            "Cy: Raid (spec 1, 3 points)");
  // A reply that has characters but no plans among them gets the same text as one without plans at
  // all would need: nothing to show.
  const TalentPlans none = parsed(reply_with({character({}, "Bo", "ROGUE")}));
  EXPECT_EQ(talent_plans_summary_text(none.characters),
            fmt::format("No builds are set to In game on {}, so VI-Divav shows no plan.", kServiceHost));
}

// --- Loading the written file with the Lua interpreter ---

constexpr const char* kLua = "/usr/bin/lua5.1";

// The "len:bytes" tokens the dump script writes.
std::vector<std::string> tokens_of(const std::string& out) {
  // The length in front of each token means its bytes need no escaping, so a name may hold colons,
  // line breaks or NUL. For example 3:Ann2:60 is read as Ann and then 60: the first token ends at
  // index 5, where the next length begins.
  std::vector<std::string> t;
  std::size_t i = 0;
  while (i < out.size()) {
    const auto colon = out.find(':', i);
    // Output without a further colon ends the list, so a truncated or foreign tail shows up as
    // missing tokens in the comparison.
    if (colon == std::string::npos) break;
    const std::size_t len = std::stoul(out.substr(i, colon - i));
    t.push_back(out.substr(colon + 1, len));
    i = colon + 1 + len;
  }
  return t;
}

// What the dump script should write for these plans.
std::vector<std::string> expected_tokens(const TalentPlans& plans, int64_t at) {
  // The list starts with three fixed tokens, the revision and the time being the last two. Each
  // character and each plan then gives its own count of what follows, so plans or nodes cannot
  // slip from one owner to another unnoticed.
  std::vector<std::string> t{"0", std::to_string(plans.rev), std::to_string(at)};
  std::vector<const TalentCharacter*> chars;
  for (const auto& c : plans.characters) chars.push_back(&c);
  // The file keys characters by lower-case name and a Lua table keeps no order, so the expected
  // side sorts by that same key.
  std::sort(chars.begin(), chars.end(),
            [](const TalentCharacter* a, const TalentCharacter* b) {
              return ascii_lower(a->name) < ascii_lower(b->name);
            });
  for (const TalentCharacter* c : chars) {
    t.insert(t.end(), {ascii_lower(c->name), c->name, c->class_name, std::to_string(c->plans.size())});
    for (const TalentPlan& p : c->plans) {
      t.insert(t.end(), {std::to_string(p.group), std::to_string(p.id), p.name, std::to_string(p.level), p.code, p.link,
                         std::to_string(p.nodes.size())});
      for (int64_t n : p.nodes) t.push_back(std::to_string(n));
    }
  }
  return t;
}

// Loads the file with lua5.1 and gives the tokens it printed.
std::vector<std::string> load_with_lua(const fs::path& file) {
  testing::Child lua(kLua, {std::string(KV_TEST_FIXTURES_DIR) + "/talent_plans_dump.lua", file.string()});
  EXPECT_TRUE(lua.started());
  // An exit code other than 0 fails the test and shows what Lua wrote to its error output. It also
  // catches names that run as code, as some below hold an os.exit with a code of its own.
  EXPECT_EQ(lua.wait_for(std::chrono::seconds(20)), 0) << lua.err();
  return tokens_of(lua.out());
}

TEST(TalentPlansLua, HostileNamesReadBackAsTheCleanedText) {
  // Without an interpreter there is nothing to load the file with, so the test is skipped instead
  // of failing.
  if (::access(kLua, X_OK) != 0) GTEST_SKIP() << "lua5.1 is not installed";
  TempDir d;
  // The names try to leave the quoted string in different ways: by a closing quote, a line break,
  // long brackets or a backslash at the very end, which unescaped would swallow the closing quote.
  const std::vector<std::string> raw_names = {
      "An\"na\\\" } os.exit(3) --",
      "Line\nBreak\r|Bar]]--[[x",
      "Ctl\x01\x1b[31m\x7f\u0085\u009fé",
      "]] .. os.exit(4) .. [[",
      "\\\\\\",
      "Zed\\",
  };
  Json chars = Json::array();
  for (std::size_t i = 0; i < raw_names.size(); ++i) {
    Json plan = valid_plan();
    // Plan names use the same list backwards, so each text is tried both as a character's name and
    // as a plan's name.
    plan["name"] = raw_names[raw_names.size() - 1 - i];
    chars.push_back(character({plan}, raw_names[i]));
  }
  const TalentPlans plans = parsed(reply_with(chars));
  ASSERT_EQ(plans.characters.size(), raw_names.size());
  for (std::size_t i = 0; i < raw_names.size(); ++i) {
    EXPECT_EQ(plans.characters[i].name, clean_talent_text(raw_names[i]));
    // The explicit length of 5 covers the two line breaks, the two control characters and the bar.
    // Checking them directly keeps this from resting on the cleaning function alone, which the
    // line above uses for its expected value.
    EXPECT_EQ(plans.characters[i].name.find_first_of(std::string("\n\r\x01\x7f|", 5)), std::string::npos);
  }
  const fs::path file = d / "Plans.lua";
  TempDir::write(file, talent_plans_lua_text(plans, 1800000000));
  // Lua must give back the cleaned text exactly, so quoting may neither lose nor add a byte.
  EXPECT_EQ(load_with_lua(file), expected_tokens(plans, 1800000000));
}

TEST(TalentPlansLua, EveryByteThroughLuaQuote) {
  if (::access(kLua, X_OK) != 0) GTEST_SKIP() << "lua5.1 is not installed";
  // Texts that a cleaned name never holds still come back whole: every ASCII byte, NUL included,
  // each followed by a digit so an escape cannot swallow it.
  TalentPlans plans;
  // The plans are filled in by hand instead of parsed, because parsing cleans names and would drop
  // the control characters meant to be tested.
  plans.rev = 1;
  // Four characters, C0, C32, C64 and C96, share the 128 bytes, 32 each. Every text is 64 bytes
  // long, as each byte is followed by its digit.
  for (int start = 0; start < 128; start += 32) {
    std::string text;
    // Adding the two characters as a list keeps NUL as an ordinary byte; a C string would end
    // there.
    for (int b = start; b < start + 32; ++b) text += {static_cast<char>(b), '7'};
    TalentCharacter c{fmt::format("C{}", start), "MAGE", {}};
    c.plans.push_back(TalentPlan{1, 1, text, 60, "", {}, ""});
    plans.characters.push_back(std::move(c));
  }
  TempDir d;
  const fs::path file = d / "Plans.lua";
  TempDir::write(file, talent_plans_lua_text(plans, 5));
  EXPECT_EQ(load_with_lua(file), expected_tokens(plans, 5));
}

// --- Writing into the installations ---

class TalentPlansWriteTest : public ::testing::Test, public testing::AppHomeTest {
 protected:
  // An installation under games/ with the stats addon's TOC when asked.
  WowClient client(const std::string& name, std::optional<Flavor> flavor, bool toc = true, bool ignored = false) {
    // The addon folder is made even without the TOC, so leaving the TOC out tests for that file
    // and not for a missing folder.
    WowClient c;
    c.root = dir.path() / "games";
    c.folder = c.root / name;
    c.name = name;
    c.flavor = flavor;
    c.ignored = ignored;
    fs::create_directories(addon(c));
    if (toc) TempDir::write(addon(c) / "VI-Divav.toc", "## Title: VI-Divav\n");
    return c;
  }
  // Counts lines, not occurrences: a line that holds the part twice counts once.
  std::size_t log_count(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& l : log_lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  static fs::path addon(const WowClient& c) { return addons_folder(c.folder) / "VI-Divav"; }
  static fs::path plans_file(const WowClient& c) { return addon(c) / "Plans.lua"; }
  // Nanoseconds, so that two writes within the same second can still be told apart.
  static int64_t mtime_ns(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }

  // Must stay declared before `text`, which is built from it; members are initialised in the order
  // of their declaration.
  const Json reply = reply_with({character({valid_plan()})}, 9);
  const std::string text = talent_plans_lua_text(parsed(reply), 1000);
};

TEST_F(TalentPlansWriteTest, OnlyForeverInstallationsWithTheAddonThatAreNotIgnored) {
  // Each installation after the first fails one condition, except the last in the list, which
  // shows that more than one can receive the file. The order matters, as the checks below go by
  // index.
  std::vector<WowClient> installs = {
      client("_forever_", Flavor::Forever),
      client("_classic_era_", Flavor::ClassicEra),
      client("_forever_ignored_", Flavor::Forever, true, true),
      client("_forever_no_addon_", Flavor::Forever, false),
      client("_forever_toc_folder_", Flavor::Forever, false),
      client("_other_", std::nullopt),
      client("_forever_second_", Flavor::Forever),
  };
  // A folder with the TOC's name does not count as an installed addon.
  fs::create_directories(addon(installs[4]) / "VI-Divav.toc");
  // A TOC reached through a link counts.
  WowClient linked = client("_forever_linked_", Flavor::Forever, false);
  fs::create_symlink(addon(installs[0]) / "VI-Divav.toc", addon(linked) / "VI-Divav.toc");
  installs.push_back(linked);

  auto out = write_talent_plans_lua(reply, 1000, installs);
  ASSERT_TRUE(out);
  // Places are listed in the order of the installations passed in, so the linked one, added last,
  // comes last.
  EXPECT_EQ(out->places, (std::vector<std::string>{"_forever_", "_forever_second_", "_forever_linked_"}));
  EXPECT_TRUE(out->errors.empty());
  EXPECT_EQ(out->rewritten, 3u);
  for (std::size_t i = 0; i < installs.size(); ++i) {
    // Indexes 0, 6 and 7 are the first, the second and the linked installation.
    const bool gets_it = i == 0 || i == 6 || i == 7;
    EXPECT_EQ(TempDir::read(plans_file(installs[i])), gets_it ? text : "") << installs[i].name;
    // The temporary file must be gone everywhere, after a finished write as well as where nothing
    // was written.
    EXPECT_FALSE(fs::exists(addon(installs[i]) / "Plans.lua.kv-tmp"));
  }
  EXPECT_EQ(log_count("INFO  talent plans rev 9 written to _forever_, _forever_second_, _forever_linked_"), 1u);

  // Nothing eligible: no places, no errors, no log line.
  out = write_talent_plans_lua(reply, 1000, {installs[1], installs[2], installs[3], installs[4], installs[5]});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->places.empty());
  EXPECT_TRUE(out->errors.empty());
  EXPECT_EQ(log_count("talent plans rev"), 1u);
}

TEST_F(TalentPlansWriteTest, AnIdenticalFileIsLeftUntouchedAndStillCounts) {
  const WowClient c = client("_forever_", Flavor::Forever);
  // The addon ships a Plans.lua without plans: it is replaced.
  TempDir::write(plans_file(c), "local _, KV = ...\nKV.plans = nil\n");
  auto out = write_talent_plans_lua(reply, 1000, {c});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->rewritten, 1u);
  ASSERT_EQ(TempDir::read(plans_file(c)), text);

  // An old time is set so that any rewrite, however quick, would move it and be seen below.
  EngineFixture::set_mtime(plans_file(c), 1'000'000'000);
  const int64_t before = mtime_ns(plans_file(c));
  out = write_talent_plans_lua(reply, 1000, {c});
  ASSERT_TRUE(out);
  // `places` lists where the plans are now, `rewritten` counts the files changed to get there. An
  // equal file is in the first and not in the second.
  EXPECT_EQ(out->places, std::vector<std::string>{"_forever_"});
  EXPECT_EQ(out->rewritten, 0u);
  EXPECT_EQ(mtime_ns(plans_file(c)), before);
  EXPECT_EQ(log_count("written to"), 1u) << "nothing rewritten, nothing logged";

  // A longer file that begins with the same text is not equal.
  TempDir::write(plans_file(c), text + "-- more\n");
  out = write_talent_plans_lua(reply, 1000, {c});
  EXPECT_EQ(out->rewritten, 1u);
  EXPECT_EQ(TempDir::read(plans_file(c)), text);

  // A new fetch time changes line 4, so the file is written again.
  out = write_talent_plans_lua(reply, 2000, {c});
  // The time is part of the file's text, so the same plans at revision 9 with another time no
  // longer match what is on disk.
  EXPECT_EQ(out->rewritten, 1u);
  EXPECT_NE(TempDir::read(plans_file(c)).find("KV.plans = { rev = 9, at = 2000, chars = {\n"), std::string::npos);
}

// Without stored plans, or with a reply that has no revision, the result has no value at all. That
// differs from the empty lists given when no installation is eligible.
TEST_F(TalentPlansWriteTest, NothingWithoutStoredPlansThatParse) {
  const WowClient c = client("_forever_", Flavor::Forever);
  EXPECT_FALSE(write_talent_plans_lua(std::nullopt, 1000, {c}));
  EXPECT_FALSE(write_talent_plans_lua(Json{{"characters", Json::array()}}, 1000, {c}));
  EXPECT_FALSE(fs::exists(plans_file(c)));
}

// A failed write of the temporary file removes it, as a failed rename does; the old Plans.lua
// stays as it was, the error names the installation and the path, and later ones still get
// their file.
TEST_F(TalentPlansWriteTest, AFailedWriteOrRenameLeavesNoTemporaryFile) {
  struct Case {
    const char* what;
    bool inject;
    int errno_value;
  } cases[] = {
      {"write fails part-way", true, ENOSPC},
      {"rename onto a folder fails", false, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The error number is part of the folder names, so the two cases do not meet each other's
    // files in the shared test folder.
    const WowClient a = client(fmt::format("_forever_{}_", c.errno_value), Flavor::Forever);
    const WowClient b = client(fmt::format("_forever_{}_b_", c.errno_value), Flavor::Forever);
    if (c.inject) {
      TempDir::write(plans_file(a), "old plans\n");
      testing::TempDir::write(plans_file(b), text);  // already equal: needs no write
      inject_write_fault(WriteFault{20, c.errno_value});
    } else {
      // A folder already stands where Plans.lua should go, and a file cannot be renamed onto a
      // folder, so the write itself succeeds and the last step fails.
      fs::create_directories(plans_file(a) / "inside");
    }
    auto out = write_talent_plans_lua(reply, 1000, {a, b});
    // Cleared before the first ASSERT, so that a failed check cannot leave the fault on for later
    // writes.
    inject_write_fault(std::nullopt);
    ASSERT_TRUE(out);
    const std::string error =
        fmt::format("{} ({}): {}", a.name, path_to_string_lossy(plans_file(a)), errno_text(c.errno_value));
    // The same text is looked for in the log further down, so the returned error and the warning
    // must agree to the letter.
    EXPECT_EQ(out->errors, std::vector<std::string>{error});
    EXPECT_EQ(out->places, std::vector<std::string>{b.name});
    EXPECT_FALSE(fs::exists(addon(a) / "Plans.lua.kv-tmp"));
    // Only this case had an old file; in the other a folder holds its place.
    if (c.inject) {
      EXPECT_EQ(TempDir::read(plans_file(a)), "old plans\n");
    }
    EXPECT_EQ(TempDir::read(plans_file(b)), text);
    EXPECT_EQ(log_count("WARN  talent plans: cannot write " + error), 1u);
  }
}

// --- The engine: fetch, write, confirm ---

class TalentPlansEngine : public ::testing::Test, public EngineFixture {
 protected:
  void add_addon(const fs::path& client) const {
    TempDir::write(addons_folder(client) / "VI-Divav/VI-Divav.toc", "## Title: VI-Divav\n");
  }
  fs::path plans_in(const fs::path& client) const { return addons_folder(client) / "VI-Divav/Plans.lua"; }
  fs::path games() const { return dir.path() / "games"; }
  // The serial number gives each upload a digest and a payload of its own, so none repeats an
  // earlier one; 1 becomes 31 zeros and a 1. An ASSERT that fails in here ends this helper only,
  // and the test itself runs on.
  void enqueue(const std::string& subject) {
    const std::string digest = fmt::format("{:032x}", ++serial_);
    const Json payload{{"n", serial_}};
    auto queued = outbox_enqueue(ctx->outbox, ctx->state.sent, "character", subject, digest,
                                 build_upload_envelope("character", subject, digest, {}, std::nullopt, payload));
    ASSERT_TRUE(queued && *queued);
  }
  int serial_ = 0;

  const Json reply = reply_with({character({valid_plan()})}, 4);
};

// An upload reply naming a newer revision: the next pass fetches the plans, writes Plans.lua
// into the one eligible installation and confirms exactly {"rev":4}.
TEST_F(TalentPlansEngine, AnUploadReplyWithANewerRevisionPutsThePlansIntoTheGame) {
  // One eligible installation and three that each miss a condition: another flavor, no TOC, and
  // set to be ignored in the settings.
  add_addon(client_folder());
  add_addon(games() / "_classic_era_");
  fs::create_directories(games() / "_forever_no_addon_/Interface/AddOns/VI-Divav");
  add_addon(games() / "_forever_ignored_");
  Settings s = settings();
  s.client_overrides[(games() / "_forever_ignored_").string()] = "ignore";
  store_upload_key();
  service.set_talent_plans(reply);
  // The revision announced in upload replies is set apart from the plans the service hands out, so
  // a test can let the two differ.
  service.set_upload_talents_rev(4);
  start(s);
  enqueue("Ann-Realm");
  work_pass(*ctx);

  EXPECT_EQ(service.count("GET", "/api/upload/talents"), 1u);
  // The time in the file is the clock at the fetch, the same value the state keeps as the fetch
  // time below.
  EXPECT_EQ(TempDir::read(plans_in(client_folder())), talent_plans_lua_text(parsed(reply), clock));
  for (const char* other : {"_classic_era_", "_forever_no_addon_", "_forever_ignored_"})
    EXPECT_FALSE(fs::exists(plans_in(games() / other))) << other;
  const auto confirms = service.requests_to("/api/upload/talents/applied");
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].method, "POST");
  EXPECT_EQ(confirms[0].body, R"({"rev":4})");
  EXPECT_EQ(confirms[0].header("Content-Type"), "application/json");
  EXPECT_EQ(confirms[0].header("Authorization"), fmt::format("Bearer {}", testing::kTestUploadKey));
  EXPECT_EQ(ctx->state.talents_rev_seen, 4);
  EXPECT_EQ(ctx->state.talents_fetched_at, clock);
  EXPECT_EQ(ctx->state.talent_plans, reply);
  EXPECT_TRUE(ctx->state_dirty);
  // Two lines are logged for one update: the first names the installations, the second what caused
  // the fetch.
  EXPECT_EQ(log_count("INFO  talent plans rev 4 written to _forever_"), 1u);
  EXPECT_EQ(log_count("INFO  talent plans rev 4 written (upload reply)"), 1u);

  // The same revision again asks nothing, however long after.
  clock += 1000;
  enqueue("Bob-Realm");
  work_pass(*ctx);
  // The second upload did go out and its reply named revision 4 again, but that revision was
  // already seen, so the number of fetches stays at 1.
  EXPECT_EQ(service.count("POST", "/api/upload"), 2u);
  EXPECT_EQ(service.count("GET", "/api/upload/talents"), 1u);

  // The state survives a restart, and the stored plans can be written again.
  ctx->save_state(true);
  // With the file gone, its content below can only come from the plans kept in the saved state.
  fs::remove(plans_in(client_folder()));
  start(s);
  // The writer is called directly, without a work pass, so the list of installations is filled
  // here first.
  ctx->installs = discover_wow_clients(s);
  auto again = write_talent_plans_lua(*ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->places, std::vector<std::string>{"_forever_"});
  // The clock has moved on by 1000 since the fetch, and the file must carry the stored fetch time,
  // not the present one.
  EXPECT_EQ(TempDir::read(plans_in(client_folder())), talent_plans_lua_text(parsed(reply), clock - 1000));
}

// A failed fetch after an upload reply waits 301 s before the next try.
TEST_F(TalentPlansEngine, AFailedFetchFromTheDrainWaitsBeforeTryingAgain) {
  add_addon(client_folder());
  store_upload_key();
  service.set_upload_talents_rev(2);
  service.script_once("GET", "/api/upload/talents", Reply::error(503, "down", "maintenance"));
  start();
  enqueue("A-R");
  drain_upload_queue(*ctx, clock);
  // A failed fetch also sets the fetch time, and the wait is counted from it.
  EXPECT_EQ(ctx->state.talents_fetched_at, clock);
  EXPECT_EQ(log_count(fmt::format("INFO  talent plans: Couldn't fetch your talent plans from {} (busy 503, retry in "
                                  "300s: maintenance). Try again in a minute.",
                                  kServiceHost)),
            1u);
  const int64_t failed_at = clock;
  // At 300 s the wait is not over and nothing is asked; at 301 s it is. Together with the failed
  // try that makes two fetches.
  for (int64_t later : {300, 301}) {
    clock = failed_at + later;
    // Each round needs a new upload, because it is the reply to it that brings the revision and
    // starts a fetch.
    enqueue(fmt::format("B{}-R", later));
    drain_upload_queue(*ctx, clock);
  }
  EXPECT_EQ(service.count("GET", "/api/upload/talents"), 2u);
  EXPECT_EQ(ctx->state.talents_rev_seen, 0) << "the revision of the plans themselves";
  // The log names the announced revision, 2, while the state above takes the one inside the
  // fetched plans, 0.
  EXPECT_EQ(log_count("INFO  talent plans rev 2 written (upload reply)"), 1u);
}

// Each case must leave the state as it was: no plans stored, no fetch time set, nothing marked for
// saving, no confirmation sent and no file written.
TEST_F(TalentPlansEngine, FailuresAndTheirTexts) {
  const std::string host(kServiceHost);
  struct Case {
    const char* what;
    bool key;
    std::optional<Reply> fetch;
    std::string text;
  } cases[] = {
      {"not paired", false, std::nullopt,
       "This PC isn't paired yet. Pair it from " + host + "/me/app first, then press Send plans to the game again."},
      {"401", true, Reply::error(401, "revoked", ""),
       "The site didn't accept this PC's upload key. Pair again from " + host + "/me/app."},
      {"503", true, Reply::error(503, "", "later", 30),
       "Couldn't fetch your talent plans from " + host + " (busy 503, retry in 30s: later). Try again in a minute."},
      {"404", true, Reply::empty(404),
       "Couldn't fetch your talent plans from " + host + " (refused 404 http_404: ). Try again in a minute."},
      {"201 is not 200", true, Reply::json(201, reply),
       "Couldn't fetch your talent plans from " + host + " (refused 201 http_201: ). Try again in a minute."},
      {"no reply", true, Reply::dropped(),
       "Couldn't fetch your talent plans from " + host + " (can't reach " + host + " ("},
      {"200 with null", true, Reply::text(200, "null", "application/json"), "the plans have no revision"},
      {"200 not JSON", true, Reply::text(200, "{rev: 3}", "application/json"), "the plans have no revision"},
      {"negative revision", true, Reply::json(200, Json{{"rev", -2}}), "the plans have no revision"},
  };
  add_addon(client_folder());
  store_upload_key();
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set on the context directly, so the cases can switch between paired and not paired without a
    // restart.
    ctx->upload_key = c.key ? std::optional<std::string>(testing::kTestUploadKey) : std::nullopt;
    if (c.fetch) service.script_once("GET", "/api/upload/talents", *c.fetch);
    // Cleared for each case, so the check at the end of the loop speaks of this call alone.
    ctx->state_dirty = false;
    auto result = send_talent_plans_to_game(*ctx);
    ASSERT_FALSE(result);
    // When the connection drops, the text goes on with details that the table does not fix, so
    // that case is compared by its beginning; the others are compared in full just below.
    EXPECT_TRUE(result.error().starts_with(c.text)) << result.error();
    if (std::string_view(c.what) != "no reply") {
      EXPECT_EQ(result.error(), c.text);
    }
    EXPECT_FALSE(ctx->state.talent_plans);
    // Unlike a failed fetch after an upload reply, a failed request by the user sets no fetch
    // time.
    EXPECT_EQ(ctx->state.talents_fetched_at, 0);
    EXPECT_FALSE(ctx->state_dirty);
  }
  // Nine cases give eight requests, since without an upload key the call fails before asking the
  // service.
  EXPECT_EQ(service.count("GET", "/api/upload/talents"), 8u);
  EXPECT_EQ(service.count("POST", "/api/upload/talents/applied"), 0u);
  EXPECT_FALSE(fs::exists(plans_in(client_folder())));
}

TEST_F(TalentPlansEngine, NowhereToWriteKeepsThePlansButConfirmsNothing) {
  store_upload_key();
  service.set_talent_plans(reply);
  start();
  // The game's folder exists but the addon does not, so the installation is found and still cannot
  // take the plans.
  fs::create_directories(client_folder() / "WTF");
  auto result = send_talent_plans_to_game(*ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "VI-Divav isn't installed in a WoW: Forever folder on this PC yet, so there is nowhere to put the plans. "
            "The app installs it when it finds the game; the plans go in then.");
  EXPECT_EQ(ctx->installs.size(), 1u) << "an empty list is discovered first";
  EXPECT_EQ(ctx->state.talent_plans, reply);
  EXPECT_EQ(ctx->state.talents_fetched_at, clock);
  // The plans and their fetch time are kept, but the revision is not taken as seen while no
  // installation holds the file.
  EXPECT_EQ(ctx->state.talents_rev_seen, 0);
  EXPECT_EQ(service.count("POST", "/api/upload/talents/applied"), 0u);

  // The only installation cannot take the file.
  add_addon(client_folder());
  // Puts a folder that is not empty in the place of Plans.lua, so the final rename fails and the
  // only eligible installation drops out.
  fs::create_directories(plans_in(client_folder()) / "inside");
  result = send_talent_plans_to_game(*ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("Couldn't write the plans into the game: _forever_ ({}): {}",
                                        path_to_string_lossy(plans_in(client_folder())), errno_text(EISDIR)));
  EXPECT_EQ(ctx->state.talents_rev_seen, 0);
  EXPECT_EQ(service.count("POST", "/api/upload/talents/applied"), 0u);
}

TEST_F(TalentPlansEngine, SuccessTextAndAConfirmationThatFailsIsOnlyLogged) {
  add_addon(client_folder());
  store_upload_key();
  service.set_talent_plans(reply);
  // The confirmation is refused once, after the file is already in place; the user still gets the
  // success text and the failure goes to the log.
  service.script_once("POST", "/api/upload/talents/applied", Reply::error(500, "", "oops"));
  start();
  auto result = send_talent_plans_to_game(*ctx);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result,
            "Talent plans now in the game:\n\nAnn: Raid (spec 1, 3 points)\n\n"
            "In game: type /reload (or log in), then open your talents.");
  // The revision counts as seen although the service did not take the confirmation.
  EXPECT_EQ(ctx->state.talents_rev_seen, 4);
  EXPECT_EQ(log_count("WARN  could not confirm talent plans rev 4: busy 500, retry in 300s: oops"), 1u);

  // Unchanged plans fetched again: the file is already equal, yet it counts and is confirmed.
  clock += 10;
  // Setting the time ahead and writing once by hand makes the file equal to what the next call
  // will produce, so that call has nothing to rewrite.
  ctx->state.talents_fetched_at = clock;  // same `at` as the coming fetch
  (void)write_talent_plans_lua(*ctx);
  result = send_talent_plans_to_game(*ctx);
  ASSERT_TRUE(result);
  // One refused confirmation from the first call and one from the second, which confirms although
  // it wrote nothing.
  EXPECT_EQ(service.count("POST", "/api/upload/talents/applied"), 2u);
  // The two lines come from the first call and from the write by hand; the last call adds none.
  EXPECT_EQ(log_count("talent plans rev 4 written to"), 2u) << "written first, then again with the new time only";
}

}  // namespace
}  // namespace kv
