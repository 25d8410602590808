// Reading the stats addon's file and building its documents: character documents, the
// encrypted private blobs, the client block, and the golden documents of a realistic file.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addon_data/character.hpp"
#include "addon_data/private_section.hpp"
#include "addon_data/stats.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "crypto/codec.hpp"
#include "support/expected.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

std::string dumped(const Json& v) { return dump_compact(v); }
// Compared as parsed JSON, by their compact texts (which keep 12 and 12.0 apart).
#define EXPECT_JSON(actual, expected_text) \
  EXPECT_EQ(dumped(actual), dumped(Json::parse(expected_text)))

// Bytes count up from 0, which gives the same key on each run, so key ids and expected texts can
// be repeated.
PrivateKey test_key() {
  PrivateKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(i);
  return key;
}

// Matches keys exactly, without the trimming and case rules of the site settings. A key that isn't
// listed gets CharChoice{}, which the tests rely on as the private choice. If a list is passed in
// asked, it must outlive the policy, which keeps the bare pointer.
CharacterPolicy policy_of(std::map<std::string, CharChoice> choices, std::vector<std::string>* asked = nullptr) {
  return [choices = std::move(choices), asked](std::string_view key) {
    // Recorded before the lookup, so keys without an entry are noted too.
    if (asked) asked->emplace_back(key);
    const auto it = choices.find(std::string(key));
    return it == choices.end() ? CharChoice{} : it->second;
  };
}

// Not private unless asked for, the opposite of CharChoice{}, so listing a character in a policy
// is enough to keep it out of the private blobs.
CharChoice shares(bool gold, bool bags, bool bank, bool is_private = false) {
  CharChoice c;
  c.share = {gold, bags, bank};
  c.private_ = is_private;
  return c;
}

// AES-256-GCM opening, done with OpenSSL directly rather than through the app's code.
std::optional<std::string> open_blob(const PrivateKey& key, const Json& blob) {
  // The nonce and the sealed bytes are base64url text in the blob, while the additional data is
  // used as the plain text it is.
  const auto nonce = base64url_decode(blob.at("nonce").get<std::string>());
  const auto sealed = base64url_decode(blob.at("ct").get<std::string>());
  const std::string aad = blob.at("aad").get<std::string>();
  // The last 16 bytes are the authentication tag, so anything shorter can't be a sealed text.
  // Exactly 16 bytes would be an empty plaintext and goes on.
  if (!nonce || !sealed || sealed->size() < 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // A view into the sealed bytes: 100 of them give 84 of ciphertext and 16 of tag.
  const std::string_view ct = std::string_view(*sealed).substr(0, sealed->size() - 16);
  // A copy that can be changed, because the OpenSSL call that takes the tag wants a pointer to
  // non-const data.
  std::string tag = sealed->substr(ct.size());
  std::string out(ct.size() + 16, '\0');
  int n = 0;
  // Chooses the cipher alone; the length of the nonce has to be set next, before the later call
  // hands over the key and the nonce itself.
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce->size()), nullptr);
  EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), u(*nonce));
  // Without an output buffer the bytes are authenticated but not decrypted. The count it leaves in
  // n is overwritten by the next call.
  EVP_DecryptUpdate(ctx.get(), nullptr, &n, u(aad), static_cast<int>(aad.size()));
  EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, u(ct), static_cast<int>(ct.size()));
  // Saved here because the final call reuses n.
  const int total = n;
  // The tag must be in place before the final call, which compares it.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  // Returns 1 just when the tag fits the key, nonce, additional data and ciphertext, so a change
  // to one of them gives no text rather than a wrong one.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &n) != 1)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(total + n));
  return out;
}

// Keeps order and duplicates, so a comparison pins the sequence of the documents as well as their
// presence.
std::vector<std::string> kinds_and_subjects(const std::vector<DocumentItem>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.kind + " " + d.subject);
  return out;
}

