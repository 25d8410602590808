// Guild bank and meter session documents: their fields, the pull key, the split of a large
// session into parts, and values no addon writes, which must give nulls or clamped numbers.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "addon_data/digest.hpp"
#include "addon_data/guild_bank.hpp"
#include "addon_data/sessions.hpp"
#include "addon_data/stats.hpp"
#include "core/json.hpp"

namespace kv {
namespace {

// The two ends of the signed 64-bit range. The expected values use them wherever a number too
// large or too small must come out clamped.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// JSON text has no way to spell this value, so the tests assign it into a table after parsing.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The expected side of EXPECT_JSON goes through a parse and this same dump, so line breaks and
// spaces in an expected text make no difference, while a number's type does.
std::string dumped(const Json& v) { return dump_compact(v); }
// Compared by compact text, which keeps 12 and 12.0 apart.
#define EXPECT_JSON(actual, expected_text) EXPECT_EQ(dumped(actual), dumped(Json::parse(expected_text)))

// Keeps the documents' order, so comparing the result with a list checks which documents came out,
// how many and in what order, all at once.
std::vector<std::string> subjects(const std::vector<DocumentItem>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.subject);
  return out;
}

// ---- guild bank -------------------------------------------------------------------------------

TEST(GuildBankDocuments, OnePerGuildInKeyOrder) {
  // A missing, non-table or empty guildBank gives no documents, and neither does a list, whose
  // entries have positions instead of guild names. A database that is no table at all must not
  // throw either.
  for (const char* db : {R"({})", R"({"guildBank": 5})", R"({"guildBank": {}})", R"({"guildBank": [{}]})", "7"})
    EXPECT_TRUE(build_guild_bank_documents(Json::parse(db)).empty()) << db;

  // Guild a has an empty table and c has a text instead of one, yet both still get a document
  // whose fields are null or empty. The roster side varies too: `true` for a, none for b, and for
  // c a table with an empty `by` and a text where the members belong.
  const auto docs = build_guild_bank_documents(Json::parse(R"({
      "guildBank": {"b": {"updatedBy": "Kay-R"}, "a": {}, "c": "odd"},
      "guildRoster": {"a": true, "c": {"at": 60, "by": "", "members": "x"}}})"));
  // The input names b first, so this order shows the sorting. The indices used below rely on it.
  ASSERT_EQ(subjects(docs), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(docs[0].kind, "guildbank");
  EXPECT_TRUE(docs[0].characters.empty());
  EXPECT_EQ(docs[1].characters, std::vector<std::string>{"Kay-R"});
  EXPECT_JSON(docs[0].payload,
              R"({"guild":null,"guild_key":"a","log":[],"money":null,"money_log":[],"num_tabs":null,"realm":null,
                  "roster":{"at":null,"by":null,"members":[]},"server_updated_at":null,"tabs":[],
                  "updated_at":null,"updated_by":null})");
  // A guild with no roster entry has a null roster, while `true` gives a roster object with nulls
  // and no members, as in docs[0]. The two must stay distinguishable.
  EXPECT_TRUE(docs[1].payload["roster"].is_null());
  EXPECT_JSON(docs[2].payload["roster"], R"({"at":"1970-01-01T00:01:00Z","by":null,"members":[]})");
  // The plain label: no site revision for this kind.
  EXPECT_EQ(docs[0].digest, document_digest("guildbank", docs[0].payload));
  // Guild a alone gives the same document as it did beside b and c, so a guild's document does not
  // depend on its neighbours in the table.
  EXPECT_EQ(build_guild_bank_documents(Json::parse(R"({"guildBank": {"a": {}}, "guildRoster": {"a": true}})")),
            std::vector<DocumentItem>{docs[0]});
}

TEST(GuildBankDocuments, TabsAndLogs) {
  // Tab "2" comes before tab "1" and tab "x" has no number. Item records read slot:count:item,
  // mixed with a number and a text that is no record. The log entries range from a full one to a
  // bare number.
  const Json db = Json::parse(R"({"guildBank": {"G": {
      "updatedAt": 1700000000, "serverUpdatedAt": 1700000000, "guild": "", "updatedBy": "",
      "tabs": {"2": {"name": "Mats", "icon": "inv_bag", "at": 0, "by": "Kay", "items": ["1:2:3", 7, "bad", "4:1:"]},
               "1": 5, "x": {}},
      "log": [{"tab": 1.9, "kind": "deposit", "who": "Kay", "count": 3, "ago": {"d": 1, "h": 2}, "istr": "19019:2564:0"},
              {"n": 4, "istr": ""}, {"istr": 19019, "ago": "yesterday"}, 6],
      "moneyLog": {"1": {"kind": "repair", "who": "Kay", "amount": 12.5, "ago": {"y": 1}}}}}})");
  const auto docs = build_guild_bank_documents(db);
  ASSERT_EQ(docs.size(), 1u);
  const Json& p = docs[0].payload;
  EXPECT_TRUE(docs[0].characters.empty());
  EXPECT_EQ(p["updated_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(p["server_updated_at"], 1700000000);  // a number, not a time text
  EXPECT_TRUE(p["guild"].is_null());
  // Tabs come out by number: 1 is kept with nulls although its value is just 5, and "x" is
  // dropped. "1:2:3" becomes slot 1, count 2, item "3"; "4:1:" keeps its slot with an empty item
  // and id 0; 7 and "bad" vanish. An `at` of 0 is a real time, the epoch, and not a missing one.
  EXPECT_JSON(p["tabs"], R"([{"at":null,"by":null,"icon":null,"items":[],"name":null,"tab":1},
      {"at":"1970-01-01T00:00:00Z","by":"Kay","icon":"inv_bag",
       "items":[{"count":2,"item":"3","item_id":3,"slot":1},{"count":1,"item":"","item_id":0,"slot":4}],
       "name":"Mats","tab":2}])");
  // One day and 2 hours make 26 hours, and 1700000000 - 26 * 3600 gives the approximate time. The
  // count is read from `n`, so the first entry's `count` of 3 is ignored. An `ago` that is a text
  // counts as age 0 and so lands on the snapshot time, while a missing one gives nulls. The item
  // fields appear just when `istr` is a non-empty text.
  EXPECT_JSON(p["log"], R"([
      {"age_hours":26,"approx_at":"2023-11-13T20:13:20Z","count":null,"item":"19019:2564:0","item_id":19019,
       "kind":"deposit","tab":1,"tab1":null,"tab2":null,"who":"Kay"},
      {"age_hours":null,"approx_at":null,"count":4,"kind":null,"tab":null,"tab1":null,"tab2":null,"who":null},
      {"age_hours":0,"approx_at":"2023-11-14T22:13:20Z","count":null,"kind":null,"tab":null,"tab1":null,"tab2":null,"who":null},
      {"age_hours":null,"approx_at":null,"count":null,"kind":null,"tab":null,"tab1":null,"tab2":null,"who":null}])");
  // A year counts as 365 days, 8760 hours, which leads back to the same day in 2022. The amount
  // 12.5 loses its fraction.
  EXPECT_JSON(p["money_log"], R"([{"age_hours":8760,"amount":12,"approx_at":"2022-11-14T22:13:20Z","kind":"repair","who":"Kay"}])");

  // Without the snapshot time the age stays and the approximate time goes.
  const auto undated = build_guild_bank_documents(Json::parse(R"({"guildBank": {"G": {"log": [{"ago": {"d": 1, "h": 2}}]}}})"));
  // The age needs nothing but the entry itself; the approximate time needs updatedAt to subtract
  // from.
  EXPECT_EQ(undated[0].payload["log"][0]["age_hours"], 26);
  EXPECT_TRUE(undated[0].payload["log"][0]["approx_at"].is_null());
}

