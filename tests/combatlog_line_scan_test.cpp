// The line scan takes lines of ASCII and two-byte sequences as valid on its own, 16 bytes at a
// time, and leaves every other line to the full decoding: whatever the bytes and wherever they
// fall against those 16-byte steps, each line must come out as the plain lossy decoding gives it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "combatlog/parser.hpp"
#include "core/text.hpp"

namespace kv {
namespace {

struct Line {
  std::string text;
  uint64_t end = 0;
  bool operator==(const Line&) const = default;
};

std::vector<Line> scanned(std::string_view chunk) {
  std::string scratch;
  std::vector<Line> out;
  for_each_line(chunk, 0, scratch, [&](std::string_view line, uint64_t end) { out.push_back({std::string(line), end}); });
  return out;
}

std::vector<Line> plainly(std::string_view chunk) {
  std::vector<Line> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = chunk.find('\n', start)) != std::string_view::npos; start = nl + 1)
    out.push_back({utf8_lossy(chunk.substr(start, nl - start)), nl + 1});
  return out;
}

TEST(LineScan, EverySequenceAtEveryPlace) {
  const std::string pieces[] = {
      "\xC3\xA9",          // é, two bytes
      "\xC2\x80",          // the lowest two-byte sequence
      "\xDF\xBF",          // the highest
      "\xC3\xA9\xC3\xB8",  // two in a row
      "\xC3",              // a lead alone
      "\xA9",              // a continuation alone
      "\xC3\xA9\xA9",      // one continuation too many
      "\xC0\x80",          // overlong
      "\xC1\xBF",          // overlong
      "\xE2\x82\xAC",      // €, three bytes
      "\xF0\x9F\x98\x80",  // four bytes
      "\xED\xA0\x80",      // a surrogate
      "\xE2\x82",          // cut short
      "\xFF",
  };
  for (const std::string& piece : pieces) {
    for (std::size_t before = 0; before < 40; ++before) {
      for (std::size_t after : {0, 1, 2, 15, 16, 17, 40}) {
        const std::string line = std::string(before, 'a') + piece + std::string(after, 'b');
        const std::string chunk = line + "\n" + line + "\nc\n";
        ASSERT_EQ(scanned(chunk), plainly(chunk)) << before << " " << after;
      }
    }
  }
}

// With at least 16 bytes after the newline, a line of ASCII and two-byte sequences is known valid
// and any other line is not, whatever its length and wherever its bytes fall against the scan's
// steps; without them a line may be left to the full decoding, but an invalid one never passes.
TEST(LineScan, KnowsTheTwoByteLinesWhereverTheyFall) {
  const struct {
    std::string piece;
    bool two_byte;
  } pieces[] = {
      {"\xC3\xA9", true},  {"\xC2\x80", true},        {"\xDF\xBF", true},     {"\xC3\xA9\xC3\xB8", true},
      {"\t\x01", true},    {"\xC3", false},            {"\xA9", false},         {"\xC3\xA9\xA9", false},
      {"\xC0\x80", false}, {"\xC1\xBF", false},       {"\xE2\x82\xAC", false}, {"\xF0\x9F\x98\x80", false},
      {"\xED\xA0\x80", false}, {"\xE2\x82", false}, {"\xFF", false},         {"\xC3\xC3\xA9", false},
  };
  for (const auto& [piece, two_byte] : pieces) {
    for (std::size_t before = 0; before < 150; ++before) {
      for (const std::size_t after : {0, 1, 2, 62, 63, 64, 65, 128}) {
        const std::string line = std::string(before, 'a') + "\xC3\xA9" + std::string(before % 7, 'a') + piece +
                                 std::string(after, 'b');
        for (const std::size_t lead_in : {0, 1, 17}) {
          const std::string head = std::string(lead_in, 'x') + "\n";
          for (const std::size_t tail : {0, 16, 80}) {
            const std::string chunk = head + line + "\n" + std::string(tail, 'c');
            bool valid = !two_byte;
            ASSERT_EQ(find_line_end(chunk, head.size(), valid), head.size() + line.size()) << before << " " << after;
            if (tail >= 16) {
              ASSERT_EQ(valid, two_byte) << before << " " << after << " " << lead_in;
            }
            if (!two_byte) {
              ASSERT_FALSE(valid) << before << " " << after << " " << lead_in;
            }
          }
        }
      }
    }
  }
}

TEST(LineScan, AgreesWithThePlainDecodingOnAnyBytes) {
  std::mt19937 rng(11);
  const std::string alphabet = "aaaa\n\xC3\xA9\xC0\xC1\xC2\xDF\xE2\x82\xAC\xED\xA0\xF0\x9F\x80\xBF\xFF";
  for (int round = 0; round < 20000; ++round) {
    const std::size_t len = rng() % 120;
    std::string chunk;
    for (std::size_t i = 0; i < len; ++i) chunk += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(scanned(chunk), plainly(chunk));
  }
}

}  // namespace
}  // namespace kv