// Points into the given vector, so the result holds only while that vector lives unchanged. Gives
// null when nothing matches, and the first one when several do.
const DocumentItem* find_doc(const std::vector<DocumentItem>& docs, std::string_view kind, std::string_view subject) {
  for (const auto& d : docs)
    if (d.kind == kind && d.subject == subject) return &d;
  return nullptr;
}

class StatsFile : public ::testing::Test {
 protected:
  // Each call replaces the same file, so a test can go through many contents under one path.
  std::filesystem::path write(const std::string& text) {
    const auto p = dir_ / "VI-Divav.lua";
    testing::TempDir::write(p, text);
    return p;
  }
  testing::TempDir dir_;
};

// The checks run in sequence: opening the file, parsing all of it, finding the variable, then its
// schema. Each case passes the earlier checks and fails at its own.
TEST_F(StatsFile, ReadErrorsInTheirOrder) {
  const auto missing = dir_ / "absent.lua";
  ASSERT_FAILS_WITH(read_stats_saved_data(missing), "cannot read " + missing.string() + ": No such file or directory");

  // The reader's error line and text, also when the error lies in another variable.
  auto p = write(std::string(11, '\n') + "Other = {[1] 2}\nKorvaneDB = { schema = 2 }\n");
  ASSERT_FAILS_WITH(read_stats_saved_data(p), "SavedVariables line 12: expected '='");

  p = write("KorvaneDBX = { schema = 2 }\nkorvanedb = {}\n");
  // The variable's name must match in full and in case; neither a longer name nor a lower-case one
  // will do.
  ASSERT_FAILS_WITH(read_stats_saved_data(p), "KorvaneDB not found in " + p.string());

  // A schema that isn't an integer is shown as 0, and that includes 2.0 and "2". A variable set to
  // nil or 5 has been found, so it fails here and not as missing.
  const std::vector<std::pair<std::string, std::string>> schemas = {
      {"{ schema = 2.0 }", "0"}, {"{ schema = \"2\" }", "0"}, {"{ schema = 3 }", "3"},
      {"{ schema = -1 }", "-1"}, {"{}", "0"},  {"5", "0"}, {"nil", "0"},
      {"{ schema = true }", "0"},
  };
  for (const auto& [value, shown] : schemas) {
    SCOPED_TRACE(value);
    p = write("KorvaneDB = " + value + "\n");
    ASSERT_FAILS_WITH(read_stats_saved_data(p),
                      "VI-Divav data schema " + shown + " (this app reads 2): update the addon or the app");
  }
  p = write("KorvaneDB = { schema = 2, chars = {} }\n");
  // The smallest content that is accepted: the right schema and an empty table, which stays an
  // object rather than becoming a list.
  const auto empty = read_stats_saved_data(p);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_JSON(*empty, R"({"chars":{},"schema":2})");
}

// Opening a pipe that has no writer would block, and /dev/zero never ends, so the kind of file has
// to be settled before reading. For a link it is the target that counts.
TEST_F(StatsFile, APipeOrADeviceIsUnreadable) {
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> cases[] = {
      {"named pipe", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    // The description doubles as a folder name. The slashes in "link to /dev/zero" make it several
    // nested folders, which is why the whole chain of parents is created.
    const auto p = dir_ / what / "VI-Divav.lua";
    std::filesystem::create_directories(p.parent_path());
    // A failed assertion in here leaves just the lambda; the error text checked below would then
    // differ and show it.
    make(p);
    const auto db = read_stats_saved_data(p);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), "cannot read " + p.string() + ": not a regular file");
  }
}