// The sum takes a year as 365 days and a month as 30, so one of each unit gives 8760 + 720 + 24 +
// 1 = 9505. Parts that are not numbers count as 0 and fractions are cut off: 1.9 hours and "2"
// days give 1. No value or null gives no age, but any other non-table gives 0.
TEST(GuildBankDocuments, AgeHours) {
  const struct {
    const char* ago;  // nullptr: no value at all
    std::optional<std::int64_t> hours;
  } cases[] = {
      {nullptr, std::nullopt},
      {"null", std::nullopt},
      {R"({"y": 1})", 8760},
      {R"({"mo": 2, "h": 5})", 1445},
      {R"({"y": 1, "mo": 1, "d": 1, "h": 1})", 9505},
      {R"({"d": -1})", -24},
      {R"({"h": 1.9, "d": "2"})", 1},
      {R"({})", 0},
      {R"("3 days")", 0},
      {"5", 0},
      {"[1, 2]", 0},
      // Beyond the range the sum holds at its ends.
      {R"({"y": 1e308})", kMax},
      {R"({"y": -1e308})", kMin},
      {R"({"y": 9223372036854775807, "h": 5})", kMax},
      {R"({"h": 9223372036854775807, "d": 1})", kMax},
      {R"({"h": -9223372036854775808, "d": -1})", kMin},
      {R"({"mo": 18446744073709551615})", kMax},
  };
  // A null pointer stands for a key that is absent, which is a different input from a pointer to a
  // JSON null. Both must give no age.
  for (const auto& c : cases) {
    const Json value = c.ago ? Json::parse(c.ago) : Json();
    EXPECT_EQ(ago_hours(c.ago ? &value : nullptr), c.hours) << (c.ago ? c.ago : "(none)");
  }
  // Not a number counts as 0 rather than making the whole age null.
  Json nan_ago = Json::object();
  nan_ago["d"] = kNaN;
  EXPECT_EQ(ago_hours(&nan_ago), 0);
}

// A record is name|rank index|rank|level|class. The first two fields are taken from the front and
// the last two from the back, so whatever lies between is the rank, even with a | in it:
// "Someone|2|Alt|Bank|70|MAGE" has the rank "Alt|Bank".
TEST(GuildBankDocuments, RosterMemberRecords) {
  const Json list = Json::parse(R"([
      "Someone|2|Officer|70|MAGE", "Someone|2|Alt|Bank|70|MAGE", "Someone|x|Officer||MAGE",
      "Someone|2|Officer|70", 5, {"name": "x"}, "a|b|c|d", "a|1|r|60|", "a|+1|r|060|c",
      "|| |-9223372036854775808|", "b|9223372036854775808| 1|1 |c", "||||"])");
  const LuaEntries entries = lua_list_entries(&list);
  // The cursor keeps the position between calls, so the loop below takes one member per call until
  // none is left. An entry that is no valid record is passed over inside the call and does not end
  // the loop.
  LuaCursor cursor{entries};
  Json members = Json::array();
  while (auto m = split_pipe_record(cursor)) members.push_back(std::move(*m));
  // Twelve entries give eight members: the two records with four fields, the number and the table
  // are skipped. Empty fields are allowed. Numbers must be whole and in range, so "+1" and "060"
  // pass, while "x", "1 " and 9223372036854775808 become null. Here a number out of range is not
  // clamped.
  EXPECT_JSON(members, R"([
      {"class":"MAGE","level":70,"name":"Someone","rank":"Officer","rank_index":2},
      {"class":"MAGE","level":70,"name":"Someone","rank":"Alt|Bank","rank_index":2},
      {"class":"MAGE","level":null,"name":"Someone","rank":"Officer","rank_index":null},
      {"class":"","level":60,"name":"a","rank":"r","rank_index":1},
      {"class":"c","level":60,"name":"a","rank":"r","rank_index":1},
      {"class":"","level":-9223372036854775808,"name":"","rank":" ","rank_index":null},
      {"class":"c","level":null,"name":"b","rank":" 1","rank_index":null},
      {"class":"","level":null,"name":"","rank":"","rank_index":null}])");
}

