// Event fields: splitting the text after the event name, and the field readers.
#include <gtest/gtest.h>

#include "support/reference_fields.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "combatlog/fields.hpp"
#include "combatlog/numbers.hpp"

namespace kv {
namespace {

std::vector<std::string> split(std::string_view rest) {
  std::vector<FieldSpan> spans;
  split_fields(rest, spans);
  const EventFields f{rest, spans};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < f.size(); ++i) out.emplace_back(f.get(i));
  return out;
}

using Fields = std::vector<std::string>;

TEST(SplitFields, Table) {
  struct Case {
    std::string rest;
    Fields fields;
  } cases[] = {
      {"", {}},
      {"1", {"1"}},
      {"1,", {"1", ""}},
      {",,", {"", "", ""}},
      {"a,,b", {"a", "", "b"}},
      {" a , b ", {" a ", " b "}},  // never trimmed
      {"[1,(2,3)],4", {"[1,(2,3)]", "4"}},
      {"[(1,[2,3]),(4)],(5,6),7", {"[(1,[2,3]),(4)]", "(5,6)", "7"}},
      {"(a,b", {"(a,b"}},         // an unclosed group runs to the end
      {"a)b,c", {"a)b", "c"}},     // below depth 0 a comma still ends the field
      {"a),b),c", {"a)", "b)", "c"}},
      {"(a)),b", {"(a))", "b"}},
      // Quoted fields lose their quotes; what follows the closing quote up to the comma is dropped.
      {"\"a,b\",c", {"a,b", "c"}},
      {"\"a,b\"junk,c", {"a,b", "c"}},
      {"\"a\"junk", {"a"}},
      {"\"a\",", {"a", ""}},
      {"\"\",x", {"", "x"}},
      {"\"open,x", {"open,x"}},
      {"\"(\",\"]\",x", {"(", "]", "x"}},
      {"\"Onyxia's Lair\",9", {"Onyxia's Lair", "9"}},
      // A quote inside a plain field opens a stretch where commas and brackets do not count.
      {"a\"b,c\"d,e", {"a\"b,c\"d", "e"}},
      {"a\"b,(c,d", {"a\"b,(c,d"}},
      {"[\"x,]\",1],2", {"[\"x,]\",1]", "2"}},
      {",\"x\"", {"", "x"}},
      {"\xEC\x88\x98\xEC\xA0\x95,\"\xED\x88\xAC \xEC\x98\x81\",0x2", {"\xEC\x88\x98\xEC\xA0\x95", "\xED\x88\xAC \xEC\x98\x81", "0x2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.rest), c.fields) << c.rest;
}

TEST(SplitFields, ARealDamageLine) {
  const std::string rest =
      "Player-11-0E932E68,\"Whitejudas-Tichondrius-US\",0x511,0x80000010,Player-11-0E8D6834,"
      "\"Tophatjack-Tichondrius-US\",0x548,0x80000000,373464,\"\xEC\x88\x98\xEC\xA0\x95 \xED\x88\xAC\xEC\x98\x81"
      "\xEC\xB2\xB4\",0x2,Player-11-0E8D6834,0000000000000000,17342793,17481484,135469,16207,64136,3358,0,0,2,93,"
      "100,0,3537.07,5565.92,0,4.6177,715,138691,138690,-1,2,0,0,0,nil,nil,nil,ST";
  const Fields f = split(rest);
  ASSERT_EQ(f.size(), 41u);  // this game version writes a unit block of 19 fields
  EXPECT_EQ(f[1], "Whitejudas-Tichondrius-US");
  EXPECT_EQ(f[8], "373464");
  EXPECT_EQ(f[11], "Player-11-0E8D6834");
  EXPECT_EQ(f[30], "138691");
  EXPECT_EQ(f[40], "ST");
}

TEST(SplitFields, KeepsTheListsRoom) {
  std::vector<FieldSpan> spans;
  spans.reserve(64);
  const auto* before = spans.data();
  split_fields("a,b,c", spans);
  split_fields("", spans);
  EXPECT_TRUE(spans.empty());
  EXPECT_EQ(spans.data(), before);
}

TEST(TrimWhiteSpace, UnicodeBlanksAtBothEnds) {
  EXPECT_EQ(trim_white_space("\t a b \r\n"), "a b");
  EXPECT_EQ(trim_white_space("\xE2\x80\x83x\xE3\x80\x80"), "x");          // em space, ideographic space
  EXPECT_EQ(trim_white_space("\xC2\x85\xC2\xA0"), "");                    // next line, no-break space
  EXPECT_EQ(trim_white_space("\xC3\xA9"), "\xC3\xA9");                    // é is no blank
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");    // zero width space is not White_Space
  EXPECT_EQ(trim_white_space("\xFF" "a\xE2\x80"), "\xFF" "a\xE2\x80");    // invalid bytes stop the trim
  EXPECT_EQ(trim_white_space(""), "");
}

EventFields one(const std::string& text, std::vector<FieldSpan>& spans) {
  spans = {{0, text.size()}};
  return EventFields{text, spans};
}

TEST(FieldReaders, Int) {
  struct Case {
    std::string text;
    std::optional<uint32_t> value;
  } cases[] = {
      {" 42 ", 42}, {"+7", 7}, {"0", 0}, {"007", 7}, {"4294967295", 4294967295u}, {"\xC2\xA0" "5", 5},
      {"-1", {}},   {"4294967296", {}}, {"", {}},   {"+", {}},  {"-", {}},       {"4 2", {}},
      {"0x10", {}}, {"1.0", {}},        {"++1", {}}, {" ", {}},
  };
  std::vector<FieldSpan> spans;
  for (const auto& c : cases) EXPECT_EQ(one(c.text, spans).int_(0), c.value) << c.text;
}

TEST(FieldReaders, Integer) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  } cases[] = {
      {"12.9", 12},
      {"-0.5", 0},
      {"-12.9", -12},
      {" -12 ", -12},
      {"+5", 5},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", kMax},   // too large for an integer: read as a number, clamped
      {"-9223372036854775809", kMin},
      {"1e3", 1000},
      {"1.5e400", kMax},
      {"-inf", kMin},
      {"NaN", 0},
      {".5", 0},
      {"3537.07", 3537},
      {"abc", {}},
      {"", {}},
      {"0x10", {}},
      {"1e", {}},
      {"1 000", {}},
      {"nan(1)", {}},
      {"1.5E2", 150},
      {"4.9e-324", 0},
      {"-1e-400", 0},
      {"-0.0", 0},
      {"12345678901234567.9", 12345678901234568},
      {"1e19", kMax},
      {"-1e400", kMin},
      {"1e+", {}},
      {"1.2.3", {}},
  };
  std::vector<FieldSpan> spans;
  for (const auto& c : cases) EXPECT_EQ(one(c.text, spans).integer(0), c.value) << c.text;
}

// The decimal numbers of the log (amounts read as integers, time-zone hours): the double nearest
// to the text in every form, out of range as an infinity or a zero of the text's sign.
TEST(FieldReaders, DecimalNumbers) {
  const double kInf = std::numeric_limits<double>::infinity(), kMax = std::numeric_limits<double>::max();
  const double kTiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    std::string text;
    std::optional<double> value;
  } cases[] = {
      {"1e3", 1000.0},
      {"+2.5E-3", 0.0025},
      {"12e-1", 1.2},
      {"1.", 1.0},
      {".5", 0.5},
      {"5e-324", kTiny},
      {"2.2250738585072009e-308", std::bit_cast<double>(std::uint64_t{0x000FFFFFFFFFFFFF})},
      {"2.4703282292062328e-324", kTiny},
      {"2.4703282292062327e-324", 0.0},
      {"-1e-400", -0.0},
      {"0.30000000000000004", 0.1 + 0.2},
      {"12345678901234567.9", 12345678901234568.0},
      {"1.7976931348623158e308", kMax},
      {"1.7976931348623159e308", kInf},
      {"-1e400", -kInf},
      {"-0", -0.0},
      {"-0.0", -0.0},
      {"Infinity", kInf},
      {"-INF", -kInf},
      {"", {}},
      {"-", {}},
      {".", {}},
      {"1e", {}},
      {"1e+", {}},
      {"1.2.3", {}},
      {"++1", {}},
      {"+-1", {}},
      {" 1", {}},
      {"1 ", {}},
      {"0x10", {}},
      {"1,5", {}},
      {"nan(1)", {}},
      {"infinit", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<double> v = combatlog::parse_f64(c.text);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << (v ? *v : 0.0);
    if (v) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*v), std::bit_cast<std::uint64_t>(*c.value)) << *v;
    }
  }
  EXPECT_TRUE(std::isnan(combatlog::parse_f64("NaN").value_or(0)));
  EXPECT_TRUE(std::isnan(combatlog::parse_f64("-nan").value_or(0)));
}