// A missing or unusable value becomes null and its key stays. An empty addonVersion counts as
// missing, and an interface of 11507.9 is cut to 11507.
TEST(StatsClientBlock, NullWhereTheTableLacksIt) {
  EXPECT_JSON(Json(build_client_block(Json::parse(
                  R"({"schema":2,"addonVersion":"2.3.0","client":{"version":"1.15.7","build":"61582","interface":11507.9,"project":2}})"))),
              R"({"client_build":"61582","client_version":"1.15.7","interface":11507,"project_id":2,"schema":2,"version":"2.3.0"})");
  const char* kNoClient =
      R"({"client_build":null,"client_version":null,"interface":null,"project_id":null,"schema":2,"version":null})";
  EXPECT_JSON(Json(build_client_block(Json::parse(R"({"schema":2,"addonVersion":""})"))), kNoClient);
  EXPECT_JSON(Json(build_client_block(Json::parse(R"({"schema":2,"client":"1.15.7"})"))), kNoClient);
  // Not even the schema can be read from something that is no table, so here it is null too.
  EXPECT_JSON(Json(build_client_block(Json(7))),
              R"({"client_build":null,"client_version":null,"interface":null,"project_id":null,"schema":null,"version":null})");
}

// The section has the same keys whatever the input. For bank, an absent value gives null, while
// one that is present but no table gives an empty container list. Containers come in index order,
// so "1" precedes "2" although it is written later, and a bag of 1.5 is cut to 1.
TEST(StatsPrivateSection, EveryKeyAlwaysPresent) {
  EXPECT_JSON(build_private_section("A-R", Json(5)),
              R"({"bags":null,"bank":null,"char_key":"A-R","mail":{"at":null,"mails":[]},"money":null,"money_at":null,"v":1})");
  // An item text is split at its first colon: "3:6948:0" is a count of 3 and the item "6948:0",
  // whose id is the number before the next colon. Texts of another shape and plain numbers are
  // dropped, yet a mail that is no table keeps its place with null fields. Empty texts turn into
  // null, a cod of -1 is kept, and daysLeft becomes 3.0.
  EXPECT_JSON(build_private_section("A-R", Json::parse(R"({
      "money": 12.9, "bags": "lost",
      "mail": {"mails": [7, {"from": "", "subject": "Hi", "money": 5, "cod": -1, "daysLeft": 3,
                             "items": ["2:6948", "x", "3:6948:0", 9]},
                         {"daysLeft": 29.5, "items": "none"}]}})")),
              R"({"bags":{"at":null,"containers":[]},"bank":null,"char_key":"A-R",
                  "mail":{"at":null,"mails":[
                    {"cod":null,"days_left":null,"from":null,"items":[],"money":null,"subject":null},
                    {"cod":-1,"days_left":3.0,"from":null,"items":[
                      {"count":2,"item":"6948","item_id":6948},{"count":3,"item":"6948:0","item_id":6948}],
                     "money":5,"subject":"Hi"},
                    {"cod":null,"days_left":29.5,"from":null,"items":[],"money":null,"subject":null}]},
                  "money":12,"money_at":null,"v":1})");
  // A container keeps its place without valid items; one that is no table still counts.
  EXPECT_JSON(build_private_section("A-R", Json::parse(
                  R"({"bank": {"at": -1, "containers": {"2": {"bag": 1.5, "items": ["x"]}, "1": "odd"}}})"))["bank"],
              R"({"at":"1969-12-31T23:59:59Z","containers":[{"bag":null,"items":[],"size":null},{"bag":1,"items":[],"size":null}]})");
}

// Builds with revision 0, which enters the digests, and without private blobs.
std::vector<DocumentItem> characters_of(const Json& db, const CharacterPolicy& policy) {
  std::vector<DocumentItem> out;
  build_character_documents(db, policy, 0, out);
  return out;
}