// Numbers no addon writes: they give clamped integers or nulls, and time arithmetic on them
// never overflows (the sanitizer build would stop on a signed overflow).
TEST(GuildBankDocuments, AbsurdValues) {
  // Each guild pushes one kind of extreme: values past both ends of the range, ages whose
  // subtraction would overflow, a time at the very end of the range, and fractions that must be
  // cut toward zero.
  Json db = Json::parse(R"({"guildBank": {
      "huge": {"updatedAt": 1e308, "money": 1e308, "numTabs": 18446744073709551615, "serverUpdatedAt": -1e308,
               "log": [{"ago": {"y": -1e308}}, {"ago": {"h": 1}}], "moneyLog": [{"amount": "5", "ago": {"y": 1e308}}]},
      "low": {"updatedAt": -9223372036854775808, "money": -1e308,
              "log": [{"ago": {"h": 9223372036854775807}}, {"ago": {"h": -9223372036854775807}}, {"ago": {"y": 1e308}}]},
      "max": {"updatedAt": 9223372036854775807, "log": [{"ago": {"h": -1}}, {"ago": {"y": -1e308}}]},
      "frac": {"updatedAt": 86400.9, "money": -0.5, "log": [{"ago": {"h": 0.99}}]},
      "nan": {}}})");
  // Set after parsing, as the JSON text above cannot hold it; the text only reserves the key
  // "nan".
  db["guildBank"]["nan"]["updatedAt"] = kNaN;
  db["guildBank"]["nan"]["money"] = kNaN;
  db["guildBank"]["nan"]["log"] = Json::array({Json{{"ago", Json{{"h", kNaN}}}}});
  std::vector<DocumentItem> docs;
  ASSERT_NO_THROW(docs = build_guild_bank_documents(db));
  // The positions checked here are the document numbers used below: 0 frac, 1 huge, 2 low, 3 max,
  // 4 nan.
  ASSERT_EQ(subjects(docs), (std::vector<std::string>{"frac", "huge", "low", "max", "nan"}));
  const auto log_at = [&](std::size_t doc, std::size_t line) { return docs[doc].payload["log"][line]; };

  // Compared by text, so -0.5 must come out as the integer 0 and not as 0.0 or -0.0.
  EXPECT_JSON(docs[0].payload["money"], "0");
  EXPECT_EQ(docs[0].payload["updated_at"], "1970-01-02T00:00:00Z");
  EXPECT_JSON(log_at(0, 0), R"({"age_hours":0,"approx_at":"1970-01-02T00:00:00Z","count":null,"kind":null,"tab":null,"tab1":null,"tab2":null,"who":null})");

  // Plain numbers are clamped, but a time text is null when the moment lies outside what can be
  // written as a date. So serverUpdatedAt, kept as a number, becomes kMin while updated_at is
  // null.
  const Json& huge = docs[1].payload;
  EXPECT_EQ(huge["money"], kMax);
  EXPECT_EQ(huge["num_tabs"], kMax);
  EXPECT_EQ(huge["server_updated_at"], kMin);
  EXPECT_TRUE(huge["updated_at"].is_null());
  // The age is still reported, clamped to the end of the range, although no time can be worked out
  // from it.
  EXPECT_EQ(log_at(1, 0)["age_hours"], kMin);
  EXPECT_TRUE(log_at(1, 0)["approx_at"].is_null());
  EXPECT_TRUE(log_at(1, 1)["approx_at"].is_null());
  EXPECT_TRUE(huge["money_log"][0]["amount"].is_null());
  EXPECT_TRUE(huge["money_log"][0]["approx_at"].is_null());

  const Json& low = docs[2].payload;
  EXPECT_EQ(low["money"], kMin);
  // In "low" the snapshot time is already the smallest integer, so subtracting a positive age
  // would overflow. In "max" it is the largest, and subtracting an age of -1 hour would too. Each
  // must give null instead.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(log_at(2, i)["approx_at"].is_null()) << i;
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(log_at(3, i)["approx_at"].is_null()) << i;

  // Not a number is read as 0 here, so the time becomes the epoch and is not null.
  EXPECT_EQ(docs[4].payload["money"], 0);
  EXPECT_EQ(docs[4].payload["updated_at"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(log_at(4, 0)["age_hours"], 0);
}

// ---- sessions ---------------------------------------------------------------------------------

TEST(PullKey, FloorsTheStartMinute) {
  // The last part of the key is the start divided by 60 and rounded down, not toward zero: 599
  // gives 9, -1 gives -1 and -61 gives -2. Plain integer division would put -1 and 0 into the same
  // minute. A missing difficulty is written as 0.
  const struct {
    std::int64_t encounter;
    std::optional<std::int64_t> difficulty;
    std::int64_t start;
    const char* key;
  } cases[] = {
      {7, 16, 600, "p:7:16:10"},
      {7, std::nullopt, 600, "p:7:0:10"},
      {7, 16, 599, "p:7:16:9"},
      {7, 16, 59, "p:7:16:0"},
      {7, 16, 60, "p:7:16:1"},
      {7, 16, 0, "p:7:16:0"},
      {7, 16, -1, "p:7:16:-1"},
      {7, 16, -60, "p:7:16:-1"},
      {7, 16, -61, "p:7:16:-2"},
      {-3, -1, 1718030419, "p:-3:-1:28633840"},
      {kMax, kMin, kMax, "p:9223372036854775807:-9223372036854775808:153722867280912930"},
      {0, 0, kMin, "p:0:0:-153722867280912931"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_pull_key(c.encounter, c.difficulty, c.start), c.key) << c.start;
}

std::vector<DocumentItem> sessions_of(const char* db) { return build_session_documents(Json::parse(db)); }

TEST(SessionDocuments, SessionsWithoutAnIdAreSkipped) {
  // The id must be a non-empty text: an empty one and the number 5 both drop the session, as does
  // an entry that is no table.
  for (const char* db : {R"({})", R"({"sessions": 5})", R"({"sessions": [{}, {"id": ""}, {"id": 5}, "x"]})", "[]"})
    EXPECT_TRUE(sessions_of(db).empty()) << db;

  // Session "1" comes before "2" whatever the order in the text. A recorder that is empty or
  // absent gives an empty character list, not a list with an empty name.
  const auto docs = sessions_of(R"({"sessions": {"2": {"id": "b", "char": ""}, "1": {"id": "a"}}})");
  ASSERT_EQ(subjects(docs), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(docs[0].kind, "session");
  EXPECT_TRUE(docs[0].characters.empty());
  EXPECT_TRUE(docs[1].characters.empty());
  // The payload has no `loot` key at all when there is no loot, while the other fields are present
  // with null or an empty list. Without endedAt the session counts as open.
  EXPECT_JSON(docs[0].payload, R"({"ended_at":null,"guild":null,
      "instance":{"difficulty_id":null,"difficulty_name":null,"instance_id":null,"max_players":null,"name":null,"type":null},
      "members":[],"open":true,"pulls":[],"realm":null,"recorded_by":null,"server_ended_at":null,
      "server_started_at":null,"session_id":"a","started_at":null})");
  EXPECT_EQ(docs[0].digest, document_digest("session", docs[0].payload));

  // endedAt is present but is no time. Its presence alone closes the session, so `open` is false
  // while `ended_at` is null.
  const auto closed = sessions_of(R"({"sessions": [{"id": "c", "char": "Kay-R", "endedAt": "soon",
      "members": [{"class": "MAGE"}], "instance": {"name": "Naxx", "maxPlayers": 40.5}}]})");
  EXPECT_EQ(closed[0].characters, std::vector<std::string>{"Kay-R"});
  EXPECT_EQ(closed[0].payload["open"], false);
  EXPECT_TRUE(closed[0].payload["ended_at"].is_null());
  EXPECT_JSON(closed[0].payload["members"], "[]");  // a members list is no name table
  EXPECT_EQ(closed[0].payload["instance"]["max_players"], 40);
}

