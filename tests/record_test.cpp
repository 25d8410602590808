// The strict record reader: one table of fields read from text (with positions) and from a
// parsed value (without).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

#include "core/record.hpp"
#include "support/expected.hpp"

namespace kv::rec {
namespace {

// Its one field is not required, so an empty array reads as a default Inner: the text
// `["a",1,null,[],[],0,9]` gets past its fourth element and fails only at the extra seventh.
struct Inner {
  bool flag = false;
  bool operator==(const Inner&) const = default;
};

// A field the input leaves out keeps the initializer given here, as `ratio` stays 0 when an array
// stops after three elements.
struct Rec {
  std::string name;
  uint32_t count = 7;
  std::optional<std::string> note;
  Inner inner;
  std::vector<int64_t> values;
  double ratio = 0;
};

// The name given to the record is the one that messages print, as in "expected struct Inner".
Reader<Inner> inner_reader() {
  return record_reader(Record<Inner>{"Inner", {field("flag", &Inner::flag, Reader<bool>(read_bool))}});
}

// The order of these entries gives each field its place in the array form: `["y", 4, "n"]` fills
// name, count and note. Only `name` must be present. Adding or moving an entry changes expected
// texts below, such as "with 6 elements" and the array whose seventh element is one too many.
Reader<Rec> rec_reader() {
  return record_reader(Record<Rec>{
      "Rec",
      {required("name", &Rec::name, Reader<std::string>(read_string)),
       field("count", &Rec::count, Reader<uint32_t>(read_u32)),
       field("note", &Rec::note, optional(Reader<std::string>(read_string))),
       field("inner", &Rec::inner, inner_reader()),
       field("values", &Rec::values, list(Reader<int64_t>(read_i64))),
       field("ratio", &Rec::ratio, Reader<double>(read_f64))}});
}

// Turns a successful read into "ok", so a case that wrongly succeeds shows up as a text mismatch
// instead of asking a good result for its error.
std::string text_error(std::string_view text) {
  auto r = read_text(text, rec_reader());
  return r ? std::string("ok") : r.error();
}

TEST(RecordReader, ReadsObjectAndArrayForms) {
  // The unknown member must be skipped with everything nested in it. `inner` comes in array form
  // inside an object, so the two forms can be mixed at different depths.
  auto a = read_text(R"({"name":"x","count":3,"unknown":{"deep":[1,2,{"a":null}]},"inner":[true],"values":[-5,6]})",
                     rec_reader());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->name, "x");
  EXPECT_EQ(a->count, 3u);
  EXPECT_FALSE(a->note);
  EXPECT_TRUE(a->inner.flag);
  EXPECT_EQ(a->values, (std::vector<int64_t>{-5, 6}));

  // Three elements are enough because the fields after `note` are not required. The blanks around
  // the brackets, line break and tab included, must not count as trailing characters.
  auto b = read_text(" [\"y\", 4, \"n\"]\r\n\t", rec_reader());
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->name, "y");
  EXPECT_EQ(b->count, 4u);
  EXPECT_EQ(b->note, "n");
  EXPECT_EQ(b->ratio, 0);

  // `2` has no point or exponent, yet a double field takes it; the reverse, 14.0 for an integer
  // field, is refused in the next test.
  auto c = read_text(R"({"name":"z","ratio":2})", rec_reader());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ratio, 2.0);
}

// Columns count the bytes consumed on the current line, from 0 for an empty text, and a line feed
// starts the count again. A wrong scalar is reported at its last byte: in `{"name":5}` the 5 is
// byte 9. An object in place of a list is reported before its brace is consumed, hence 21, the
// colon, for `values`. A repeated field is caught at the closing quote of its second key, byte 18,
// and a missing one at the closing brace. The byte FF is reported at the closing quote after it,
// 11.
TEST(RecordReader, TextErrorsCarryPositions) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","count":"3"})", "invalid type: string \"3\", expected u32 at line 1 column 23"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"a","count":14.0})", "invalid type: floating point `14.0`, expected u32 at line 1 column 24"},
      {R"({"name":"a","count":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 23"},
      {R"({"name":"a","inner":null})", "invalid type: null, expected struct Inner at line 1 column 24"},
      {R"({"name":"a","inner":{"flag":"yes"}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 33"},
      {R"({"name":"a","values":{}})", "invalid type: map, expected a sequence at line 1 column 21"},
      {"{\"name\":\"a\",\n\"values\":[1,\n9223372036854775808]}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 3 column 19"},
      {R"("text")", "invalid type: string \"text\", expected struct Rec at line 1 column 6"},
      {"[]", "invalid length 0, expected struct Rec with 6 elements at line 1 column 2"},
      {R"(["a",1,null,[],[],0,9])", "trailing characters at line 1 column 21"},
      {R"({"name":"a"} {})", "trailing characters at line 1 column 14"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({name:1})", "key must be a string at line 1 column 2"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {R"({"name":"a\q"})", "invalid escape at line 1 column 12"},
      {R"({"name":tru})", "expected ident at line 1 column 12"},
      {R"({"name":"a","count":01})", "invalid number at line 1 column 22"},
      {"{\"name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"name\":\"\xFF\"}", "invalid unicode code point at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.error) << c.text;
}

// A parsed value no longer has its text, so the same messages come without line and column. The
// overlong array also differs in wording: here its length of 7 is known, while the text reader
// meets the seventh element only after reading six and calls it trailing characters.
TEST(RecordReader, ValueErrorsCarryNoPosition) {
  struct Case {
    Json value;
    std::string_view error;
  } cases[] = {
      {Json::parse(R"({"count":1})"), "missing field `name`"},
      {Json::parse(R"({"name":"a","count":-1})"), "invalid value: integer `-1`, expected u32"},
      {Json::parse(R"({"name":"a","count":1.5})"), "invalid type: floating point `1.5`, expected u32"},
      {Json::parse(R"(["a",1,null,[],[],0,9])"), "invalid length 7, expected fewer elements in array"},
      {Json::parse("[]"), "invalid length 0, expected struct Rec with 6 elements"},
      {Json(nullptr), "invalid type: null, expected struct Rec"},
      {Json(true), "invalid type: boolean `true`, expected struct Rec"},
  };
  for (const auto& c : cases) {
    auto r = read_value(c.value, rec_reader());
    // Fatal, because the next line takes the error, which a successful result does not have.
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error(), c.error) << c.value.dump();
  }
}