TEST(StatsCharacterDocuments, RecordsOfAnyShape) {
  // None of these has a table of characters with text keys, so there is nothing to build and no
  // error either.
  for (const char* db : {R"({})", R"({"chars": 5})", R"({"chars": ["x"]})", R"(7)"})
    EXPECT_TRUE(characters_of(Json::parse(db), constant_character_policy()).empty()) << db;

  // A key is enough for a document, even if its record is no table. Name and realm stay null
  // instead of being taken from "X-R", and shared is empty although gold is allowed, because there
  // is no private data to share.
  const auto docs = characters_of(Json::parse(R"({"chars": {"X-R": 7}})"),
                                  policy_of({{"X-R", shares(true, false, false)}}));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].kind, "character");
  EXPECT_EQ(docs[0].subject, "X-R");
  EXPECT_EQ(docs[0].characters, std::vector<std::string>{"X-R"});
  EXPECT_JSON(docs[0].payload,
              R"({"attunements":[],"char_key":"X-R","class":null,"faction":null,"gear":[],"guild":null,
                  "guild_rank":null,"guild_rank_index":null,"item_level":{"average":null,"equipped":null},
                  "level":null,"name":null,"professions":[],"race":null,"realm":null,"server_updated_at":null,
                  "sex":null,"shared":{},"talents":{"spec_id":null,"spec_index":null,"spec_name":null,"trees":[]},
                  "updated_at":null,"visibility":{"bags":false,"bank":false,"gold":true}})");
}

TEST(StatsCharacterDocuments, Talents) {
  // Ends in a comma and holds one number more than the 80 that are kept, so the last one must be
  // cut off.
  std::string order81;
  for (int i = 1; i <= 81; ++i) order81 += std::to_string(i) + ",";
  // Groups 1 and 2 are accepted and 0 and 3 are not; the second group 1 is ignored. Among the
  // nodes, id 0, ranks 0 and 10 and the entry without a rank are dropped, "+0012" reads as 12, and
  // the later of the two ranks for 104 wins. From the order, 5, 7 and 9 remain. A negative unspent
  // leaves no key, but points of 0 are kept.
  const Json db = Json::parse(R"({"chars": {"X": {"talents": {
      "activeGroup": 3, "treeID": 0, "trees": {"2": 5, "1": {"name": "Holy", "points": 5.5, "ranks": ""}},
      "groups": [
        {"group": 1, "nodes": "101:2, 102:0,0:1,103:10,104:3, 105,+0012:1,104:4", "order": "5,0,,+7, 9 ,x,-3",
         "unspent": -1, "points": 0},
        {"group": 1, "nodes": "1:1"},
        {"group": 0}, {"group": 3}, "two",
        {"group": 2.0, "nodes": "9:1,10:1", "order": ")" + order81 + R"(", "unspent": 4}]}}}})");
  const auto docs = characters_of(db, constant_character_policy());
  ASSERT_EQ(docs.size(), 1u);
  Json expected_order = Json::array();
  for (int i = 1; i <= 80; ++i) expected_order.push_back(i);
  // There is no active_group here, since 3 is outside the accepted range. The tree that was just a
  // number keeps its place with null fields.
  Json expected = Json::parse(R"({"groups":[
      {"group":1,"nodes":{"101":2,"104":4,"12":1},"order":[5,7,9],"points":0},
      {"group":2,"nodes":{"10":1,"9":1},"order":[],"unspent":4}],
    "spec_id":null,"spec_index":null,"spec_name":null,"tree_id":0,
    "trees":[{"name":"Holy","points":5,"ranks":null},{"name":null,"points":null,"ranks":null}]})");
  expected["groups"][1]["order"] = expected_order;
  EXPECT_EQ(dumped(docs[0].payload["talents"]), dumped(expected));

  // When no group is valid, the groups key is missing altogether instead of holding an empty list,
  // while a usable active group is still given.
  const auto none = characters_of(Json::parse(R"({"chars": {"X": {"talents": {"activeGroup": 2, "groups": [{"group": 4}]}}}})"),
                                  constant_character_policy());
  EXPECT_JSON(none[0].payload["talents"],
              R"({"active_group":2,"spec_id":null,"spec_index":null,"spec_name":null,"trees":[]})");
}