TEST(FieldReaders, Flags) {
  struct Case {
    std::string text;
    uint32_t value;
  } cases[] = {
      {"0x511", 0x511},     {"511", 0x511},        {"0X1f", 0x1f}, {" 0x80000010 ", 0x80000010u},
      {"0xFFFFFFFF", ~0u},  {"0x+10", 0x10},       {"zz", 0},      {"0x", 0},
      {"", 0},              {"0x100000000", 0},    {"-1", 0},      {"0x0x1", 0},
  };
  std::vector<FieldSpan> spans;
  for (const auto& c : cases) EXPECT_EQ(one(c.text, spans).flags(0), c.value) << c.text;
}

TEST(FieldReaders, OptStringAndOutOfRange) {
  std::vector<FieldSpan> spans;
  EXPECT_EQ(one("nil", spans).opt_string(0), std::nullopt);
  EXPECT_EQ(one(" nil", spans).opt_string(0), " nil");
  EXPECT_EQ(one("Nil", spans).opt_string(0), "Nil");
  EXPECT_EQ(one("", spans).opt_string(0), std::nullopt);
  const EventFields f = one("5", spans);
  EXPECT_EQ(f.get(1), "");
  EXPECT_EQ(f.int_(1), std::nullopt);
  EXPECT_EQ(f.integer(7), std::nullopt);
  EXPECT_EQ(f.flags(1), 0u);
  EXPECT_EQ(f.opt_string(1), std::nullopt);
}