TEST(RecordReader, StringsAndNumbers) {
  auto r = read_text(R"({"name":"\u00e9\ud83d\ude00\n\"\/","values":[0,-9223372036854775808],"ratio":-0})",
                     rec_reader());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "\xC3\xA9\xF0\x9F\x98\x80\n\"/");
  EXPECT_EQ(r->values, (std::vector<int64_t>{0, INT64_MIN}));
  // "-0" reads as a float, so an integer field refuses it.
  EXPECT_EQ(text_error(R"({"name":"a","count":-0})"),
            "invalid type: floating point `-0.0`, expected u32 at line 1 column 22");
}

// A float reads as the double nearest to its text, in every form: exponents, the subnormal range
// and its edge, 17 significant digits, the largest double, a negative zero. Only a number beyond
// the largest double is refused; one too close to zero reads as a zero of its sign.
TEST(RecordReader, FloatsToTheNearestDouble) {
  // kTiny is the smallest subnormal, about 4.94e-324, and half of it decides what becomes zero:
  // 2.4703282292062328e-324 lies just above the half and rounds up to kTiny,
  // 2.4703282292062327e-324 lies just below and rounds to 0.
  const double kMax = std::numeric_limits<double>::max(), kTiny = std::numeric_limits<double>::denorm_min();
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and the tie goes to the even one,
  // 9007199254740992. At the top, 1.7976931348623158e308 still rounds down to kMax, while the same
  // digits ending in 9 stand in the refused table.
  const struct {
    const char* text;
    double value;
  } reads[] = {
      {"1e5", 1e5},
      {"1E+2", 100.0},
      {"-2.5e-3", -0.0025},
      {"12e-1", 1.2},
      {"1.5E300", 1.5e300},
      {"5e-324", kTiny},
      {"2.2250738585072009e-308", std::bit_cast<double>(std::uint64_t{0x000FFFFFFFFFFFFF})},
      {"2.4703282292062328e-324", kTiny},
      {"2.4703282292062327e-324", 0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.30000000000000004", 0.1 + 0.2},
      {"9007199254740993.0", 9007199254740992.0},
      {"1.7976931348623157e308", kMax},
      {"1.7976931348623158e308", kMax},
      {"-0", -0.0},
      {"-0.0", -0.0},
      {"-0e7", -0.0},
      {"0.0", 0.0},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.text);
    const auto r = read_text(c.text, Reader<double>(read_f64));
    ASSERT_TRUE(r) << r.error();
    // Bits are compared because == holds 0.0 and -0.0 equal and would miss a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*r), std::bit_cast<std::uint64_t>(c.value)) << *r;
  }
  // A text that stops inside a number is an EOF error, as `1.` or `1e+`, while a wrong character
  // there is an invalid number, as the `e` of `1.e5` at column 3. In `0x10` the 0 is a complete
  // number, so the x counts as trailing.
  const struct {
    const char* text;
    std::string error;
  } refused[] = {
      {"1.7976931348623159e308", "number out of range at line 1 column 22"},
      {"1e309", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"01.5", "invalid number at line 1 column 2"},
      {"0x10", "trailing characters at line 1 column 2"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
  };
  for (const auto& c : refused) {
    const auto r = read_text(c.text, Reader<double>(read_f64));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(RecordReader, NestingLimit) {
  // The enclosing object is a level too, so 127 arrays make 128, the deepest that reads. `x` is no
  // field of Rec, so the limit also holds while skipping. In the second text the 16 bytes before
  // the brackets plus 128 give column 144: the error comes at the bracket that goes too deep.
  std::string ok = R"({"name":"a","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(text_error(ok), "ok");
  std::string deep = R"({"name":"a","x":)" + std::string(128, '[') + std::string(128, ']') + "}";
  EXPECT_EQ(text_error(deep), "recursion limit exceeded at line 1 column 144");
}

TEST(RecordReader, WordsAndAnyValues) {
  enum class W { A, B };
  auto reader = word_of<W>("W", {{"a", W::A}, {"b", W::B}});
  ASSERT_SUCCEEDS_WITH(read_text("\"b\"", reader), W::B);
  // A word may also come as an object whose single key is the word and whose value is null.
  ASSERT_SUCCEEDS_WITH(read_text(R"({"a": null})", reader), W::A);
  ASSERT_FAILS_WITH(read_text("\"c\"", reader), "unknown variant `c`, expected one of `a`, `b` at line 1 column 3");
  // A repeated key in a free-form value keeps the last one, here k = 2, whereas a record refuses a
  // repeated field.
  auto any = read_text(R"({"k":1,"k":2,"f":1.5,"n":-3})", Reader<Json>(read_any));
  ASSERT_TRUE(any);
  EXPECT_EQ(*any, Json::parse(R"({"k":2,"f":1.5,"n":-3})"));
}

}  // namespace
}  // namespace kv::rec