// Attunements count just when their value is true, and they are sorted as numbers, so 7 comes
// before 6602. Both "+7" and "7" read as 7 and both are listed. Gear needs text, so 19019 is
// dropped, whereas an empty or unreadable text stays with item id 0.
TEST(StatsCharacterDocuments, AttunementsAndLists) {
  const auto docs = characters_of(Json::parse(R"({"chars": {"X": {
      "attunements": {"7848": true, "6602": true, "100": false, "+7": true, "7": true, "x": true, "5": "yes"},
      "professions": {"2": {"name": "Cooking", "rank": 1.5}, "1": "odd"},
      "gear": {"2": "", "1": 19019, "3": "x:y"}}}})"),
                                  constant_character_policy());
  EXPECT_JSON(docs[0].payload["attunements"], "[7,7,6602,7848]");
  EXPECT_JSON(docs[0].payload["professions"],
              R"([{"category":null,"max":null,"name":null,"rank":null},{"category":null,"max":null,"name":"Cooking","rank":1}])");
  EXPECT_JSON(docs[0].payload["gear"],
              R"([{"item":"","item_id":0,"slot":2},{"item":"x:y","item_id":0,"slot":3}])");
  // The ids are the keys of a table, so a list of flags carries none.
  EXPECT_JSON(characters_of(Json::parse(R"({"chars": {"X": {"attunements": [true]}}})"),
                            constant_character_policy())[0].payload["attunements"], "[]");

  // Text values in index order, empty texts kept.
  const Json list = Json::parse(R"({"3": "c", "1": "", "2": 5})");
  const LuaEntries entries = lua_list_entries(&list);
  // Each call moves the cursor on, passing over the number 5. The loop ends when no value is
  // returned, not at an empty text, which is why the empty one is kept.
  LuaCursor cursor{entries};
  std::vector<std::string> texts;
  while (auto t = next_string_value(cursor)) texts.push_back(*t);
  EXPECT_EQ(texts, (std::vector<std::string>{"", "c"}));
}

TEST(StatsCharacterDocuments, Look) {
  // One option more than the 40 that are kept.
  Json options = Json::array();
  for (int i = 0; i < 41; ++i) options.push_back(Json{{"id", i}});
  // Slots 0 and 20 are dropped while 19 is kept, and the first of two entries for slot 5 wins. A
  // source of 0 leaves no key but a visual of 0 is given. A colour must be six lower-case hex
  // digits, so capitals, a leading #, seven digits or a number make it null. An option needs a
  // numeric id, and options 99 is ignored because the look has a customisation of its own.
  Json db = Json::parse(R"({"chars": {
    "A": {"look": {"raceId": 4, "sex": 1.0, "hidden": {"helm": true, "cloak": "no"},
      "appearance": [{"slot": 5, "source": 7, "visual": 0}, {"slot": 5, "source": 8}, {"slot": 0}, {"slot": 20},
                     "x", {"slot": 19, "source": 0, "visual": -1, "baseSource": 3, "hidden": true}],
      "customisation": {"capturedAt": 86400, "source": "", "options": [
        {"id": 1, "colour": "ff00aa", "name": "Skin", "choiceId": 2, "choice": "Pale", "category": "body"},
        {"id": 2, "colour": "FF00AA"}, {"id": 3, "colour": "#ff00a"}, {"id": 4, "colour": "ff00aa0"},
        {"id": "5"}, {"name": "no id"}, {"id": 6, "colour": 16711850}]}},
      "customisation": {"options": [{"id": 99}]}},
    "B": {"look": {"hidden": 3}, "customisation": {"options": []}},
    "C": {"look": {"customisation": {"options": [{"name": "x"}]}}},
    "D": {"look": "none"}}})");
  // Replaces the empty list, which was a placeholder for the long one built above.
  db["chars"]["B"]["customisation"]["options"] = options;
  const auto docs = characters_of(db, constant_character_policy());
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_JSON(docs[0].payload["look"], R"({
      "appearance":[{"hidden":false,"slot":5,"source":7,"visual":0},{"base_source":3,"hidden":true,"slot":19}],
      "customisation":{"captured_at":"1970-01-02T00:00:00Z","options":[
        {"category":"body","choice":"Pale","choice_id":2,"colour":"ff00aa","id":1,"name":"Skin"},
        {"category":null,"choice":null,"choice_id":null,"colour":null,"id":2,"name":null},
        {"category":null,"choice":null,"choice_id":null,"colour":null,"id":3,"name":null},
        {"category":null,"choice":null,"choice_id":null,"colour":null,"id":4,"name":null},
        {"category":null,"choice":null,"choice_id":null,"colour":null,"id":6,"name":null}],"source":null},
      "hidden":{"cloak":null,"helm":true},"race_id":4,"sex":1})");
  // The record's own customisation stands in for the look's, 40 choices at most.
  EXPECT_EQ(docs[1].payload["look"]["customisation"]["options"].size(), 40u);
  EXPECT_JSON(docs[1].payload["look"]["hidden"], R"({"cloak":null,"helm":null})");
  // Options without a single valid id make the whole customisation null.
  EXPECT_TRUE(docs[2].payload["look"]["customisation"].is_null());
  // A look that is no table leaves no key at all, unlike the null fields elsewhere.
  EXPECT_FALSE(docs[3].payload.contains("look"));
}