TEST(SessionDocuments, MembersAndLoot) {
  // The first three rows lack a player, have an empty one, or have an id that is a text, and all
  // are skipped. They come first so that counting them against the cap would shift or shorten the
  // result.
  Json loot = Json::array({Json{{"id", 1}}, Json{{"who", ""}, {"id", 1}}, Json{{"who", "Kay"}, {"id", "1"}}});
  for (int i = 0; i < 450; ++i) loot.push_back(Json{{"who", "Kay"}, {"id", i}});
  // Members are a table keyed by name. A value that is no table, such as Zed's 5, still gives a
  // member with a name and nulls. Times of 0 and -1 are valid and give the epoch and the second
  // before it.
  Json db = Json::parse(R"({"sessions": [{"id": "s", "members": {
      "Zed": 5, "Amy": {"class": "MAGE", "level": 60.7, "guild": "", "role": "HEALER", "subgroup": 2,
                        "firstSeen": 0, "lastSeen": -1}}}]})");
  db["sessions"][0]["loot"] = loot;
  const auto docs = build_session_documents(db);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_JSON(docs[0].payload["members"], R"([
      {"class":"MAGE","first_seen":"1970-01-01T00:00:00Z","guild":null,"last_seen":"1969-12-31T23:59:59Z",
       "level":60,"name":"Amy","role":"HEALER","subgroup":2},
      {"class":null,"first_seen":null,"guild":null,"last_seen":null,"level":null,"name":"Zed","role":null,"subgroup":null}])");
  const Json& rows = docs[0].payload["loot"];
  // The good rows carry ids counting up from 0, so id 399 at position 399 shows that the rows kept
  // are the first ones, in order.
  ASSERT_EQ(rows.size(), kMaxSessionLootRows);  // the skipped tables do not count
  EXPECT_EQ(rows[0]["item_id"], 0);
  EXPECT_EQ(rows[399]["item_id"], 399);

  // A loot row's pull is kept only when the text is exactly `p:` and three groups of digits. A
  // sign, a missing or extra group, a trailing space, a capital P or a number gives null, and the
  // row itself stays.
  const struct {
    Json pull;
    Json key;
  } pulls[] = {
      {"p:1:2:3", "p:1:2:3"}, {"p:1084:9:28633840", "p:1084:9:28633840"}, {"p:1:2", nullptr},
      {"p:1:x:3", nullptr},   {"P:1:2:3", nullptr},  {"p:1:2:3:4", nullptr}, {"p::2:3", nullptr},
      {"p:1:2:-3", nullptr},  {"p:1:2:3 ", nullptr}, {"p:1:2:", nullptr},    {5, nullptr},
  };
  for (const auto& c : pulls) {
    Json one = Json::parse(R"({"sessions": [{"id": "s", "loot": [{"who": "Kay", "id": 19019.5, "q": 4,
        "n": 2, "at": 60, "serverAt": 61, "istr": "19019:0", "name": "Drape"}]}]})");
    // The table is parsed afresh for each case, so nothing but the pull differs between them.
    one["sessions"][0]["loot"][0]["pull"] = c.pull;
    Json expected = Json::parse(R"({"at":"1970-01-01T00:01:00Z","count":2,"item":"19019:0","item_id":19019,
        "name":"Drape","quality":4,"server_at":61,"who":"Kay"})");
    expected["pull_key"] = c.key;
    EXPECT_EQ(dumped(build_session_documents(one)[0].payload["loot"][0]), dumped(expected)) << c.pull;
  }
}

TEST(SessionDocuments, Encounters) {
  // Slot 3 holds a number instead of an item text and must be left out of the recorder's gear.
  const Json gear_sets = Json::parse(R"({"g": {"1": "16914:0", "3": 7, "5": "16916:1891"}})");
  // A gearRef that names no set gives an empty gear list. encounter_id falls back to 0, but
  // pull_key stays null because there is no start time to build it from.
  const Json bare = build_encounter(&gear_sets, kBuiltinMeterColumns, Json::parse(R"({"gearRef": "missing"})"));
  EXPECT_JSON(bare, R"({"advanced_log":null,"boss_kill":null,"combat_log":null,"difficulty_id":null,"duration_s":null,
      "encounter":null,"encounter_id":0,"group_size":null,"meter":null,"partial":false,"pull_key":null,
      "recorder_auras":[],"recorder_gear":[],"roster":[],"server_ended_at":null,"server_started_at":null,
      "started_at":null,"success":null})");
  // An encounter that is no table reads like an empty one, and a null gear set pointer is
  // accepted.
  EXPECT_JSON(build_encounter(nullptr, kBuiltinMeterColumns, Json(5)), dumped(bare));

  const Json full = build_encounter(&gear_sets, kBuiltinMeterColumns, Json::parse(R"({
      "encounterID": 7, "difficultyID": 16, "serverStartedAt": 599, "serverEndedAt": 700, "startedAt": 600,
      "name": "Boss", "groupSize": 20, "duration": 95, "success": false, "bossKill": 1, "partial": "yes",
      "roster": {"3": "c", "1": "", "2": 5}, "gearRef": "g", "auras": [1, 2.5, "3", 18446744073709551615, -4],
      "combatLog": true, "advancedLog": false, "meter": 5})"));
  // The minute comes from serverStartedAt: 599 gives 9. Taking startedAt, which is 600, would give
  // 10.
  EXPECT_EQ(full["pull_key"], "p:7:16:9");
  // Durations are floating point even when the input is whole. The dump is checked because 95 and
  // 95.0 compare equal as numbers.
  EXPECT_EQ(full["duration_s"].dump(), "95.0");
  EXPECT_EQ(full["success"], false);
  // Flags accept true and false alone, so the 1 in bossKill becomes null. `partial` differs:
  // anything but true gives false, so it is not null even when missing.
  EXPECT_TRUE(full["boss_kill"].is_null());
  EXPECT_EQ(full["partial"], false);
  // Ordered by key; the number is dropped and the empty text is kept.
  EXPECT_JSON(full["roster"], R"(["","c"])");
  // An enchant of 0 is left out, while 1891 is reported.
  EXPECT_JSON(full["recorder_gear"], R"([{"item":"16914:0","item_id":16914,"slot":1},
      {"enchant":1891,"item":"16916:1891","item_id":16916,"slot":5}])");
  // Auras are neither rounded nor clamped: 2.5, the text "3" and a value above the signed range
  // are dropped.
  EXPECT_JSON(full["recorder_auras"], "[1,-4]");
  // A meter that is present but no table gives an object of nulls, while an absent one gives null.
  EXPECT_JSON(full["meter"], R"({"duration_s":null,"players":[],"read_at":null,"session_name":null})");

  EXPECT_EQ(build_encounter(nullptr, "", Json::parse(R"({"encounterID": 7, "serverStartedAt": 600})"))["pull_key"],
            "p:7:0:10");
  // Without an encounter id or a difficulty the key uses 0 for both, so a numeric start is all a
  // key needs. A start given as text gives no key.
  EXPECT_EQ(build_encounter(nullptr, "", Json::parse(R"({"serverStartedAt": -1})"))["pull_key"], "p:0:0:-1");
  EXPECT_TRUE(build_encounter(nullptr, "", Json::parse(R"({"serverStartedAt": "600"})"))["pull_key"].is_null());
}

