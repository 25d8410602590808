// The app's JSON texts feed digests that the service compares across versions: they must stay
// exactly nlohmann's own dump, compact and pretty, whatever the values hold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/json.hpp"

namespace kv {
namespace {

// An indent of -1 keeps everything on one line, and ensure_ascii off leaves valid non-ASCII text
// as it is. The replace handler writes U+FFFD for invalid UTF-8, where the default strict handler
// would throw on inputs such as "bad \xff byte".
std::string nlohmann_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string nlohmann_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

void expect_same_texts(const Json& v) {
  EXPECT_EQ(dump_compact(v), nlohmann_compact(v));
  EXPECT_EQ(dump_pretty(v), nlohmann_pretty(v));
  // The ordered value is parsed from text that is already repaired, so invalid bytes reach only
  // the two checks above. With exceptions off, a parse that fails gives a discarded value, and the
  // ordered checks are then skipped.
  const OrderedJson ordered = OrderedJson::parse(nlohmann_compact(v), nullptr, false);
  if (!ordered.is_discarded()) {
    EXPECT_EQ(dump_compact(ordered), ordered.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    EXPECT_EQ(dump_pretty(ordered), ordered.dump(2, ' ', false, OrderedJson::error_handler_t::replace));
  }
}

TEST(JsonWriter, SameTextsAsNlohmann) {
  const Json cases[] = {
      Json(),
      Json(true),
      Json(false),
      Json(0),
      Json(-1),
      Json(std::numeric_limits<int64_t>::min()),
      Json(std::numeric_limits<int64_t>::max()),
      Json(std::numeric_limits<uint64_t>::max()),
      Json(0.0),
      Json(-0.0),
      Json(12.3),
      Json(1e300),
      Json(-2.5e-300),
      Json(std::nan("")),
      Json(std::numeric_limits<double>::infinity()),
      Json(0.1 + 0.2),
      Json(""),
      Json("plain"),
      Json("Ælfwynn-Silvermoon-EU 랩터"),
      Json("quote \" backslash \\ slash /"),
      Json(std::string("control \x01\x1f\t\n\r\b\f and nul ") + '\0'),
      Json("\x7f delete stays"),
      Json("bad \xff byte"),
      Json("cut \xe2\x82"),
      Json("overlong \xc0\xaf and surrogate \xed\xa0\x80"),
      Json("\xf4\x90\x80\x80 beyond U+10FFFF"),
      Json::object(),
      Json::array(),
      Json{{"a", Json::array()}, {"b", Json::object()}, {"c", {1, 2, {{"d", nullptr}}}}},
      Json{{"bad key \xfe", 1}, {"k\"ey", "v"}},
      Json::array({Json::array({Json::array()}), Json::object({{"x", Json::array({1.5, "s"})}})}),
  };
  for (const Json& v : cases) expect_same_texts(v);
}

// Down to depth 3 all eight kinds can come up; from depth 4 on pick(6) leaves only cases 0 to 5,
// the scalars, which is what ends the recursion.
Json random_value(std::mt19937_64& rng, int depth) {
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  const auto text = [&] {
    static const std::string pieces[] = {"a", "Zoë", "\"", "\\", "\n", "\x01", "\xff", "\xc3", "\xe2\x82\xac", " ", "nil"};
    std::string s;
    // The 11 must equal the number of pieces. No piece starts with a continuation byte, so "\xc3"
    // stays a broken sequence whatever follows it.
    for (int i = pick(6); i > 0; --i) s += pieces[pick(11)];
    return s;
  };
  switch (depth > 3 ? pick(6) : pick(8)) {
    case 0: return Json();
    case 1: return Json(pick(2) == 0);
    case 2: return Json(static_cast<int64_t>(rng()));
    case 3: return Json(static_cast<uint64_t>(rng()));
    case 4: {
      // Random bits reach NaN, infinities and subnormals, which arithmetic on small numbers would
      // hardly give; the other half are short decimals from 0 to 9999.9.
      double d;
      const uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
      return Json(pick(2) == 0 ? d : static_cast<double>(pick(100000)) / 10);
    }
    case 5: return Json(text());
    case 6: {
      Json a = Json::array();
      for (int i = pick(4); i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      // Texts may repeat or be empty, so a later value can replace an earlier one and the object
      // may end up with fewer members than rounds.
      for (int i = pick(4); i > 0; --i) o[text()] = random_value(rng, depth + 1);
      return o;
    }
  }
}

TEST(JsonWriter, SameTextsForRandomValues) {
  // A fixed seed gives the same 3000 values on each run, so a mismatch can be reproduced.
  std::mt19937_64 rng(20261030);
  for (int i = 0; i < 3000; ++i) expect_same_texts(random_value(rng, 0));
}

TEST(JsonWriter, AppendsAfterWhatIsThere) {
  const Json v = {{"k", {1, 2}}};
  std::string out = "x";
  append_compact(out, v);
  append_pretty(out, v);
  EXPECT_EQ(out, "x" + nlohmann_compact(v) + nlohmann_pretty(v));
}

}  // namespace
}  // namespace kv