TEST(StatsCharacterDocuments, SharedAsTheChoiceAllows) {
  // G has no private entry, M has one without gold or bags and with a bank that is no table, and N
  // has a bank and mail that its choice doesn't share.
  const Json db = Json::parse(R"({"chars": {"G": {}, "N": {}, "M": {}, "P": {}},
      "private": {"N": {"money": 7, "bags": {"at": 0, "containers": []}, "bank": {}, "mail": {"at": 1}},
                  "M": {"bank": 3}, "P": {"money": 1}}})");
  const auto docs = characters_of(db, policy_of({{"G", shares(true, true, true)},
                                                 {"N", shares(true, true, false)},
                                                 {"M", shares(true, true, true)},
                                                 {"P", shares(false, false, false, true)}}));
  // Characters come out sorted by key, not in the order written above.
  ASSERT_EQ(kinds_and_subjects(docs), (std::vector<std::string>{"character G", "character M", "character N", "character P"}));
  EXPECT_JSON(docs[0].payload["shared"], "{}");  // no private entry
  // Within a private entry, a shared part that is missing is shown as null. The bank is present
  // but unusable, so it appears with an empty list.
  EXPECT_JSON(docs[1].payload["shared"], R"({"bags":null,"bank":{"at":null,"containers":[]},"gold":null})");
  EXPECT_JSON(docs[2].payload["shared"], R"({"bags":{"at":"1970-01-01T00:00:00Z","containers":[]},"gold":7})");
  // Visibility repeats the choice itself, whatever data there is; the withheld bank is false here
  // and absent from shared. Mail isn't shared either.
  EXPECT_JSON(docs[2].payload["visibility"], R"({"bags":true,"bank":false,"gold":true})");
  EXPECT_JSON(docs[3].payload["shared"], "{}");
  EXPECT_JSON(docs[3].payload["visibility"], R"({"bags":false,"bank":false,"gold":false})");
}

