#include <gtest/gtest.h>

#include "core/text.hpp"

namespace kv {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence is one maximal subpart: one replacement.
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      // Surrogates encoded in UTF-8 are invalid byte by byte after the lead.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(UnicodeText, LowerTrimAndCut) {
  EXPECT_EQ(unicode_lower("\xC3\x89LAN Mira"), "\xC3\xA9lan mira");
  // U+3000 ideographic space and U+00A0 no-break space are White_Space.
  EXPECT_EQ(unicode_trim("\xE3\x80\x80 Mira\xC2\xA0\t"), "Mira");
  EXPECT_EQ(unicode_trim("   "), "");
  EXPECT_EQ(cut_code_points("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(cut_code_points("ab", 5), "ab");
  EXPECT_EQ(count_code_points("h\xC3\xA9llo"), 5u);
  EXPECT_TRUE(starts_with_ascii_ci("KORVANE://pair", "korvane://"));
  EXPECT_FALSE(starts_with_ascii_ci("korv", "korvane://"));
}

}  // namespace
}  // namespace kv