TEST(UnitGuid, Kinds) {
  for (std::string_view yes : {"0000000000000000", "Player-11-0E8D6834", "Creature-0-3021-1552-5936-244905-000033275C",
                               "Pet-0-3135-2552-10094-165189-05042DB545", "Vehicle-0-1", "GameObject-0-1", "Vignette-0"})
    EXPECT_TRUE(is_unit_guid(yes)) << yes;
  for (std::string_view no : {"", "nil", "00000000000000000", "000000000000000", "player-11-1", "Player", "Item-1",
                              " Player-1", "BUFF"})
    EXPECT_FALSE(is_unit_guid(no)) << no;
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using kv::testing::split_plainly;


TEST(SplitFields, AgreesWithThePlainRulesAtEveryLength) {
  std::mt19937 rng(7);
  const std::string alphabet = ",,,,\"()[]ab \xC3\xB8";
  for (int round = 0; round < 20000; ++round) {
    const std::size_t len = rng() % 200;
    std::string rest;
    for (std::size_t i = 0; i < len; ++i) rest += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(split(rest), split_plainly(rest)) << rest;
  }
}

// Long texts with many fields, the bytes that sit between the marks in value (# $ % & ' \ * +),
// and one list used again and again, holding more or fewer spans than the next text gives.
TEST(SplitFields, AgreesWithThePlainRulesOnLongTextsInOneList) {
  std::mt19937 rng(11);
  const std::string with_brackets = ",,,,,,\"\"()[]#$%&'\\*+!-.ab9 \xC3\xB8";
  const std::string without = ",,,,,,,,\"#$%&'\\*+!-.ab9 \xC3\xB8";  // so that fields stay many
  std::vector<FieldSpan> spans;
  for (int round = 0; round < 3000; ++round) {
    const std::string& alphabet = round % 2 ? with_brackets : without;
    const std::size_t len = round % 7 == 0 ? rng() % 20 : rng() % 1500;
    std::string rest;
    for (std::size_t i = 0; i < len; ++i) rest += alphabet[rng() % alphabet.size()];
    split_fields(rest, spans);
    const EventFields f{rest, spans};
    std::vector<std::string> got;
    for (std::size_t i = 0; i < f.size(); ++i) got.emplace_back(f.get(i));
    ASSERT_EQ(got, split_plainly(rest)) << rest;
  }
}

TEST(SplitFields, QuotedFieldsAcrossEveryBlockEdge) {
  // A quoted field, and what follows its closing quote, placed at every offset around the 64-byte
  // blocks the splitter reads in.
  for (std::size_t at = 0; at < 200; ++at) {
    for (const std::string tail : {"\"Kael'thas, the \\Sun\",x,1", "\"a\"b(c,d", "\"#$%&\"]x,[y,z]", "\"open,(x"}) {
      const std::string rest = std::string(at, '1') + "," + tail;
      EXPECT_EQ(split(rest), split_plainly(rest)) << rest;
    }
  }
}

}  // namespace
}  // namespace kv