TEST(StatsDocuments, PrivateBlobsOnlyWithAKeyAndAPrivateChoice) {
  // Covers the combinations: A is private with data, B has data but isn't private, D is private
  // without data, and C exists in the private table alone.
  const Json db = Json::parse(R"({"chars": {"A": {}, "B": {}, "D": {}},
      "private": {"C": {"money": 3}, "A": {"money": 1, "moneyAt": 100, "bank": {"at": 200}, "bags": {"at": "300"}},
                  "B": {"money": 2}}})");
  std::vector<std::string> asked;
  const auto policy = policy_of({{"B", shares(true, false, false)}}, &asked);  // all others private

  const auto without = build_stats_documents(db, policy, 0, std::nullopt);
  EXPECT_EQ(kinds_and_subjects(without), (std::vector<std::string>{"character A", "character B", "character D"}));
  // Checked before the later builds, since they use the same policy and would add their own keys
  // to the list.
  EXPECT_EQ(asked, (std::vector<std::string>{"A", "B", "D"}));  // never for the private table

  const PrivateKey key = test_key();
  const auto with = build_stats_documents(db, policy, 0, key);
  // C gets a blob although it has no character document, D gets none for lack of data, and B's
  // choice rules one out. Blobs follow the character documents.
  EXPECT_EQ(kinds_and_subjects(with), (std::vector<std::string>{"character A", "character B", "character D",
                                                                "private-blob A", "private-blob C"}));
  const DocumentItem& a = *find_doc(with, "private-blob", "A");
  EXPECT_EQ(a.characters, std::vector<std::string>{"A"});
  EXPECT_EQ(a.payload["char_key"], "A");
  EXPECT_EQ(a.payload["taken_at"], "1970-01-01T00:03:20Z");  // bank's 200 beats moneyAt 100; "300" is no time
  EXPECT_TRUE(find_doc(with, "private-blob", "C")->payload["taken_at"].is_null());
  // The blob holds exactly the private section; the plain documents hold none of it.
  const auto plain = open_blob(key, a.payload["blob"]);
  ASSERT_TRUE(plain);
  // Compared with the section's compact text, so the encrypted bytes are exactly that
  // serialization.
  EXPECT_EQ(*plain, dumped(build_private_section("A", db["private"]["A"])));
  EXPECT_EQ(a.payload["plaintext_bytes"], plain->size());
  // Names the character and the key id, and the tag covers it, so changing either would make the
  // blob fail to open.
  EXPECT_EQ(a.payload["blob"]["aad"], "korvane-priv1|A|" + key_id_of(key));
  EXPECT_JSON(find_doc(with, "character", "A")->payload["shared"], "{}");

  // A new nonce each time, the same digest while the section is unchanged; a new revision, a
  // new digest.
  const auto again = build_stats_documents(db, policy, 0, key);
  const DocumentItem& a2 = *find_doc(again, "private-blob", "A");
  EXPECT_NE(a2.payload["blob"]["nonce"], a.payload["blob"]["nonce"]);
  EXPECT_NE(a2.payload["blob"]["ct"], a.payload["blob"]["ct"]);
  // Nonce and ciphertext differ on each build, so a digest that depended on them would make
  // unchanged data look new.
  EXPECT_EQ(a2.digest, a.digest);
  const auto revised = build_stats_documents(db, policy, 1, key);
  // The revision enters the digests of both kinds, although the data is the same.
  EXPECT_NE(find_doc(revised, "private-blob", "A")->digest, a.digest);
  EXPECT_NE(find_doc(revised, "character", "A")->digest, find_doc(with, "character", "A")->digest);

  for (const char* bad : {R"({"private": [1]})", R"({"private": "x"})", "3", "null"})
    EXPECT_TRUE(build_stats_documents(Json::parse(bad), policy, 0, key).empty()) << bad;
}