// Runs one table of player lines through build_encounter, with the rest of the encounter empty,
// and returns the players as the document would hold them.
Json meter_players(const char* columns, const char* players) {
  const Json encounter = Json{{"meter", Json{{"players", Json::parse(players)}}}};
  return build_encounter(nullptr, columns, encounter)["meter"]["players"];
}

TEST(SessionDocuments, MeterLines) {
  // Fields are matched to columns by position. The empty seventh field leaves its column,
  // `dispels`, out of the object, and a line shorter than the columns leaves out the rest, here
  // `died_at_s`.
  EXPECT_JSON(meter_players(kBuiltinMeterColumns.data(), R"({"Kay": "MAGE,64,900,0,0,2,,300,150,0"})"),
              R"([{"absorbs":0,"avoidable_taken":150,"class":"MAGE","damage":900,"damage_taken":300,"deaths":0,
                   "healing":0,"interrupts":2,"name":"Kay","spec_icon":64}])");
  // The class stays a text even when it looks like a number, and fields past the last column, 11
  // and 12, are dropped. Players whose line is no text are left out.
  EXPECT_JSON(meter_players(kBuiltinMeterColumns.data(),
                            R"({"Kay": "7,1,2,3,4,5,6,7,8,9,10.5,11,12", "Zed": 5, "Amy": ["x"]})"),
              R"([{"absorbs":4,"avoidable_taken":8,"class":"7","damage":2,"damage_taken":7,"deaths":9,"died_at_s":10.5,
                   "dispels":6,"healing":3,"interrupts":5,"name":"Kay","spec_icon":1}])");
  // Field forms: integer, float, the non-finite texts, plain text.
  EXPECT_JSON(meter_players("a,b,c,d,e,f,g,h,i,j,k,l,m",
                            R"({"Kay": "12.5,1e3,nan,INF,-Infinity,abc,+7,-0,1e999,99999999999999999999,0x10,+-1,.5"})"),
              R"([{"a":12.5,"b":1000.0,"c":null,"d":null,"e":null,"f":"abc","g":7,"h":0,"i":null,"j":1e20,
                   "k":"0x10","l":"+-1","m":0.5,"name":"Kay"}])");
  // Floats are the nearest double to their text: exponents, the subnormal range and its edge, 17
  // significant digits, the largest double, a negative zero; what is no number stays text.
  EXPECT_JSON(meter_players("a,b,c,d,e,f,g,h,i,j,k,l,m,n",
                            R"({"Kay": "2.5E2,+1e-5,5e-324,2.4703282292062327e-324,-1e-400,0.30000000000000004,)"
                            R"(1.7976931348623158e308,1.7976931348623159e308,-0.0,+nan(x),1e,1.2.3, 5,infinit"})"),
              R"([{"a":250.0,"b":1e-05,"c":5e-324,"d":0.0,"e":-0.0,"f":0.30000000000000004,
                   "g":1.7976931348623157e308,"h":null,"i":-0.0,"j":null,"k":"1e","l":"1.2.3","m":" 5",
                   "n":"infinit","name":"Kay"}])");
  // Empty column names are kept; a column `name` replaces the player's name; the later of two
  // equal keys wins.
  EXPECT_JSON(meter_players(",name,damage,damage", R"({"Kay": "1,Other,5,6"})"),
              R"([{"":1,"damage":6,"name":"Other"}])");
  // An empty column list still counts as one column with an empty name, so it takes the 5 and the
  // 6 has no column.
  EXPECT_JSON(meter_players("", R"({"Kay": "5,6"})"), R"([{"":5,"name":"Kay"}])");

  // Built-in columns when meterCols is not a text.
  for (const char* cols : {"", R"("meterCols": 5,)"}) {
    const std::string db = std::string("{") + cols +
        R"("sessions": [{"id": "s", "encounters": [{"meter": {"players": {"Kay": "MAGE,64"}}}]}]})";
    EXPECT_JSON(build_session_documents(Json::parse(db))[0].payload["pulls"][0]["meter"]["players"],
                R"([{"class":"MAGE","name":"Kay","spec_icon":64}])") << cols;
  }
}

