/*
 * Builds the spell tables a parser consults, from JSON text or from the tables compiled in here.
 * Loading reads the file's bytes, parses them strictly into the list form, then indexes that by
 * spell id. The compiled-in lists take the same last step, so both sources give a ParserData of
 * the same shape.
 */
#include "combatlog/parser_data.hpp"

#include "core/fs.hpp"
#include "settings/home.hpp"

namespace kv {

namespace {

// A pair is a two-element array only; the record table alone would also take an object.
rec::Reader<SpellEntry> spell_entry_reader() {
  using namespace rec;
  // Built on the first call and kept for the program's life, so the returned lambda can use it
  // without a capture and stays valid after this function returns.
  static const auto as_record = record_reader(Record<SpellEntry>{
      "SpellEntry",
      {
          required("id", &SpellEntry::id, Reader<uint32_t>(read_u32)),
          required("name", &SpellEntry::name, Reader<std::string>(read_string)),
      }});
  return [](const Node& n, const Ctx& c) -> Result<SpellEntry> {
    if (n.kind != Node::Kind::Array) return fail(invalid_type(n, c, "a tuple of size 2"));
    return as_record(n, c);
  };
}

}  // namespace

rec::Reader<ParserDataFile> ParserDataFile::deserialize() {
  using namespace rec;
  static const auto reader = record_reader(Record<ParserDataFile>{
      "ParserDataFile",
      {
          required("version", &ParserDataFile::version, Reader<std::string>(read_string)),
          field("avoidable", &ParserDataFile::avoidable, list(spell_entry_reader())),
          field("consumables", &ParserDataFile::consumables, list(spell_entry_reader())),
      }});
  return reader;
}

ParserData ParserData::from_file(ParserDataFile file) {
  // feign_death_spell has no counterpart in the file form, so it keeps its default whatever the
  // source.
  ParserData data;
  data.version = std::move(file.version);
  data.avoidable.reserve(file.avoidable.size());
  // Only the id is kept here and the name is dropped, unlike for the consumables below, whose
  // names are moved out of the by-value argument.
  for (const SpellEntry& e : file.avoidable) data.avoidable.insert(e.id);
  data.consumables.reserve(file.consumables.size());
  for (SpellEntry& e : file.consumables) data.consumables.insert_or_assign(e.id, std::move(e.name));
  return data;
}

ParserDataFile builtin_parser_data_file() {
  return ParserDataFile{
      std::string(kBuiltinParserDataVersion),
      {
          {18435, "Flame Breath (Onyxia)"},
          {19983, "Cleave (Onyxia)"},
          {17086, "Breath (Onyxia deep breath)"},
          {18392, "Fireball (Onyxia)"},
          {19698, "Inferno (Baron Geddon)"},
          {20478, "Armageddon (Baron Geddon)"},
      },
      {
          {17531, "Major Mana Potion"},
          {17534, "Major Healing Potion"},
          {3169, "Limited Invulnerability Potion"},
          {6615, "Free Action Potion"},
          {17528, "Mighty Rage Potion"},
          {27869, "Dark Rune"},
          {16666, "Demonic Rune"},
          {17543, "Greater Fire Protection Potion"},
          {17548, "Greater Shadow Protection Potion"},
          {17546, "Greater Nature Protection Potion"},
          {17544, "Greater Frost Protection Potion"},
          {17549, "Greater Arcane Protection Potion"},
      },
  };
}

Result<ParserDataFile> parse_parser_data_file(std::string_view bytes) {
  return rec::read_text(bytes, ParserDataFile::deserialize());
}

ParserData load_parser_data() {
  // A file that parses replaces the compiled-in tables whole; the two are never merged. A failed
  // read and a failed parse both fall through to the last line.
  if (auto bytes = read_file(app_home_dir() / kParserDataFileName))
    if (auto file = parse_parser_data_file(*bytes)) return ParserData::from_file(std::move(*file));
  return ParserData::from_file(builtin_parser_data_file());
}

}  // namespace kv