// Values no addon writes, which a damaged or edited file may hold, still give documents.
TEST(StatsDocuments, AbsurdValuesNeitherOverflowNorThrow) {
  // Numbers beyond the signed 64-bit range are held at its nearest end, so 1e300 becomes
  // 9223372036854775807. A time that far out can't be written as a date and becomes null.
  const Json db = Json::parse(R"({"chars": {"X": {
      "level": 1e300, "sex": -1e300, "guildRankIndex": 18446744073709551615, "updatedAt": -9223372036854775808,
      "serverUpdatedAt": 1.5, "avgItemLevel": "62", "gear": "16914", "talents": {"trees": 5, "groups": {"1": 5},
      "treeID": "0"}, "professions": "x", "attunements": 5,
      "look": {"appearance": {"1": {"slot": 1e300}}, "hidden": [], "customisation": {"options": {"1": {"id": 1e300}}}}}},
    "private": {"X": {"money": -1e300, "moneyAt": 9223372036854775807, "bags": {"containers": {"1": {"items": {"9": "1:1:1"}}}},
      "bank": {"at": 1e300}, "mail": {"at": -1e300, "mails": "x"}}}})");
  std::vector<DocumentItem> docs;
  // The revision sits at the limit as well, so adding to it anywhere would overflow.
  ASSERT_NO_THROW(docs = build_stats_documents(db, constant_character_policy(), 9223372036854775807, test_key()));
  ASSERT_EQ(kinds_and_subjects(docs), (std::vector<std::string>{"character X", "private-blob X"}));
  const Json& c = docs[0].payload;
  EXPECT_EQ(c["level"], 9223372036854775807);
  // Taken from the limits because C++ has no literal for the smallest value: the minus sign is
  // applied to a number that is already too large.
  EXPECT_EQ(c["sex"], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(c["guild_rank_index"], 9223372036854775807);
  EXPECT_TRUE(c["updated_at"].is_null());
  EXPECT_EQ(c["server_updated_at"], 1);
  EXPECT_JSON(c["look"]["customisation"]["options"][0]["id"], "9223372036854775807");
  // The slot is held at the same limit as the option id above, but slots have a range, so this
  // entry is dropped.
  EXPECT_TRUE(c["look"]["appearance"].empty());
  // The times of the money, bank and mail are all out of range, and the bags have none, so no
  // latest time is left.
  EXPECT_TRUE(docs[1].payload["taken_at"].is_null());
  const auto section = open_blob(test_key(), docs[1].payload["blob"]);
  ASSERT_TRUE(section);
  EXPECT_JSON(Json::parse(*section)["money"], "-9223372036854775808");
}

// A realistic file of three characters on two realms: one private, one sharing its gold, one
// sharing bags and bank. The expected documents are kept beside it; the random parts of the
// blobs are compared after opening them.
TEST(StatsDocuments, GoldenDocumentsOfTheFixture) {
  const std::filesystem::path dir = std::filesystem::path(KV_TEST_FIXTURES_DIR) / "stats";
  const auto db = read_stats_saved_data(dir / "VI-Divav.lua");
  ASSERT_TRUE(db) << db.error();
  EXPECT_JSON(Json(build_client_block(*db)),
              R"({"client_build":"61582","client_version":"1.15.7","interface":11507,"project_id":2,"schema":2,"version":"2.3.0"})");

  const PrivateKey key = test_key();
  // The third character isn't listed, so it falls to CharChoice{} and is the private one.
  const auto policy = policy_of({{"Borka-Firemaw", shares(true, false, false)},
                                 {"Cendra-Gehennas", shares(false, true, true)}});
  // The stored digests were made with revision 7, so another number here would change them all.
  const auto docs = build_stats_documents(*db, policy, 7, key);
  // Holds the expected private sections by subject, against which the opened blobs are compared.
  const auto sections_text = read_file(dir / "VI-Divav.private.json");
  ASSERT_TRUE(sections_text) << sections_text.error();
  const Json sections = Json::parse(*sections_text);
  Json written = Json::array();
  for (const auto& d : docs) {
    Json payload = d.payload;
    if (d.kind == kKindPrivateBlob) {
      const auto plain = open_blob(key, payload["blob"]);
      ASSERT_TRUE(plain) << d.subject;
      EXPECT_EQ(*plain, dumped(sections.at(d.subject))) << d.subject;
      // Replaced after the blob has been opened, since opening needs the real values. The rest of
      // the blob and its digest are still compared with the stored ones.
      payload["blob"]["nonce"] = "(random)";
      payload["blob"]["ct"] = "(random)";
    }
    written.push_back(Json{{"kind", d.kind}, {"subject", d.subject}, {"characters", d.characters},
                           {"payload", payload}, {"digest", d.digest}});
  }
  const auto documents_text = read_file(dir / "VI-Divav.documents.json");
  ASSERT_TRUE(documents_text) << documents_text.error();
  // Compared as indented text, so a failure shows the differing lines. The order of the documents
  // counts too, because they are written as an array.
  EXPECT_EQ(dump_pretty(written), dump_pretty(Json::parse(*documents_text)));
}

}  // namespace
}  // namespace kv