// Highest damage first, with equal players in name order. Only integers in the signed range count:
// the missing value of d, the 2.5 of f and the value of g, too large for an integer, all rank as
// 0, which puts them between a's 10 and e's -5.
TEST(SessionDocuments, PlayersByDamage) {
  const Json players = meter_players("damage", R"({"a": "10", "b": "30", "c": "30", "d": "", "e": "-5", "f": "2.5",
      "g": "99999999999999999999", "h": "9223372036854775807"})");
  std::vector<std::string> order;
  for (const auto& p : players) order.push_back(p["name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"h", "b", "c", "a", "d", "f", "g", "e"}));

  std::vector<Json> rows = {Json{{"name", "u"}, {"damage", Json(18446744073709551615ull)}},
                            Json{{"name", "v"}, {"damage", 1}}};
  sort_players_by_damage(rows);
  EXPECT_EQ(rows[0]["name"], "v");  // above the signed range: counts as 0
}

// A session with `pulls` pulls whose compact payload is exactly `size` bytes, the bytes spread
// evenly over the pulls' names, with a little loot.
Json session_of_size(std::size_t pulls, std::size_t size) {
  Json session = Json::parse(R"({"id": "abc", "char": "Kay-R", "members": {"Kay": {"class": "MAGE"}},
                                 "loot": [{"who": "Kay", "id": 1}]})");
  // A reference into the session, so pulls added or renamed through it show up in the next
  // measurement.
  Json& encounters = session["encounters"] = Json::array();
  for (std::size_t i = 0; i < pulls; ++i)
    encounters.push_back(Json{{"encounterID", i + 1}, {"serverStartedAt", 60 * i}, {"name", "x"}});
  // Measures the first document, which is the whole payload only while the session is small enough
  // not to be split. So it is called on the bare session, before the padding.
  const auto measure = [&] {
    return dump_compact(build_session_documents(Json{{"sessions", Json::array({session})}})[0].payload).size();
  };
  const std::size_t bare = measure();
  if (pulls == 0) {
    // With no pulls to pad, the guild name takes the bytes. It replaces the 4 bytes of null and
    // needs 2 for its quotes, hence size - bare + 2 letters. The size asked for must not be below
    // the bare size, as the subtraction is unsigned.
    session["guild"] = std::string(size - bare + std::string("null").size() - 2, 'g');
  } else {
    // The names grow by the whole share, and the first few by one byte more for the remainder. An
    // extra of 23 over 10 pulls gives three names 3 more bytes and seven names 2 more. The leading
    // 1 is the letter already measured.
    const std::size_t extra = size - bare;
    for (std::size_t i = 0; i < pulls; ++i)
      encounters[i]["name"] = std::string(1 + extra / pulls + (i < extra % pulls ? 1 : 0), 'x');
  }
  return Json{{"sessions", Json::array({session})}};
}

