// The field readers, time stamps, digests and item texts that every document builder shares.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "addon_data/digest.hpp"
#include "addon_data/fields.hpp"
#include "addon_data/items.hpp"
#include "core/json.hpp"

namespace kv {
namespace {

// Pins how loosely typed saved data becomes typed values, ISO time texts, digests and item
// records, by running tables of inputs against exact expected results. Most tables state absence
// as well as value: an empty optional or a null pointer means the reader has to give nothing
// rather than a zero or an empty text. Digests and item records are checked through their compact
// JSON text, so a change in number format or key order shows up as a failure. The item tests build
// on the list walk, feeding its entries to a cursor that the item parsers advance.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The dump keeps 12 and 12.0 apart, which Json's own == does not.
std::string dumped(const Json& v) { return dump_compact(v); }

TEST(StatsFieldReaders, CoerceOneWayEverywhere) {
  const Json o = Json::parse(R"({"int": 12, "up": 12.9, "down": -12.9, "text": "12", "empty": "",
    "yes": true, "table": {"a": 1}, "list": [1], "null": null, "huge": 1e300, "tiny": -1e300,
    "edge": -9223372036854775808.0, "u": 18446744073709551615, "secs": 0})");
  struct Case {
    const char* name;
    std::optional<std::int64_t> i64;
    std::optional<double> f64;
    std::optional<std::string> text;
  };
  // Numbers are cut toward zero for the integer reader, so -12.9 gives -12, and values outside 64
  // bits stop at the nearest limit: 1e300 and the largest unsigned value both give kMax. Types
  // don't convert into each other: the text "12" is no number, 12 is no text and true is neither.
  // An empty text reads as absent, just like a missing member.
  const std::vector<Case> cases = {
      {"int", 12, 12.0, {}},
      {"up", 12, 12.9, {}},
      {"down", -12, -12.9, {}},
      {"text", {}, {}, "12"},
      {"empty", {}, {}, {}},
      {"yes", {}, {}, {}},
      {"table", {}, {}, {}},
      {"list", {}, {}, {}},
      {"null", {}, {}, {}},
      {"missing", {}, {}, {}},
      {"huge", kMax, 1e300, {}},
      {"tiny", kMin, -1e300, {}},
      {"edge", kMin, -9223372036854775808.0, {}},
      {"u", kMax, 18446744073709551615.0, {}},
  };
  for (const auto& c : cases) {
    // Comparing whole optionals checks presence and value together, so a reader that returned 0
    // for an absent number would fail here.
    EXPECT_EQ(json_i64_field(o, c.name), c.i64) << c.name;
    EXPECT_EQ(json_f64_field(o, c.name), c.f64) << c.name;
    EXPECT_EQ(json_string_field(o, c.name), c.text) << c.name;
  }
  // A NaN (never read from a file, but possible in a built value) is 0.
  EXPECT_EQ(json_i64_field(Json{{"nan", std::nan("")}}, "nan"), 0);
  // No object, no member.
  for (const Json& v : {Json(), Json(5), Json("x"), Json::array({1})}) {
    // The name "0" matters for the array, which does have an element at position 0; a reader by
    // name must not find it.
    EXPECT_FALSE(json_i64_field(v, "0"));
    EXPECT_FALSE(json_string_field(v, "0"));
  }
  // Zero is a real time, the epoch, and must not be taken for an absent value.
  EXPECT_EQ(json_timestamp_field(o, "secs"), "1970-01-01T00:00:00Z");
  EXPECT_EQ(json_timestamp_field(o, "up"), "1970-01-01T00:00:12Z");
  EXPECT_TRUE(json_timestamp_field(o, "text").is_null());
  // The integer reader gives kMax for 1e300, which lies far past the last second that can be
  // written as a date, so the result is null.
  EXPECT_TRUE(json_timestamp_field(o, "huge").is_null());
}

std::vector<std::int64_t> indexes(const LuaEntries& entries) {
  std::vector<std::int64_t> out;
  for (const auto& e : entries) out.push_back(e.index);
  return out;
}

TEST(StatsFieldReaders, LuaListsComeInIndexOrder) {
  const Json holes = Json::parse(R"({"10": "j", "2": "b", "x": "no", "1": "a"})");
  // The order is by number: as text, "10" would come before "2". The key "x" is no integer and is
  // dropped.
  EXPECT_EQ(indexes(lua_list_entries(&holes)), (std::vector<std::int64_t>{1, 2, 10}));
  const Json array = Json::parse(R"(["a", "b", "c"])");
  EXPECT_EQ(indexes(lua_list_entries(&array)), (std::vector<std::int64_t>{1, 2, 3}));
  // Array elements are numbered from 1 as in Lua, so the entry at position 2 has index 3 and holds
  // "c".
  EXPECT_EQ(*lua_list_entries(&array)[2].value, "c");
  // Signs and leading zeros count; equal values keep key order; beyond 64 bits, blanks and a
  // lone sign are not indexes.
  const Json odd = Json::parse(
      R"({"+1": "p", "01": "z", "1": "o", "-3": "m", "99999999999999999999": 0, " 4": 0, "-": 0, "": 0})");
  const auto entries = lua_list_entries(&odd);
  EXPECT_EQ(indexes(entries), (std::vector<std::int64_t>{-3, 1, 1, 1}));
  EXPECT_EQ(*entries[1].value, "p");  // "+1" < "01" < "1" as bytes
  EXPECT_EQ(*entries[2].value, "z");
  const Json number = 5;
  EXPECT_TRUE(lua_list_entries(&number).empty());
  EXPECT_TRUE(lua_list_entries(nullptr).empty());
}

TEST(StatsFieldReaders, UtcTimestamps) {
  struct Case {
    std::int64_t secs;
    const char* text;  // nullptr: null
  };
  // Times before the epoch must round down to the day: -86401 is day -2 plus 86399 seconds, hence
  // 23:59:59 on December 30, where cutting toward zero would pick the wrong day. Years past 9999
  // carry a plus sign and years before 0 a minus sign. The two rows at each far end mark the last
  // second that formats and the first that gives null.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-86400, "1969-12-31T00:00:00Z"},
      {-86401, "1969-12-30T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1718035200, "2024-06-10T16:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "+10000-01-01T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-62167219201, "-0001-12-31T23:59:59Z"},
      {8210298412799, "+262143-12-31T23:59:59Z"},
      {8210298412800, nullptr},
      {-8334632851200, "-262144-01-01T00:00:00Z"},
      {-8334632851201, nullptr},
      {kMax, nullptr},
      {kMin, nullptr},
  };
  for (const auto& c : cases) {
    const Json got = format_utc_timestamp(c.secs);
    if (c.text)
      EXPECT_EQ(got, c.text) << c.secs;
    else
      EXPECT_TRUE(got.is_null()) << c.secs << " gave " << dumped(got);
  }
}

// The digests depend on the exact compact text; the expected values were computed apart from
// this code (SHA-256 and HMAC-SHA-256 of the label, a zero byte and this text).
TEST(StatsDigest, PinnedTextAndDigests) {
  // Each member exercises one rule of the text: keys come out sorted though "z" is given first,
  // 12.0 and -0.0 keep their fraction and sign, and the byte \xff, which is not valid UTF-8,
  // becomes U+FFFD (ef bf bd) instead of failing.
  const Json payload = Json{{"z", 12.0},
                            {"a", "\xc3\xa9\"\n\x01\xff"},
                            {"big", 1e20},
                            {"small", 1.5e-7},
                            {"tenth", 0.1},
                            {"neg", -2.5},
                            {"u", std::numeric_limits<std::uint64_t>::max()},
                            {"i", kMin},
                            {"n", nullptr},
                            {"t", true},
                            {"list", Json::array({1, 12.0, -0.0})},
                            {"o", Json::object()}};
  EXPECT_EQ(dump_compact(payload),
            "{\"a\":\"\xc3\xa9\\\"\\n\\u0001\xef\xbf\xbd\",\"big\":1e+20,\"i\":-9223372036854775808,"
            "\"list\":[1,12.0,-0.0],\"n\":null,\"neg\":-2.5,\"o\":{},\"small\":1.5e-07,\"t\":true,"
            "\"tenth\":0.1,\"u\":18446744073709551615,\"z\":12.0}");
  // The same payload gives different digests under "session" and "character", so the label is part
  // of what is hashed.
  EXPECT_EQ(document_digest("session", payload), "3f2c898a5d0c9a7938e909f3ca7867f8");
  EXPECT_EQ(document_digest("character", payload), "9a37ffd81f859512e284e0c4c963097f");
  // Revisions 0 and -5 leave the digest equal to the one without a revision, while 3 changes it.
  EXPECT_EQ(document_digest_with_rev("character", 0, payload), "9a37ffd81f859512e284e0c4c963097f");
  EXPECT_EQ(document_digest_with_rev("character", -5, payload), "9a37ffd81f859512e284e0c4c963097f");
  EXPECT_EQ(document_digest_with_rev("character", 3, payload), "8f97bd072f3d92389fd86c0f7905cf65");

  PrivateKey key;
  // The key bytes count up from 0, giving a fixed key under which the expected digest can be
  // reproduced.
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(keyed_document_digest_with_rev(key, "private-blob:233177023adf3646", 7, payload),
            "b344cef832ab22b1796b88e8ffb02596");
  // Without the key the same bytes give another digest.
  EXPECT_NE(keyed_document_digest_with_rev(key, "private-blob:233177023adf3646", 7, payload),
            document_digest_with_rev("private-blob:233177023adf3646", 7, payload));
}

TEST(StatsItems, ItemTextForms) {
  struct Case {
    const char* text;
    const char* packed;   // the PackedItem, or nullptr when skipped
    const char* counted;  // the CountedItem, or nullptr when skipped
  };
  // The packed form reads slot, count and item; the counted form reads count and item. So
  // "3:20:6948" is slot 3 with 20 of item 6948 in one, and 3 of item 20 with enchant 6948 in the
  // other. The enchant is the second part of the item text and is left out when it is 0, missing
  // or not a number. A bad item id becomes 0, but a slot or count that does not parse skips the
  // text.
  const std::vector<Case> cases = {
      {"3:20:6948", R"({"count":20,"item":"6948","item_id":6948,"slot":3})",
       R"({"count":3,"enchant":6948,"item":"20:6948","item_id":20})"},
      {"1:1:19019:2564:0", R"({"count":1,"enchant":2564,"item":"19019:2564:0","item_id":19019,"slot":1})",
       R"({"count":1,"enchant":19019,"item":"1:19019:2564:0","item_id":1})"},
      {"2:1:19019:0", R"({"count":1,"item":"19019:0","item_id":19019,"slot":2})",
       R"({"count":2,"enchant":19019,"item":"1:19019:0","item_id":1})"},
      {"5:3", nullptr, R"({"count":5,"item":"3","item_id":3})"},
      {"5:3:", R"({"count":3,"item":"","item_id":0,"slot":5})", R"({"count":5,"item":"3:","item_id":3})"},
      {"-1:+2:abc:12", R"({"count":2,"enchant":12,"item":"abc:12","item_id":0,"slot":-1})",
       R"({"count":-1,"item":"+2:abc:12","item_id":2})"},
      {"5:6948:0", R"({"count":6948,"item":"0","item_id":0,"slot":5})",
       R"({"count":5,"item":"6948:0","item_id":6948})"},
      {" 1:1:6948", nullptr, nullptr},
      {"1:x:6948", nullptr, R"({"count":1,"enchant":6948,"item":"x:6948","item_id":0})"},
      {"99999999999999999999:1:6948", nullptr, nullptr},
      {"6948", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto packed = parse_packed_item(Json(c.text));
    // The word "skipped" stands for no result on both sides, which also keeps a null expected text
    // from reaching the string comparison.
    EXPECT_EQ(packed ? dumped(Json(*packed)) : "skipped", c.packed ? c.packed : "skipped") << c.text;
    // The counted parser takes a cursor instead of a value, so each text is wrapped in a list of
    // one; no result then means the list ended without a usable item.
    const Json list = Json::array({c.text});
    const LuaEntries entries = lua_list_entries(&list);
    LuaCursor cursor{entries};
    const auto counted = next_counted_item(cursor);
    EXPECT_EQ(counted ? dumped(Json(*counted)) : "skipped", c.counted ? c.counted : "skipped") << c.text;
  }
  EXPECT_FALSE(parse_packed_item(Json(3)));
  EXPECT_EQ(dumped(Json(parse_item_text("abc:12"))), R"({"enchant":12,"item":"abc:12","item_id":0})");
  EXPECT_EQ(dumped(Json(parse_item_text(""))), R"({"item":"","item_id":0})");

  // The walk skips what does not parse and goes on.
  const Json items = Json::parse(R"({"3": "1:1:3", "1": "bad", "2": 7, "10": "2:1:10"})");
  const LuaEntries entries = lua_list_entries(&items);
  LuaCursor cursor{entries};
  std::vector<std::int64_t> slots;
  while (auto item = next_packed_item(cursor)) slots.push_back(item->slot);
  // The slots come from the texts, not the keys: key 3 holds slot 1 and key 10 holds slot 2. Keys
  // 1 and 2, a text without parts and a number, are passed over without ending the loop.
  EXPECT_EQ(slots, (std::vector<std::int64_t>{1, 2}));
}

}  // namespace
}  // namespace kv
