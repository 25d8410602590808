/*
 * Feeds small Lua saved-variables texts to the reader and checks the JSON it builds, or the
 * message and line of the error it stops at. Most value tests are tables of input and expected
 * JSON that go through expect_values, where both sides are dumped to text and compared. Tests on
 * strings, nesting and single variables use read_saved_variable instead, which also tells a
 * missing variable from a failed read. Later tests put the reader under stress: a small thread
 * stack, a fixture file cut at each byte, and very long runs of one character. The tests share no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/fs.hpp"

#include "core/json.hpp"
#include "core/thread.hpp"
#include "engine/engine.hpp"
#include "savedvars/reader.hpp"

#include <future>

namespace kv {
namespace {

// Compared as dumped text: the dump keeps integers (10) and doubles (10.0) apart, which the
// library's own == does not.
std::string dumped(const Json& v) { return dump_compact(v); }

// A failed read becomes text that starts with "error: ", which cannot equal the dump of an
// expected object. An unexpected error thus fails the comparison and shows its message and line
// there.
std::string parsed_dump(const std::string& bytes) {
  auto r = parse_saved_variables(bytes);
  if (!r) return "error: " + r.error().message + " (line " + std::to_string(r.error().line) + ")";
  return dumped(*r);
}

// The expected text is parsed and dumped again before the comparison, so its spelling is free:
// 1e20 may stand for any way the dump writes that double. Whether a number is an integer or a
// double still matters.
struct ValueCase {
  std::string input;
  std::string expected;  // JSON text of the whole file's object
};

// The checks are non-fatal, so one wrong row does not hide the rows after it.
void expect_values(const std::vector<ValueCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(parsed_dump(c.input), dumped(Json::parse(c.expected))) << "input: " << c.input;
  }
}

// Statements need no separator, and one semicolon may follow each; a second one is an error,
// tested further down. A variable set to nil stays in the result as null, unlike a nil inside a
// table, which drops its key.
TEST(SavedVarsReader, FilesAndStatements) {
  expect_values({
      {"", "{}"},
      {"  \n\t-- only a comment\n--[[ and a\nlong one ]]\r\n", "{}"},
      {"\xEF\xBB\xBF", "{}"},
      {"\xEF\xBB\xBFx = 1", R"({"x":1})"},
      {"x = 1\nx = 2\n", R"({"x":2})"},
      {"x = nil", R"({"x":null})"},
      {"a = 1 b = 2", R"({"a":1,"b":2})"},
      {"a = 1; b = 2;", R"({"a":1,"b":2})"},
      {"A_b9 = true _ = false", R"({"A_b9":true,"_":false})"},
      // An unclosed long comment ends the input without an error.
      {"x = 1 --[==[ never closed ]]\n\n", R"({"x":1})"},
      // "--[" without a long bracket is a line comment.
      {"x = 1 --[ not long\ny = 2 --[=x\n", R"({"x":1,"y":2})"},
      {"x = --[[ inside ]] 5", R"({"x":5})"},
      {"x = 1 -- last line without a line feed", R"({"x":1})"},
  });
}

// Digits alone give an integer while it fits 64 signed bits; a point or an exponent makes a
// double, so 10 and 10.0 differ. One past the largest integer, 9223372036854775808 falls over to a
// double. `-0` is the integer 0 and loses its sign. Hex is judged by value, not by digit count, so
// a long run of leading zeros is fine. What exceeds the double range becomes null.
TEST(SavedVarsReader, Numbers) {
  expect_values({
      {"x = 10", R"({"x":10})"},
      {"x = 10.0", R"({"x":10.0})"},
      {"x = 1e5", R"({"x":100000.0})"},
      {"x = 99999999999999999999", R"({"x":1e20})"},
      {"x = 007", R"({"x":7})"},
      {"x = -0", R"({"x":0})"},
      {"x = .5", R"({"x":0.5})"},
      {"x = 5.", R"({"x":5.0})"},
      {"x = -2.5E-3", R"({"x":-0.0025})"},
      {"x = 1e+2", R"({"x":100.0})"},
      {"x = 9223372036854775807", R"({"x":9223372036854775807})"},
      {"x = -9223372036854775808", R"({"x":-9223372036854775808})"},
      {"x = 9223372036854775808", R"({"x":9.223372036854775808e18})"},
      {"x = 2.7213970157994e+16", R"({"x":2.7213970157994e16})"},
      {"x = 1e999", R"({"x":null})"},
      {"x = -1e999", R"({"x":null})"},
      // Too small for a double is zero, not null.
      {"x = 1e-400", R"({"x":0.0})"},
      {"x = 0x1F", R"({"x":31})"},
      {"x = 0XfF", R"({"x":255})"},
      {"x = -0x10", R"({"x":-16})"},
      {"x = 0x7FFFFFFFFFFFFFFF", R"({"x":9223372036854775807})"},
      {"x = 0x000000000000000000001", R"({"x":1})"},
      {"x = inf", R"({"x":null})"},
  });
}

// Doubles are the nearest to their text, in every form the reader takes: exponents, the
// subnormal range and its edge, 17 significant digits, the largest double and a negative zero.
TEST(SavedVarsReader, DoublesToTheNearest) {
  // The row with 400 zeros is 10^-401 times 10^401, which is exactly 1: digits and exponent must
  // be weighed together, as either alone lies outside the double range. In the same way `0e999` is
  // 0 and not null. The minus survives on a double zero, even on one reached by underflow.
  expect_values({
      {"x = 1E3", R"({"x":1000.0})"},
      {"x = 12e-1", R"({"x":1.2})"},
      {"x = 2.5e+300", R"({"x":2.5e300})"},
      {"x = 0e999", R"({"x":0.0})"},
      {"x = 5e-324", R"({"x":5e-324})"},
      {"x = 2.2250738585072009e-308", R"({"x":2.225073858507201e-308})"},
      {"x = 2.4703282292062328e-324", R"({"x":5e-324})"},
      {"x = 2.4703282292062327e-324", R"({"x":0.0})"},
      {"x = -1e-400", R"({"x":-0.0})"},
      {"x = 0.30000000000000004", R"({"x":0.30000000000000004})"},
      {"x = 9007199254740993.0", R"({"x":9007199254740992.0})"},
      {"x = 1.7976931348623157e308", R"({"x":1.7976931348623157e308})"},
      {"x = 1.7976931348623158e308", R"({"x":1.7976931348623157e308})"},
      {"x = 1.7976931348623159e308", R"({"x":null})"},
      {"x = 0." + std::string(400, '0') + "1e401", R"({"x":1.0})"},
      {"x = -0.0", R"({"x":-0.0})"},
      {"x = -0e5", R"({"x":-0.0})"},
      {"x = -.0", R"({"x":-0.0})"},
  });
  // The whole run of number-like characters must be judged as one number. As statements need no
  // separator, a reader that stopped after `1e5` in `1e5e5` would take the remaining `e5` for the
  // next variable's name and give another error.
  for (const char* refused : {"x = 1e5e5", "x = 1.5e3.2", "x = 1ee5", "x = .e1", "x = 1e-+5", "x = -.", "x = 0e"}) {
    const auto r = parse_saved_variables(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().message, "bad number") << refused;
  }
}

// A decimal escape takes at most three digits, so `\0651` is "A" followed by "1". An unknown
// escape keeps its backslash. A backslash before CR LF gives a single line feed, but a long
// bracket drops only a line feed that comes first, so CR LF stays there. UTF-8 is checked after
// the escapes are resolved: `\195\169` joins into a valid é, while a lone `\255` becomes the
// replacement character.
TEST(SavedVarsReader, StringEscapesAndBrackets) {
  struct Case {
    std::string input, text;
  } cases[] = {
      {R"(x = "a\65b")", "aAb"},
      {R"(x = "\0651")", "A1"},
      {R"(x = "\n\a\b\f\r\t\v\\\"\'")", "\n\a\b\f\r\t\v\\\"'"},
      {R"(x = 'say "hi"')", "say \"hi\""},
      {R"(x = "\q\x41\z")", "\\q\\x41\\z"},
      {"x = \"raw\nline\"", "raw\nline"},
      {"x = \"a\\\nb\"", "a\nb"},
      {"x = \"a\\\r\nb\"", "a\nb"},
      {"x = \"a\\\rb\"", "a\nb"},
      {"x = [[plain]]", "plain"},
      {"x = [==[a]]b]=]c]==]", "a]]b]=]c"},
      {"x = [[\nfirst line dropped]]", "first line dropped"},
      {"x = [[\r\nonly the line feed is dropped]]", "\r\nonly the line feed is dropped"},
      {"x = [[]]", ""},
      {"x = \"caf\xC3\xA9\"", "caf\xC3\xA9"},
      {"x = \"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {R"(x = "\255")", "\xEF\xBF\xBD"},
      {R"(x = "\195\169")", "\xC3\xA9"},
      {"x = [[\xE2\x82]]", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto r = read_saved_variable(c.input, "x");
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().message;
    // The result has two layers: the outer one tells whether the file could be read, the inner one
    // whether the variable was assigned. Both must be checked before `**r` reaches the value.
    ASSERT_TRUE(r->has_value()) << c.input;
    EXPECT_EQ(**r, Json(c.text)) << c.input;
  }
}

// A table becomes an array only when its remaining integer keys are exactly 1 to n, in whatever
// order they were written; otherwise, and when empty, it becomes an object with text keys. Nil
// entries are dropped but still use up their position: `{"a", nil, "c"}` keeps 1 and 3, so it is
// an object, while `{"a", "b", nil}` keeps 1 and 2 and is a list. A number too large for a double
// counts as nil here, and a text key "1" prevents an array.
TEST(SavedVarsReader, TablesFoldIntoArraysOrObjects) {
  expect_values({
      {R"(x = {"a", nil, "c"})", R"({"x":{"1":"a","3":"c"}})"},
      {R"(x = {"a", "b", nil})", R"({"x":["a","b"]})"},
      {"x = {}", R"({"x":{}})"},
      {"x = {nil, nil}", R"({"x":{}})"},
      {"x = {10, 20}", R"({"x":[10,20]})"},
      {"x = {[2] = 20, [1] = 10}", R"({"x":[10,20]})"},
      {"x = {[0] = 1, [1] = 2}", R"({"x":{"0":1,"1":2}})"},
      {"x = {1, nil, 3}", R"({"x":{"1":1,"3":3}})"},
      {"x = {[-1] = 1}", R"({"x":{"-1":1}})"},
      // As many keys as a list 1..3 would have, but not those keys.
      {"x = {[0] = 1, [2] = 2, [3] = 3}", R"({"x":{"0":1,"2":2,"3":3}})"},
      {"x = {[-1] = 1, [2] = 2, [3] = 3}", R"({"x":{"-1":1,"2":2,"3":3}})"},
      {R"(x = {["1"] = 1})", R"({"x":{"1":1}})"},
      {"x = {[10] = 1, [9] = 2}", R"({"x":{"10":1,"9":2}})"},
      // Among equal keys the later wins; a text key wins over the integer key of the same text.
      {R"(x = {[1] = "a", [1] = "b"})", R"({"x":["b"]})"},
      {R"(x = {[1] = "a", "b"})", R"({"x":["b"]})"},
      {R"(x = {"b", [1] = "a"})", R"({"x":["a"]})"},
      {R"(x = {[1] = "int", ["1"] = "text"})", R"({"x":{"1":"text"}})"},
      {R"(x = {["1"] = "text", [1] = "int"})", R"({"x":{"1":"text"}})"},
      {R"(x = {a = 1, ["a"] = 2, a = 3})", R"({"x":{"a":3}})"},
      {R"(x = {[true] = 1, [false] = 0})", R"({"x":{"false":0,"true":1}})"},
      {R"(x = {[true] = 1, ["true"] = 2})", R"({"x":{"true":2}})"},
      {"x = {true, nil, x = 1}", R"({"x":{"1":true,"x":1}})"},
      {"x = {x = nil, [1] = nil}", R"({"x":{}})"},
      {"x = {1e999, 2}", R"({"x":{"2":2}})"},
      {"x = {1; 2,}", R"({"x":[1,2]})"},
      {"x = {{}, {{}}}", R"({"x":[{},[{}]]})"},
      {"x = {[[a]], [==[b]==], [ [[k]] ] = 1}", R"({"x":{"1":"a","2":"b","k":1}})"},
      // The game's own style: tabs, trailing commas and "-- [n]" comments.
      {"x = {\n\t{\n\t\t[\"n\"] = 1,\n\t}, -- [1]\n\t\"s\", -- [2]\n}\n", R"({"x":[{"n":1},"s"]})"},
  });
}

// A double key with a whole value turns into the integer's text, so `[1.0]` can even start a list,
// and -0.0 becomes "0". Other keys are written as plain decimals without an exponent, from the
// short digits padded with zeros: 1.5e-7 gives "0.00000015" and 1e300 gives a 1 with 300 zeros,
// not the double's exact expansion.
TEST(SavedVarsReader, KeyConversion) {
  expect_values({
      {"x = {[1.0] = 1}", R"({"x":[1]})"},
      {"x = {[1.5] = 1}", R"({"x":{"1.5":1}})"},
      {"x = {[-2.5] = 1}", R"({"x":{"-2.5":1}})"},
      {"x = {[-0.0] = 1}", R"({"x":{"0":1}})"},
      {"x = {[1e15] = 1}", R"({"x":{"1000000000000000":1}})"},
      {"x = {[1e16] = 1}", R"({"x":{"10000000000000000":1}})"},
      {"x = {[9e15] = 1}", R"({"x":{"9000000000000000":1}})"},
      {"x = {[1.5e-7] = 1}", R"({"x":{"0.00000015":1}})"},
      {"x = {[0.1] = 1}", R"({"x":{"0.1":1}})"},
      {"x = {[123.456] = 1}", R"({"x":{"123.456":1}})"},
      {"x = {[1e300] = 1}", "{\"x\":{\"1" + std::string(300, '0') + "\":1}}"},
      {"x = {[5e-324] = 1}", "{\"x\":{\"0." + std::string(323, '0') + "5\":1}}"},
      {"x = {[0x10] = 1}", R"({"x":{"16":1}})"},
      {"x = {[ 'q' ] = 1}", R"({"x":{"q":1}})"},
  });
}

TEST(SavedVarsReader, SixtyFourNestedTablesReadAndSixtyFiveFail) {
  const std::string ok = "x = " + std::string(64, '{') + std::string(64, '}');
  auto r = read_saved_variable(ok, "x");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  int depth = 0;
  // Steps into the first element of each level and counts the levels. The innermost table is empty
  // and has no first element, so it is counted inside the loop and ends it before front() is
  // called.
  for (const Json* v = &**r; v->is_array() || v->is_object(); ++depth) {
    if (v->empty()) {
      ++depth;
      break;
    }
    v = &v->front();
  }
  EXPECT_EQ(depth, 64);

  const std::string deep = "x = " + std::string(64, '{') + "\n{" + std::string(65, '}');
  auto bad = parse_saved_variables(deep);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), (SavedVarsError{"tables nested too deeply", 2}));
}

TEST(SavedVarsReader, DeepTablesFitTheEngineThreadStack) {
  // The engine reads these files on a thread with a 2 MiB stack.
  std::promise<std::pair<bool, std::string>> done;
  // The future is taken before the thread starts, and get() below waits until the thread has set
  // both answers.
  auto result = done.get_future();
  // Fatal, because without a running thread nothing would set the promise and get() would wait
  // forever.
  ASSERT_TRUE(spawn_named_thread("deep", kEngineStackBytes, [&done] {
    std::string nested;
    // These tables hold their child under a bracketed text key, so the nesting runs through the
    // keyed form rather than the positional one of the test above.
    for (int i = 0; i < 64; ++i) nested += "{[\"k\"] = ";
    nested += "1" + std::string(64, '}');
    const bool ok = read_saved_variable("x = " + nested, "x").has_value();
    // A million open braces must be stopped by the depth limit; recursion that followed them would
    // overflow the stack and end the whole test program.
    auto deep = parse_saved_variables("x = " + std::string(1000000, '{'));
    done.set_value({ok, deep ? std::string("no error") : deep.error().message});
  }));
  const auto [ok, deep_error] = result.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(deep_error, "tables nested too deeply");
}

TEST(SavedVarsReader, ErrorsCarryMessageAndLine) {
  struct Case {
    std::string input, message;
    std::int64_t line;
  } cases[] = {
      {"\xEF\xBB", "expected a variable name", 1},
      {"x = 1\n\n1 = 2", "expected a variable name", 3},
      {"x = 1;;", "expected a variable name", 1},
      {"x = 1\v", "expected a variable name", 1},  // vertical tab is no blank
      {"x\n\n", "expected '='", 3},
      {"x 1", "expected '='", 1},
      {"x = {[1]\n 2}", "expected '='", 2},
      {"x = {[1\n= 2}", "expected ']'", 2},
      {"x =\n\n", "unexpected end of file", 3},
      {"x = {[", "unexpected end of file", 1},
      {"x = +1", "expected a value", 1},
      {"x = (1)", "expected a value", 1},
      {"x = foo", "expected a value", 1},
      {"x = {1, foo}", "expected a value", 1},
      {"x = {,}", "expected a value", 1},
      {"x = {a == 1}", "expected a value", 1},
      {"x = \"\xC3\xA9", "unterminated string", 1},
      {"x = 'abc\n\ndef", "unterminated string", 3},
      {"x = 'abc\\", "unterminated escape", 1},
      {R"(x = "\256")", "escape too large", 1},
      {R"(x = "\999")", "escape too large", 1},
      {"x = [=x", "unexpected '['", 1},
      {"x = {[=x]}", "unexpected '['", 1},
      {"x = [[abc\n", "unterminated long string", 2},
      {"x = [==[abc]=]]]", "unterminated long string", 1},
      {"x = {\n", "unterminated table", 2},
      {"x = {1", "unterminated table", 1},
      {"x = {1,", "unterminated table", 1},
      {"x = {[{}] =\n 1}", "unsupported table key", 2},
      {"x = {[nil] = 1}", "unsupported table key", 1},
      {"x = {[inf] = 1}", "unsupported table key", 1},
      {"x = {[1e999] = 1}", "unsupported table key", 1},
      {"x = {[{1}] = nil}", "unsupported table key", 1},
      {"x = {1\n2}", "expected ',' or '}'", 2},
      {"x = {0x1.5}", "expected ',' or '}'", 1},
      {"x = 0x", "bad hex number", 1},
      {"x = 0xg", "bad hex number", 1},
      {"x = 0x8000000000000000", "bad hex number", 1},
      {"x = -0x8000000000000000", "bad hex number", 1},
      {"x = 0x10000000000000000000", "bad hex number", 1},
      {"x = -", "bad number", 1},
      {"x = .", "bad number", 1},
      {"x = -inf", "bad number", 1},
      {"x = 1e", "bad number", 1},
      {"x = 1.2.3", "bad number", 1},
      {"x = 1e+", "bad number", 1},
      {"x = ..5", "bad number", 1},
      {"x = 1\ny = 2\nz = {1 2}", "expected ',' or '}'", 3},
      // Only the first error counts, also when it lies in another variable.
      {"a = {\nb = 'x", "unterminated string", 2},
  };
  for (const auto& c : cases) {
    auto r = parse_saved_variables(c.input);
    // The streamed part is evaluated only when the assertion fails, which is when `r` does hold a
    // value to dump.
    ASSERT_FALSE(r.has_value()) << "input: " << c.input << " gave " << dumped(*r);
    EXPECT_EQ(r.error(), (SavedVarsError{c.message, c.line})) << "input: " << c.input << " gave "
                                                              << r.error().message << " line "
                                                              << r.error().line;
  }
}

TEST(SavedVarsReader, ReadOneVariable) {
  const std::string file = "KorvaneDB = {\n\tversion = 3,\n}\nOther = 'x'\nGone = nil\n";
  auto db = read_saved_variable(file, "KorvaneDB");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->has_value());
  EXPECT_EQ(dumped(**db), R"({"version":3})");

  auto missing = read_saved_variable(file, "TarnwickDB");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // A variable assigned nil is present and null, while one that does not occur, as above, leaves
  // the inner optional empty. Callers can tell the two apart.
  auto gone = read_saved_variable(file, "Gone");
  ASSERT_TRUE(gone.has_value());
  ASSERT_TRUE(gone->has_value());
  EXPECT_TRUE((*gone)->is_null());

  // An error in another variable fails the read.
  auto broken = read_saved_variable(file + "Later = {", "KorvaneDB");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), (SavedVarsError{"unterminated table", 6}));
}

// Every cut of a file is a value or an error whose line lies inside the cut.
TEST(SavedVarsReader, EveryTruncationGivesAValueOrAnError) {
  auto file = read_file(std::string(KV_TEST_FIXTURES_DIR) + "/savedvars/constructs.lua");
  ASSERT_TRUE(file.has_value()) << file.error();
  // The uncut file must read without error, so that an error in the loop can only come from the
  // cut.
  ASSERT_TRUE(parse_saved_variables(*file).has_value());
  int errors = 0;
  for (std::size_t n = 0; n < file->size(); ++n) {
    // The view has no terminator: the byte after it is the next byte of the real file. A reader
    // that ignored the length would run on into text that the cut leaves out.
    const std::string_view cut(file->data(), n);
    auto r = parse_saved_variables(cut);
    if (r) continue;
    ++errors;
    // Lines count from 1, so an empty cut has one line and each line feed adds another. An error
    // reported right after a final line feed is therefore still within bounds.
    const auto lines = std::count(cut.begin(), cut.end(), '\n') + 1;
    ASSERT_GE(r.error().line, 1) << n;
    ASSERT_LE(r.error().line, lines) << n;
  }
  // Guards against a loop that checks nothing, as it would if each cut were accepted.
  EXPECT_GT(errors, 0);
}

// Inputs built to make a careless reader recurse, rescan or overflow.
TEST(SavedVarsReader, HostileInputsEndWithAnError) {
  // Each closing bracket in the long-string rows could start the real end, so a reader that looks
  // ahead again from each one would take time quadratic in the length. The backslashes are odd in
  // number: 99998 pair up as escapes and the last has nothing after it.
  struct Case {
    std::string input, message;
  } cases[] = {
      {"x = " + std::string(100000, '{'), "tables nested too deeply"},
      {"x = [==[" + std::string(100000, ']') + "=]", "unterminated long string"},
      {"x = [=[" + std::string(50000, '=') + "]==]", "unterminated long string"},
      {"x = 0x" + std::string(100000, 'f'), "bad hex number"},
      {"x = " + std::string(100000, '9') + "e", "bad number"},
      {"x = {" + std::string(100000, '['), "unterminated long string"},
      {"x = {[" + std::string(100000, '='), "unexpected '['"},
      {"x = \"" + std::string(99999, '\\'), "unterminated escape"},
  };
  for (const auto& c : cases) {
    auto r = parse_saved_variables(c.input);
    ASSERT_FALSE(r.has_value()) << c.message;
    // Only the message is compared; the lines of errors are covered by the tests above.
    EXPECT_EQ(r.error().message, c.message);
  }
  // A huge plain number is still a number.
  auto big = read_saved_variable("x = " + std::string(400, '9'), "x");
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE((*big)->is_null());  // beyond the double range
}

}  // namespace
}  // namespace kv