// The limit is inclusive: 300,000 bytes stay whole and one byte more is split. The pulls per part
// are pulls * limit / size, rounded down and at least 1: 10 * 300,000 / 300,001 gives 9, so 9 and
// 1, and 7 * 300,000 / 1,000,000 gives 2, so 2, 2, 2 and 1. Without pulls there is nothing to cut
// by, and no document comes out.
TEST(SessionDocuments, SplitByPulls) {
  const struct {
    std::size_t pulls;
    std::size_t size;
    std::vector<std::size_t> parts;  // pulls per part; none: one whole document; {0}: nothing
  } cases[] = {
      {10, 299'999, {}},
      {10, 300'000, {}},
      {10, 300'001, {9, 1}},
      {7, 1'000'000, {2, 2, 2, 1}},
      {3, 5'000'000, {1, 1, 1}},  // a single pull cannot be cut: such a part stays over the limit
      {1, 300'001, {1}},
      {0, 300'000, {}},
      {0, 300'001, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pulls << " pulls, " << c.size << " bytes");
    const Json db = session_of_size(c.pulls, c.size);
    const auto whole = build_session_documents(db);
    ASSERT_FALSE(c.parts.empty() && whole.empty());
    if (c.parts.empty()) {
      ASSERT_EQ(whole.size(), 1u);
      EXPECT_EQ(dump_compact(whole[0].payload).size(), c.size);
      EXPECT_EQ(whole[0].subject, "abc");
      EXPECT_FALSE(whole[0].payload.contains("part"));
      continue;
    }
    if (c.parts == std::vector<std::size_t>{0}) {
      EXPECT_TRUE(whole.empty());
      continue;
    }
    ASSERT_EQ(whole.size(), c.parts.size());
    // Carried over from part to part, so a pull lost, repeated or moved at a cut shows up as a
    // wrong id.
    std::size_t next_pull = 1;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      const DocumentItem& d = whole[i];
      EXPECT_EQ(d.subject, "abc#" + std::to_string(i + 1));
      EXPECT_EQ(d.characters, std::vector<std::string>{"Kay-R"});
      EXPECT_EQ(d.payload["part"], i + 1);
      EXPECT_EQ(d.payload["parts"], whole.size());
      // Loot goes with the first part alone, while the members are repeated in each part.
      EXPECT_EQ(d.payload.contains("loot"), i == 0);
      EXPECT_EQ(d.payload["members"].size(), 1u);
      // The digest is taken over the part's own payload, with its part number in it.
      EXPECT_EQ(d.digest, document_digest("session", d.payload));
      ASSERT_EQ(d.payload["pulls"].size(), c.parts[i]);
      for (const Json& pull : d.payload["pulls"]) EXPECT_EQ(pull["encounter_id"], next_pull++);
      // A part with a single pull may exceed the limit because a pull is not cut, so the limit is
      // checked for the larger parts alone.
      if (c.parts[i] > 1) {
        EXPECT_LE(dump_compact(d.payload).size(), kSessionPartBytes);
      }
    }
    EXPECT_EQ(next_pull, c.pulls + 1);  // every pull once, in order
  }
}

// Pulls of very different sizes: the even share (6 pulls a part) would put the five large pulls
// into one part far over the limit, so that part is cut again until every part fits.
TEST(SessionDocuments, UnevenPullsStillFitTheLimit) {
  Json session = Json::parse(R"({"id": "abc", "loot": [{"who": "Kay", "id": 1}]})");
  // The first push turns the missing `encounters` into a list. The names alone take about 455,000
  // bytes, and the five large ones sit together at the front.
  for (std::size_t i = 0; i < 10; ++i)
    session["encounters"].push_back(
        Json{{"encounterID", i + 1}, {"name", std::string(i < 5 ? 90'000 : 1'000, 'x')}});
  const auto docs = build_session_documents(Json{{"sessions", Json::array({session})}});
  std::vector<std::size_t> sizes;
  std::size_t next_pull = 1;
  for (const auto& d : docs) {
    EXPECT_LE(dump_compact(d.payload).size(), kSessionPartBytes) << d.subject;
    EXPECT_EQ(d.payload["parts"], docs.size());
    sizes.push_back(d.payload["pulls"].size());
    for (const Json& pull : d.payload["pulls"]) EXPECT_EQ(pull["encounter_id"], next_pull++);
  }
  EXPECT_EQ(next_pull, 11u);
  // Three large pulls hold 270,000 bytes of names and a fourth would pass the limit. The second
  // part has the other two large ones and a small one, and the last has the four small ones left.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 4}));
}

// Generated sessions of the shapes a hostile or unusual table can take. Each must come out in a
// bounded number of parts of bounded total size, quickly, with every pull exactly once in order.
TEST(SessionDocuments, GeneratedSessionsStayBounded) {
  // The number is padded to five digits, so each member adds the same number of bytes.
  const auto member_table = [](std::size_t members) {
    Json table = Json::object();
    for (std::size_t i = 0; i < members; ++i) table[fmt::format("Member{:05}", i)] = Json::object();
    return table;
  };
  // Pull sizes from a fixed generator, so every run sees the same session.
  std::uint64_t seed = 42;
  // Gives a size from lo to hi, both included, taken from the upper bits of the seed. The
  // multiplication is meant to wrap around. The seed runs on from case to case, so adding or
  // reordering cases changes the sizes in the later ones.
  const auto next_size = [&](std::size_t lo, std::size_t hi) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return lo + static_cast<std::size_t>((seed >> 33) % (hi - lo + 1));
  };
  const struct {
    const char* name;
    std::size_t members;
    std::size_t pulls;
    std::size_t name_lo, name_hi;  // bytes of each pull's name; 0: no name
  } cases[] = {
      {"members near the limit, many empty pulls", 2'300, 1'800, 0, 0},
      {"members over the limit, many empty pulls", 2'600, 1'800, 0, 0},
      {"members just under the limit, a few pulls", 2'400, 40, 0, 0},
      {"pulls of very different sizes", 10, 400, 10, 60'000},
      {"members half the limit, uneven pulls", 1'200, 300, 10, 20'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json session = Json{{"id", "s"}, {"members", member_table(c.members)},
                        {"loot", Json::array({Json{{"who", "Kay"}, {"id", 1}}})}};
    Json& encounters = session["encounters"] = Json::array();
    for (std::size_t i = 0; i < c.pulls; ++i) {
      // Identified by their encounter ids, so a lost or repeated pull shows.
      Json pull{{"encounterID", i + 1}};
      if (c.name_hi > 0) pull["name"] = std::string(next_size(c.name_lo, c.name_hi), 'x');
      encounters.push_back(std::move(pull));
    }
    const Json db{{"sessions", Json::array({session})}};
    // The counter runs on over the whole process, so only the difference around this one build
    // says what it cost.
    const std::uint64_t serialised_before = session_bytes_measured();
    const auto docs = build_session_documents(db);
    const std::uint64_t serialised = session_bytes_measured() - serialised_before;
    ASSERT_FALSE(docs.empty());

    // The unsplit payload, put back together from the parts, gives the size the split started from.
    Json unsplit = docs[0].payload;
    unsplit.erase("part");
    unsplit.erase("parts");
    unsplit["pulls"] = Json::array();
    for (const DocumentItem& d : docs)
      for (const Json& pull : d.payload["pulls"]) unsplit["pulls"].push_back(pull);
    const std::size_t size = dump_compact(unsplit).size();
    // Makes sure the case really needed a split; otherwise the bounds below would check nothing.
    ASSERT_GT(size, kSessionPartBytes);

    // The pulls per part if all pulls were equally large, and the parts that makes, rounded up.
    // With 10 pulls in 300,001 bytes that is 9 pulls and 2 parts. `most` also allows one part more
    // than the size divided by the limit, rounded up, which leaves room for uneven pulls.
    const std::size_t even_share = std::max<std::size_t>(1, c.pulls * kSessionPartBytes / size);
    const std::size_t even_parts = (c.pulls + even_share - 1) / even_share;
    const std::size_t most = std::max(even_parts, (size + kSessionPartBytes - 1) / kSessionPartBytes + 1);
    EXPECT_GE(docs.size(), even_parts);
    EXPECT_LE(docs.size(), most);
    std::size_t total = 0;
    std::size_t next = 0;
    for (const DocumentItem& d : docs) {
      total += dump_compact(d.payload).size();
      EXPECT_EQ(d.payload["parts"], docs.size());
      EXPECT_EQ(d.payload["members"].size(), c.members);
      // Compares addresses to recognise the first part, which works because the loop takes the
      // documents by reference.
      EXPECT_EQ(d.payload.contains("loot"), &d == &docs[0]);
      for (const Json& pull : d.payload["pulls"]) EXPECT_EQ(pull["encounter_id"], ++next);
    }
    EXPECT_EQ(next, c.pulls);
    // Each part repeats the shared fields, so the total may pass the original size, but no part
    // may weigh more than the whole on average.
    EXPECT_LE(total, most * size);
    // Trying cuts never serialises the session again: the whole once, the shared fields twice and
    // each pull once, however many cuts are tried (a cut tried by serialising costs a pass each).
    EXPECT_LE(serialised, 3 * size) << serialised << " bytes measured for " << size;
  }
}

// The table of a few tens of KB that once made hundreds of parts: thousands of members, each
// repeated in every part, and pulls with nothing in them.
TEST(SessionDocuments, ManyMembersAndEmptyPullsMakeAHandfulOfParts) {
  Json session = Json{{"id", "s"}, {"members", Json::object()}, {"encounters", Json::array()}};
  for (std::size_t i = 0; i < 2'500; ++i) session["members"][fmt::format("M{:04}", i)] = Json::object();
  // Empty encounters still become pulls with null fields, so they take room in the payload
  // although the table spends almost nothing on them.
  for (std::size_t i = 0; i < 1'800; ++i) session["encounters"].push_back(Json::object());
  const auto docs = build_session_documents(Json{{"sessions", Json::array({session})}});
  std::size_t total = 0;
  for (const DocumentItem& d : docs) total += dump_compact(d.payload).size();
  // Fixed figures rather than ones worked out from the size, so they hold whatever rule the split
  // follows.
  EXPECT_LE(docs.size(), 6u);
  EXPECT_LT(total, 4'000'000u);
}

TEST(SessionDocuments, AbsurdValues) {
  // gearSets is a number although the first encounter refers to a set, and `meterCols` replaces
  // the built-in columns. The encounters cover the upper end, the lower end, and, set below,
  // values that are not numbers.
  Json db = Json::parse(R"({"meterCols": "damage,healing", "gearSets": 5, "sessions": [{
      "id": "s", "startedAt": 1e308, "serverStartedAt": -1e308, "endedAt": -9223372036854775808,
      "serverEndedAt": 18446744073709551615, "members": {"Kay": {"level": 1e308, "firstSeen": 1e300}},
      "encounters": [
        {"encounterID": 18446744073709551615, "difficultyID": -1e308, "serverStartedAt": 1e308, "duration": 1e308,
         "groupSize": -0.9, "gearRef": "g", "meter": {"duration": -1e308, "readAt": 9223372036854775807,
         "players": {"a": "1e308,-1e308", "b": "-9223372036854775808,1e-400", "c": "18446744073709551616,"}}},
        {"encounterID": -1e308, "serverStartedAt": -9223372036854775808},
        {"serverStartedAt": 0.5}],
      "loot": [{"who": "Kay", "id": 1e308, "q": -1e308, "at": 1e308, "serverAt": -1e300}]}]})");
  db["sessions"][0]["encounters"][2]["duration"] = kNaN;
  db["sessions"][0]["encounters"][2]["encounterID"] = kNaN;
  std::vector<DocumentItem> docs;
  ASSERT_NO_THROW(docs = build_session_documents(db));
  ASSERT_EQ(docs.size(), 1u);
  const Json& p = docs[0].payload;
  // The same split as for the guild bank: a time outside the writable dates is null, and the
  // server's time, kept as a number, is clamped.
  EXPECT_TRUE(p["started_at"].is_null());
  EXPECT_EQ(p["server_started_at"], kMin);
  EXPECT_TRUE(p["ended_at"].is_null());
  EXPECT_EQ(p["server_ended_at"], kMax);
  EXPECT_EQ(p["members"][0]["level"], kMax);
  EXPECT_TRUE(p["members"][0]["first_seen"].is_null());

  const Json& first = p["pulls"][0];
  EXPECT_EQ(first["encounter_id"], kMax);
  // Built from the clamped values, so the minute is the largest integer divided by 60.
  EXPECT_EQ(first["pull_key"], "p:9223372036854775807:-9223372036854775808:153722867280912930");
  // A duration is a floating point number, so 1e308 fits and is not clamped.
  EXPECT_EQ(first["duration_s"], 1e308);
  EXPECT_EQ(first["group_size"], 0);
  EXPECT_JSON(first["recorder_gear"], "[]");
  EXPECT_EQ(first["meter"]["duration_s"], -1e308);
  EXPECT_TRUE(first["meter"]["read_at"].is_null());
  // The damage of a and c is no integer in the signed range and ranks as 0, so both stand before
  // b, whose smallest integer is a true negative. c has an empty second field and so no `healing`,
  // and 1e-400 is too small for a double and becomes 0.0.
  EXPECT_JSON(first["meter"]["players"], R"([
      {"damage":1e308,"healing":-1e308,"name":"a"},
      {"damage":1.8446744073709552e19,"name":"c"},
      {"damage":-9223372036854775808,"healing":0.0,"name":"b"}])");
  // The smallest start rounds down to ...931, one below the ...930 that rounding toward zero would
  // give.
  EXPECT_EQ(p["pulls"][1]["pull_key"], "p:-9223372036854775808:0:-153722867280912931");
  // An encounter id that is not a number and a start of 0.5 both become 0, which still gives a
  // key.
  EXPECT_EQ(p["pulls"][2]["pull_key"], "p:0:0:0");
  EXPECT_TRUE(p["pulls"][2]["duration_s"].is_null());
  EXPECT_JSON(p["loot"], R"([{"at":null,"count":null,"item":null,"item_id":9223372036854775807,"name":null,
      "pull_key":null,"quality":-9223372036854775808,"server_at":-9223372036854775808,"who":"Kay"}])");
}

// ---- the stats fixture ------------------------------------------------------------------------

// The fixture's documents are compared whole with the golden file by the stats document tests;
// here: its large session comes in parts that fit, hold every pull once and in order, and the
// same table always gives the same documents.
TEST(GuildBankSessionsFixture, LargeSessionSplitsWithoutLoss) {
  const std::filesystem::path file = std::filesystem::path(KV_TEST_FIXTURES_DIR) / "stats" / "VI-Divav.lua";
  const auto db = read_stats_saved_data(file);
  ASSERT_TRUE(db) << db.error();
  const auto banks = build_guild_bank_documents(*db);
  EXPECT_EQ(subjects(banks), (std::vector<std::string>{"Ashen Verdict-Firemaw", "Light's Vigil-Gehennas"}));
  const auto docs = build_session_documents(*db);
  // The two parts of the large session follow the small session's document, so the loop below
  // starts at 1.
  ASSERT_EQ(subjects(docs), (std::vector<std::string>{"1718030000-Aelwyn-Firemaw", "1718040000-Cendra-Gehennas#1",
                                                      "1718040000-Cendra-Gehennas#2"}));
  // Building twice from one table must give equal documents, digests included in what is built.
  EXPECT_EQ(build_session_documents(*db), docs);
  EXPECT_EQ(build_guild_bank_documents(*db), banks);

  const Json& large = (*db)["sessions"][2];
  const std::size_t pulls = large["encounters"].size();
  std::set<std::string> keys;
  // Runs on across the parts and points at the source encounter expected next, so the pulls are
  // checked against the table itself and not against each other.
  std::size_t next = 0;
  for (std::size_t i = 1; i < docs.size(); ++i) {
    const Json& part = docs[i].payload;
    EXPECT_LE(dump_compact(part).size(), kSessionPartBytes);
    EXPECT_EQ(part["members"].size(), large["members"].size());
    EXPECT_EQ(part.contains("loot"), i == 1);
    for (const Json& pull : part["pulls"]) {
      EXPECT_EQ(pull["server_started_at"], large["encounters"][next++]["serverStartedAt"]);
      // The set outlives the loop over the parts, so a key seen in both parts fails here as well
      // as one repeated within a part.
      EXPECT_TRUE(keys.insert(pull["pull_key"].get<std::string>()).second);
      EXPECT_EQ(pull["recorder_gear"].size(), 19u);
    }
  }
  EXPECT_EQ(next, pulls);
}

}  // namespace
}  // namespace kv
