#pragma once
// The parser's spell tables, which change with the game's content rather than with the program:
// boss abilities whose damage counts as avoidable, and casts that count as consumables. Read from
// parser-data.json in the app home folder, with a built-in copy when that file is missing or
// unreadable.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/record.hpp"
#include "core/result.hpp"

namespace kv {

struct SpellEntry {
  uint32_t id = 0;
  std::string name;
  bool operator==(const SpellEntry&) const = default;
};

// The file's content.
struct ParserDataFile {
  std::string version;
  std::vector<SpellEntry> avoidable;
  std::vector<SpellEntry> consumables;
  bool operator==(const ParserDataFile&) const = default;

  static rec::Reader<ParserDataFile> deserialize();
};

// The indexed form each parser holds a copy of.
struct ParserData {
  std::string version;
  std::unordered_set<uint32_t> avoidable;
  std::unordered_map<uint32_t, std::string> consumables;
  uint32_t feign_death_spell = 5384;
  bool operator==(const ParserData&) const = default;

  // Repeated ids collapse; for consumables the later name wins.
  static ParserData from_file(ParserDataFile file);
};

inline constexpr std::string_view kParserDataFileName = "parser-data.json";
inline constexpr std::string_view kBuiltinParserDataVersion = "builtin-2026-10-30";

// The built-in tables, built fresh on each call.
ParserDataFile builtin_parser_data_file();

// Strict: an object with "version" (required), "avoidable" and "consumables", or an array of the
// same in that order; each list holds [spell id, name] pairs. The whole text fails on the first
// fault.
Result<ParserDataFile> parse_parser_data_file(std::string_view bytes);

// The app home's parser-data.json, or the built-in data when it cannot be read or parsed.
// Never fails and reports nothing; `version` tells which data it is.
ParserData load_parser_data();

}  // namespace kv
