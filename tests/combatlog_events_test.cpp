// Combat events: how each event name is classified and where its field groups begin (the unit
// block of advanced logging in the current 19-value and the older 17-value form), what the parser
// remembers from events (player names, pet owners), who gets credit, and the real logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "combatlog/decode.hpp"
#include "combatlog/parser.hpp"
#include "core/fs.hpp"

namespace kv {
namespace {

// Builds a fresh parser, so nothing learnt in one test reaches another. The zero offset fixes
// local time to UTC, which keeps results independent of the time zone of the machine running the
// tests.
CombatLogParser make_parser() {
  return CombatLogParser(ParserData::from_file(builtin_parser_data_file()), fixed_local_offset(0));
}

// The fields of one event text (what follows the event name's comma).
struct Fields {
  // Splits the member and not the parameter, which has been moved from by the time the body runs.
  // `spans` is already constructed then, as members are initialised before the constructor body.
  explicit Fields(std::string rest_text) : rest(std::move(rest_text)) { split_fields(rest, spans); }
  // `spans` was cut from `rest`, so the two belong together: changing `rest` after construction
  // would leave the spans describing the old text.
  EventFields view() const { return EventFields{rest, spans}; }
  std::string rest;
  std::vector<FieldSpan> spans;
};

// An event line as the game writes it: time stamp, two spaces, name and fields.
std::string line(std::string_view name, std::string_view fields) {
  // The stamp is the same for each call, so a test that needs time to pass has to write its lines
  // out in full. The comma is added even when `fields` is empty.
  return "10/30/2026 21:00:00.000  " + std::string(name) + "," + std::string(fields);
}

// Units as the game writes them: GUID, name, unit flags, raid flags.
const std::string kPriest = "Player-11-0E932E68,\"Whitejudas-Tichondrius-US\",0x511,0x80000010";
// The GUID here must equal `Crediting::hunter`, and the one in `kRaptor` must equal
// `Crediting::pet`, because those tests look up by GUID what these lines recorded.
const std::string kHunter = "Player-11-0E6358FC,\"Miahunt-Tichondrius-US\",0x512,0x80000008";
// The name is not ASCII on purpose, to show that names pass through as bytes. The low digit of the
// flags is 2, as for the hunter, so pet and owner count as the same side.
const std::string kRaptor = "Pet-0-3135-2552-10094-165189-05042DB545,\"랩터\",0x1112,0x80000000";
// The low digit 8 of the unit flags marks an outsider. Tests rely on this unit getting no credit
// and on its summons not being recorded.
const std::string kEnemy = "Player-11-0E8D6834,\"Tophatjack-Tichondrius-US\",0x548,0x80000000";
const std::string kBoss = "Creature-0-3891-2657-12345-215657-000035B455,\"Ulgrax the Devourer\",0x10a48,0x0";
// An absent unit still takes four fields, so the target of an event begins at field 4 and the
// first field after both units is field 8.
const std::string kNobody = "0000000000000000,nil,0x80000000,0x80000000";

// The unit block: the current game's 19 values, and the 17 of older clients (here as written with
// advanced logging off, all zero).
std::string block19(std::string_view unit, std::string_view owner = "0000000000000000") {
  // Unit and owner come first, then 17 values, 19 in all. The two map coordinates, 3537.07 and
  // 5565.92, are the 15th and 16th values here but the 13th and 14th in the older form. The
  // default owner is the all-zero GUID, which stands for no owner.
  return std::string(unit) + "," + std::string(owner) +
         ",17342793,17481484,135469,16207,64136,3358,0,0,2,93,100,0,3537.07,5565.92,0,4.6177,715";
}
std::string block17(std::string_view unit, std::string_view owner = "0000000000000000") {
  // Unit and owner plus 15 values make 17. The decimals are kept as 0.00 because they still show
  // where the coordinates are, even with nothing measured.
  return std::string(unit) + "," + std::string(owner) + ",0,0,0,0,0,0,-1,0,0,0,0.00,0.00,0,0.0000,0";
}

// Eleven fields. The amount is at offset 0 and the spell school at offset 3, after the base amount
// and the overkill value of -1.
constexpr std::string_view kDamage11 = "138691,138690,-1,2,0,0,0,nil,nil,nil,ST";  // current damage suffix
// Ten fields, one fewer because the last "ST" is absent. Offsets 0 to 3 hold the same things as in
// the current form, so one reader of amount and school can serve both.
constexpr std::string_view kDamage10 = "2316,1960,-1,4,0,0,0,1,nil,nil";         // older one

// One row of the table: an event with the result expected from `decode_event`. The strings are
// owned here, so a row stays valid while the decoded event is compared with it.
struct DecodeCase {
  std::string label;
  std::string name;
  std::string fields;
  EventKind kind;
  // Number of fields between the two units and the suffix, not counting a unit block: 3 for a
  // spell (id, name, school), 1 for an environment type, 0 for melee.
  uint32_t prefix_fields;
  // Index of the first suffix field, which is 8 unit fields plus `prefix_fields` plus the block
  // length. A spell with the current block gives 8 + 3 + 19 = 30, with the older one 28, without a
  // block 11.
  uint32_t suffix_start;
  // Not compared for ignored and unrecognised events, which must decode without a spell id
  // whatever is written here.
  std::optional<uint32_t> spell_id;
  // For environmental damage this holds the type, such as "Falling", although there is no spell
  // id.
  std::optional<std::string> spell_name;
  // GUID of the owner named in the unit block. It is expected only if the block describes the
  // source of the event and its owner is not the all-zero GUID.
  std::optional<std::string> owner_hint;
  std::string first_suffix;  // the text of field `suffix_start`
};

// Rows come in groups that vary one thing at a time, mostly the block: current, older, absent or
// one value short. With 16 values there is no block, so the suffix falls back to field 11 and
// begins with the unit GUID. Kinds that read no block, such as cast start and the ignored landed
// melee, also expect the GUID there. When adding a row, work out `suffix_start` from the sum and
// set `first_suffix` to the text at that field.
std::vector<DecodeCase> decode_cases() {
  // Block owners and units are written as bare GUIDs, so these repeat the first field of the unit
  // constants. A hint is expected only where the block's unit equals the source GUID exactly.
  const std::string pet_guid = "Pet-0-3135-2552-10094-165189-05042DB545";
  const std::string hunter_guid = "Player-11-0E6358FC";
  const std::string enemy_guid = "Player-11-0E8D6834";
  const std::string priest_guid = "Player-11-0E932E68";
  const std::string boss_guid = "Creature-0-3891-2657-12345-215657-000035B455";
  // The three spell fields with a comma at each end, so it can stand directly between the target
  // unit and a block.
  const std::string crystal = ",373464,\"수정 투영체\",0x2,";
  return {
      {"damage, current block", "SPELL_DAMAGE", kPriest + "," + kEnemy + crystal + block19(enemy_guid) + "," + std::string(kDamage11),
       EventKind::Damage, 3, 30, 373464, "수정 투영체", std::nullopt, "138691"},
      {"damage, older block", "SPELL_DAMAGE", kPriest + "," + kEnemy + ",108853,\"Fire Blast\",0x4," + block17("0000000000000000") + "," + std::string(kDamage10),
       EventKind::Damage, 3, 28, 108853, "Fire Blast", std::nullopt, "2316"},
      {"damage, no block", "SPELL_DAMAGE", kPriest + "," + kEnemy + ",108853,\"Fire Blast\",0x4," + std::string(kDamage10),
       EventKind::Damage, 3, 11, 108853, "Fire Blast", std::nullopt, "2316"},
      {"damage, block one field short", "SPELL_DAMAGE", kPriest + "," + kEnemy + crystal + enemy_guid + ",0000000000000000,1,2,3,4,5,6,7,8,9,10,11,12,13,14",
       EventKind::Damage, 3, 11, 373464, "수정 투영체", std::nullopt, enemy_guid},
      {"damage, extra fields after the suffix", "SPELL_DAMAGE", kPriest + "," + kEnemy + crystal + block19(enemy_guid) + "," + std::string(kDamage11) + ",x,y,z",
       EventKind::Damage, 3, 30, 373464, "수정 투영체", std::nullopt, "138691"},
      {"periodic damage", "SPELL_PERIODIC_DAMAGE", kPriest + "," + kBoss + ",589,\"Shadow Word: Pain\",0x20," + block19(boss_guid) + ",9000,8000,-1,32,0,0,0,nil,nil,nil,ST",
       EventKind::Damage, 3, 30, 589, "Shadow Word: Pain", std::nullopt, "9000"},
      {"melee of a pet, owner in the block", "SWING_DAMAGE", kRaptor + "," + kEnemy + "," + block19(pet_guid, hunter_guid) + ",55318,82749,-1,1,0,0,0,nil,nil,nil",
       EventKind::Damage, 0, 27, std::nullopt, std::nullopt, hunter_guid, "55318"},
      {"melee, older block", "SWING_DAMAGE", kEnemy + "," + kPriest + "," + block17("0000000000000000") + ",523,1126,-1,1,0,0,0,nil,nil,nil",
       EventKind::Damage, 0, 25, std::nullopt, std::nullopt, std::nullopt, "523"},
      {"ranged", "RANGE_DAMAGE", kHunter + "," + kEnemy + ",75,\"Auto Shot\",0x1," + block19(enemy_guid) + ",162946,188012,-1,1,0,0,0,nil,nil,nil,ST",
       EventKind::Damage, 3, 30, 75, "Auto Shot", std::nullopt, "162946"},
      {"heal", "SPELL_HEAL", kPriest + "," + kHunter + crystal + block19(hunter_guid) + ",151223,151223,151223,0,nil",
       EventKind::Heal, 3, 30, 373464, "수정 투영체", std::nullopt, "151223"},
      {"periodic heal, older block", "SPELL_PERIODIC_HEAL", kPriest + "," + kHunter + ",139,\"Renew\",0x2," + block17(hunter_guid) + ",4000,4000,1000,0,nil",
       EventKind::Heal, 3, 28, 139, "Renew", std::nullopt, "4000"},
      {"absorb of a spell", "SPELL_ABSORBED", kEnemy + "," + kHunter + ",373464,\"Crystal\",0x2," + kPriest + ",17,\"Power Word: Shield\",0x2,53511,140000,nil",
       EventKind::Absorbed, 0, 8, std::nullopt, std::nullopt, std::nullopt, "373464"},
      {"aura applied", "SPELL_AURA_APPLIED", kPriest + "," + kHunter + ",21562,\"Power Word: Fortitude\",0x2,BUFF",
       EventKind::AuraApplied, 3, 11, 21562, "Power Word: Fortitude", std::nullopt, "BUFF"},
      {"aura refresh", "SPELL_AURA_REFRESH", kPriest + "," + kHunter + ",21562,\"Power Word: Fortitude\",0x2,BUFF",
       EventKind::AuraApplied, 3, 11, 21562, "Power Word: Fortitude", std::nullopt, "BUFF"},
      {"aura removed", "SPELL_AURA_REMOVED", kPriest + "," + kEnemy + ",589,\"Shadow Word: Pain\",0x20,DEBUFF",
       EventKind::AuraRemoved, 3, 11, 589, "Shadow Word: Pain", std::nullopt, "DEBUFF"},
      {"cast success, block of the caster", "SPELL_CAST_SUCCESS", kPriest + "," + kHunter + ",17,\"신의 권능: 보호막\",0x2," + block19(priest_guid),
       EventKind::CastSuccess, 3, 30, 17, "신의 권능: 보호막", std::nullopt, ""},
      {"cast success, older block", "SPELL_CAST_SUCCESS", kPriest + "," + kNobody + ",585,\"Smite\",0x2," + block17(priest_guid),
       EventKind::CastSuccess, 3, 28, 585, "Smite", std::nullopt, ""},
      {"cast start reads no block", "SPELL_CAST_START", kPriest + "," + kNobody + ",585,\"Smite\",0x2," + block19(priest_guid),
       EventKind::CastStart, 3, 11, 585, "Smite", std::nullopt, priest_guid},
      {"interrupt", "SPELL_INTERRUPT", kPriest + "," + kEnemy + ",2139,\"Counterspell\",0x40,116,\"Frostbolt\",0x10",
       EventKind::Interrupt, 3, 11, 2139, "Counterspell", std::nullopt, "116"},
      {"dispel", "SPELL_DISPEL", kPriest + "," + kHunter + ",527,\"Purify\",0x2,589,\"Shadow Word: Pain\",0x20,DEBUFF",
       EventKind::Dispel, 3, 11, 527, "Purify", std::nullopt, "589"},
      {"spell steal", "SPELL_STOLEN", kPriest + "," + kEnemy + ",30449,\"Spellsteal\",0x40,17,\"Power Word: Shield\",0x2,BUFF",
       EventKind::Dispel, 3, 11, 30449, "Spellsteal", std::nullopt, "17"},
      {"death", "UNIT_DIED", kNobody + "," + kHunter + ",0", EventKind::Death, 0, 8, std::nullopt, std::nullopt, std::nullopt, "0"},
      {"summon", "SPELL_SUMMON", kHunter + ",Creature-0-3891-2657-12345-103822-00005A1B2C,\"Treant\",0xa28,0x0,102693,\"Grove Guardians\",0x8",
       EventKind::Summon, 3, 11, 102693, "Grove Guardians", std::nullopt, ""},
      {"falling, block before the type", "ENVIRONMENTAL_DAMAGE", kNobody + "," + kHunter + "," + block19(hunter_guid) + ",Falling,44148,44148,0,1,0,0,0,nil,nil,nil",
       EventKind::Damage, 1, 28, std::nullopt, "Falling", std::nullopt, "44148"},
      {"falling, older block", "ENVIRONMENTAL_DAMAGE", kNobody + "," + kHunter + "," + block17(hunter_guid) + ",Falling,752,752,0,1,0,0,0,nil,nil,nil",
       EventKind::Damage, 1, 26, std::nullopt, "Falling", std::nullopt, "752"},
      {"falling, no block", "ENVIRONMENTAL_DAMAGE", kNobody + "," + kHunter + ",Falling,7409,7409,1,-1,0,0,0,nil,nil,nil",
       EventKind::Damage, 1, 9, std::nullopt, "Falling", std::nullopt, "7409"},
      {"environment type nil", "ENVIRONMENTAL_DAMAGE", kNobody + "," + kHunter + ",nil,7409,7409,1,-1,0,0,0,nil,nil,nil",
       EventKind::Damage, 1, 9, std::nullopt, std::nullopt, std::nullopt, "7409"},
      {"damage split, older block", "DAMAGE_SPLIT", kPriest + "," + kHunter + ",6940,\"Blessing of Sacrifice\",0x2," + block17(hunter_guid) + ",500,500,-1,2,0,0,0,nil,nil,nil",
       EventKind::Damage, 3, 28, 6940, "Blessing of Sacrifice", std::nullopt, "500"},
      {"damage split, no block", "DAMAGE_SPLIT", kPriest + "," + kHunter + ",6940,\"Blessing of Sacrifice\",0x2,500,500,-1,2,0,0,0,nil,nil,nil",
       EventKind::Damage, 3, 11, 6940, "Blessing of Sacrifice", std::nullopt, "500"},
      {"damage shield missed", "DAMAGE_SHIELD_MISSED", kPriest + "," + kEnemy + ",467,\"Thorns\",0x8,IMMUNE",
       EventKind::Missed, 3, 11, 467, "Thorns", std::nullopt, "IMMUNE"},
      {"missed", "SWING_MISSED", kEnemy + "," + kPriest + ",DODGE,nil", EventKind::Missed, 0, 8, std::nullopt, std::nullopt, std::nullopt, "DODGE"},
      {"building damage", "SPELL_BUILDING_DAMAGE", kPriest + ",Vehicle-0-3891-2657-12345-27894-00005A1B2C,\"Cannon\",0xa48,0x0,1,\"Shot\",0x1,100,0,-1,1",
       EventKind::Damage, 3, 11, 1, "Shot", std::nullopt, "100"},
      {"block with a nil owner moves the suffix only", "SWING_DAMAGE", kHunter + "," + kEnemy + "," + block19(hunter_guid) + ",55318,82749,-1,1,0,0,0,nil,nil,nil",
       EventKind::Damage, 0, 27, std::nullopt, std::nullopt, std::nullopt, "55318"},
      {"owner of another unit's block gives no hint", "SPELL_DAMAGE", kRaptor + "," + kEnemy + crystal + block19(enemy_guid, hunter_guid) + "," + std::string(kDamage11),
       EventKind::Damage, 3, 30, 373464, "수정 투영체", std::nullopt, "138691"},
      {"names holding commas", "SPELL_DAMAGE", "Player-1-2,\"Ser Bob, the Bold\",0x511,0x0," + kBoss + ",1,\"Strike, Twice\",0x1," + std::string(kDamage10),
       EventKind::Damage, 3, 11, 1, "Strike, Twice", std::nullopt, "2316"},
      {"ignored dose", "SPELL_AURA_APPLIED_DOSE", kPriest + "," + kHunter + ",1,\"x\",0x1,BUFF,2", EventKind::Ignored, 3, 11, std::nullopt, std::nullopt, std::nullopt, "BUFF"},
      {"ignored landed", "SWING_DAMAGE_LANDED", kRaptor + "," + kEnemy + "," + block19(pet_guid, hunter_guid) + ",1,1,-1,1,0,0,0,nil,nil,nil",
       EventKind::Ignored, 0, 8, std::nullopt, std::nullopt, std::nullopt, pet_guid},
      {"ignored whole name", "PARTY_KILL", kPriest + "," + kEnemy + ",0", EventKind::Ignored, 0, 8, std::nullopt, std::nullopt, std::nullopt, "0"},
      {"unknown suffix", "SPELL_WOBBLE", kPriest + "," + kEnemy + ",1,\"x\",0x1", EventKind::Unrecognised, 3, 11, std::nullopt, std::nullopt, std::nullopt, ""},
      {"unknown name", "ZONE_WOBBLE", kPriest + "," + kEnemy, EventKind::Unrecognised, 0, 8, std::nullopt, std::nullopt, std::nullopt, ""},
  };
}

TEST(DecodeEvent, RealShapedLinesOfEveryKind) {
  for (const DecodeCase& c : decode_cases()) {
    // Names the row in a failure message; without it each failure would point at the same line of
    // the loop.
    SCOPED_TRACE(c.label);
    const Fields f(c.fields);
    // The two times differ, 5 local and 7 UTC, so that mixing them up would fail the checks at the
    // end of the loop.
    const DecodedEvent ev = decode_event(c.name, f.view(), 5, 7);
    EXPECT_EQ(ev.kind, c.kind);
    EXPECT_EQ(ev.event_name, c.name);
    EXPECT_EQ(ev.prefix_fields, c.prefix_fields);
    EXPECT_EQ(ev.suffix_start, c.suffix_start);
    // These kinds keep their prefix length and suffix position, but the spell fields must not be
    // read out of them. "SPELL_AURA_APPLIED_DOSE", for example, has 3 prefix fields and still no
    // spell id.
    if (c.kind == EventKind::Ignored || c.kind == EventKind::Unrecognised) {
      EXPECT_FALSE(ev.spell_id);
    } else {
      EXPECT_EQ(ev.spell_id, c.spell_id);
      EXPECT_EQ(ev.spell_name, c.spell_name);
    }
    EXPECT_EQ(ev.owner_hint, c.owner_hint);
    // Checks the position by its content, so a wrong index cannot pass just because the table
    // holds the same wrong number. Where an event ends before its suffix, the index equals the
    // field count and `get` gives an empty text.
    EXPECT_EQ(f.view().get(ev.suffix_start), c.first_suffix);
    // Source and target are read from fixed fields, 0 to 2 and 4 to 6, for each kind alike,
    // including ignored and unrecognised events.
    EXPECT_EQ(ev.source_guid, f.view().get(0));
    EXPECT_EQ(ev.source_name, f.view().get(1));
    EXPECT_EQ(ev.source_flags, f.view().flags(2));
    EXPECT_EQ(ev.dest_guid, f.view().get(4));
    EXPECT_EQ(ev.dest_name, f.view().get(5));
    EXPECT_EQ(ev.dest_flags, f.view().flags(6));
    EXPECT_EQ(ev.local_ms, 5);
    EXPECT_EQ(ev.utc_ms, 7);
  }
}

TEST(DecodeEvent, NamesCommasAndNonAsciiComeThroughWhole) {
  // Splitting at the comma inside the first name would move all later fields by one, and field 2
  // would hold the end of the name instead of 0x511. The flags check below covers that.
  const Fields f("Player-1-2,\"Ser Bob, the Bold\",0x511,0x0,Player-1-3,\"Тёмная-Гордунни\",0x512,0x0,1,\"Strike, Twice\",0x1,9");
  const DecodedEvent ev = decode_event("SPELL_DAMAGE", f.view(), 0, 0);
  EXPECT_EQ(ev.source_name, "Ser Bob, the Bold");
  EXPECT_EQ(ev.dest_name, "Тёмная-Гордунни");
  EXPECT_EQ(ev.spell_name, "Strike, Twice");
  EXPECT_EQ(ev.source_flags, 0x511u);
}

TEST(DecodeEvent, UnitBlockFormsAreToldApartByThePositions) {
  const std::string unit = "Player-11-0E932E68";
  // The longer form needs all its 19 values; one short, it reads as the older form.
  std::string nineteen = block19(unit);
  // Ends exactly with the block, so the 19 values are enough without a suffix after them.
  const Fields long_form(nineteen);
  EXPECT_EQ(unit_block_length(long_form.view(), 0), 19u);
  // Dropping the last value leaves 18, too few for the longer form but more than the 17 of the
  // older one.
  const Fields cut(nineteen.substr(0, nineteen.rfind(',')));
  EXPECT_EQ(unit_block_length(cut.view(), 0), 17u);
  // The older form followed by a damage suffix is not mistaken for the longer one.
  const Fields older(block17(unit) + "," + std::string(kDamage10));
  // There are 27 values here, so the count alone would allow 19; the decimals of the older form
  // have to decide.
  EXPECT_EQ(unit_block_length(older.view(), 0), 17u);
  // Values that show neither form read as the older one, when enough of them are there.
  const Fields plain(unit + ",0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18");
  // Twenty values, all whole numbers after the GUID. Enough are present for either form, and with
  // no decimals to go by the answer is 17.
  EXPECT_EQ(unit_block_length(plain.view(), 0), 17u);
  const Fields sixteen(unit + ",0,1,2,3,4,5,6,7,8,9,10,11,12,13,14");
  // One GUID and 15 numbers make 16 values, one below the shorter form, so there is no block at
  // all.
  EXPECT_EQ(unit_block_length(sixteen.view(), 0), 0u);
  const Fields no_unit("Falling,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18");
  // A block has to begin with a unit GUID. This is what keeps an environment type from being read
  // as the start of one.
  EXPECT_EQ(unit_block_length(no_unit.view(), 0), 0u);
}

TEST(DecodeEvent, MeleeSuffixStartsAfterAFullBlockOnly) {
  // Eight base fields and a block of 17 plain values: 25 fields in all.
  std::string fields = kPriest + "," + kBoss + ",Player-11-0E932E68";
  // Sixteen zeros after the GUID complete the 17 values of the older form.
  for (int i = 0; i < 16; ++i) fields += ",0";
  const Fields full(fields);
  // Asserted rather than expected: with another field count the suffix positions below would prove
  // nothing.
  ASSERT_EQ(full.view().size(), 25u);
  // The block uses up the whole event, so the suffix begins just past the last field and is empty.
  EXPECT_EQ(decode_event("SWING_DAMAGE", full.view(), 0, 0).suffix_start, 25u);
  const Fields short_one(fields.substr(0, fields.rfind(',')));
  ASSERT_EQ(short_one.view().size(), 24u);
  // With 16 values left there is no block, and the suffix begins right after the units. A partial
  // block is not skipped in part.
  EXPECT_EQ(decode_event("SWING_DAMAGE", short_one.view(), 0, 0).suffix_start, 8u);
}

TEST(ClassifyEventName, PrefixesInOrderAndWholeNames) {
  struct Case {
    std::string_view name;
    EventKind kind;
    uint8_t prefix_fields;
    bool spell_fields;
  };
  // Longer prefixes have to be tried before shorter ones: "SPELL_PERIODIC_HEAL" must not be read
  // as "SPELL_" with an unknown rest. Whole names come before both, which is why "SPELL_ABSORBED"
  // has 0 prefix fields despite its beginning. Matching is by case, so "spell_damage" is unknown.
  const Case cases[] = {
      {"SWING_DAMAGE", EventKind::Damage, 0, false},
      {"SPELL_PERIODIC_HEAL", EventKind::Heal, 3, true},
      {"SPELL_PERIODIC_MISSED", EventKind::Missed, 3, true},
      {"SPELL_BUILDING_HEAL", EventKind::Heal, 3, true},
      {"RANGE_MISSED", EventKind::Missed, 3, true},
      {"ENVIRONMENTAL_DAMAGE", EventKind::Damage, 1, false},
      {"SPELL_ABSORBED", EventKind::Absorbed, 0, false},
      {"SPELL_HEAL_ABSORBED", EventKind::Ignored, 3, true},
      {"SPELL_EMPOWER_INTERRUPT", EventKind::Ignored, 3, true},
      {"SPELL_DURABILITY_DAMAGE_ALL", EventKind::Ignored, 3, true},
      {"UNIT_DESTROYED", EventKind::Death, 0, false},
      {"UNIT_DISSIPATES", EventKind::Death, 0, false},
      {"DAMAGE_SHIELD", EventKind::Damage, 3, true},
      {"DAMAGE_SHIELD_MISSED", EventKind::Missed, 3, true},
      {"DAMAGE_WOBBLE", EventKind::Unrecognised, 0, false},
      {"WORLD_MARKER_REMOVED", EventKind::Ignored, 0, false},
      {"SPELL_", EventKind::Unrecognised, 3, true},
      {"SPELL_PERIODIC", EventKind::Unrecognised, 3, true},
      {"spell_damage", EventKind::Unrecognised, 0, false},
      {"", EventKind::Unrecognised, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const EventClass cls = classify_event_name(c.name);
    EXPECT_EQ(cls.kind, c.kind);
    // For an unknown name without the spell prefix the field layout is left open. With the prefix
    // it is still checked: "SPELL_" and "SPELL_PERIODIC" both give 3 fields, although nothing
    // known follows.
    if (c.kind == EventKind::Unrecognised && !c.name.starts_with("SPELL_")) continue;
    EXPECT_EQ(cls.prefix_fields, c.prefix_fields);
    EXPECT_EQ(cls.spell_fields, c.spell_fields);
  }
}

TEST(NpcIdFromGuid, SixthPartOfCreaturesAndVehicles) {
  // Counting parts between hyphens, "Creature" is the first and 4567 the sixth; the spawn part
  // after it plays no role.
  EXPECT_EQ(npc_id_from_guid("Creature-0-3891-2657-12345-4567-000035B455"), 4567u);
  // A plus sign before the number is accepted and does not change the value.
  EXPECT_EQ(npc_id_from_guid("Vehicle-0-3891-2657-12345-+27894-00005A1B2C"), 27894u);
  // The id may also be the last part, with no hyphen after it.
  EXPECT_EQ(npc_id_from_guid("Creature-0-3891-2657-12345-4567"), 4567u);
  // A pet's GUID has a number in the same place, but the type at the front rules it out.
  EXPECT_EQ(npc_id_from_guid("Pet-0-3891-2657-12345-4567-000035B455"), std::nullopt);
  EXPECT_EQ(npc_id_from_guid("Creature-0-3891"), std::nullopt);
  // An empty sixth part gives no id, rather than 0.
  EXPECT_EQ(npc_id_from_guid("Creature-0-3891-2657-12345--000035B455"), std::nullopt);
  // This is 2^32, one more than 32 bits can hold. It must give no id instead of wrapping round to
  // 0.
  EXPECT_EQ(npc_id_from_guid("Creature-0-3891-2657-12345-4294967296-0"), std::nullopt);
  // The whole part has to be a number; the leading 12 is not taken on its own.
  EXPECT_EQ(npc_id_from_guid("Creature-0-3891-2657-12345-12a-0"), std::nullopt);
}

TEST(AbilityLabel, SpellNameMeleeOrEventName) {
  // A spell name wins over the event name. Without one, melee events get a fixed label and others
  // fall back to the event name itself.
  EXPECT_EQ(ability_label(std::string_view("Venom Nova"), "SPELL_DAMAGE"), "Venom Nova");
  EXPECT_EQ(ability_label(std::nullopt, "SWING_DAMAGE"), "Melee");
  EXPECT_EQ(ability_label(std::nullopt, "ENVIRONMENTAL_DAMAGE"), "ENVIRONMENTAL_DAMAGE");
  EXPECT_EQ(ability_label(std::nullopt, ""), "");
  // An environment type of "nil" is no name.
  const Fields f(kNobody + "," + kHunter + ",nil,100,100,0,1");
  const DecodedEvent ev = decode_event("ENVIRONMENTAL_DAMAGE", f.view(), 0, 0);
  EXPECT_EQ(ability_label(ev.spell_name, ev.event_name), "ENVIRONMENTAL_DAMAGE");
}

// What the parser remembers from events, and what it counts.
TEST(HandleEvent, TooFewFieldsOnlyCount) {
  CombatLogParser p = make_parser();
  // Seven fields, one short of two full units. The event must teach nothing, neither Bob's name
  // nor the pet's owner, although both could be read from what is there.
  p.parse_line(line("SPELL_SUMMON", "Player-1-2,\"Bob\",0x511,0x0,Pet-1,\"Rex\",0x1111"), 10);
  EXPECT_EQ(p.skipped_events, 1u);
  EXPECT_TRUE(p.guid_name.empty());
  EXPECT_TRUE(p.pet_owner.empty());
}

TEST(HandleEvent, NamesAreLearntFromEveryEventButCountedOnlyWhenUnknown) {
  struct Case {
    std::string name;
    uint64_t skipped;
  };
  // Just the two units, eight fields, which is the least that teaches names. `SPELL_DAMAGE` has no
  // amount here and still does not count as skipped; that counter grows for the name that is not
  // recognised.
  for (const Case& c : {Case{"SPELL_WOBBLE", 1}, Case{"SPELL_AURA_APPLIED_DOSE", 0}, Case{"SWING_DAMAGE_LANDED", 0},
                        Case{"EMOTE", 0}, Case{"SPELL_DAMAGE", 0}}) {
    SCOPED_TRACE(c.name);
    // A new parser for each name, as the counts below would otherwise add up over the loop.
    CombatLogParser p = make_parser();
    p.parse_line(line(c.name, kPriest + "," + kEnemy), 10);
    EXPECT_EQ(p.skipped_events, c.skipped);
    ASSERT_EQ(p.guid_name.size(), 2u);
    EXPECT_EQ(*p.guid_name.find("Player-11-0E932E68"), "Whitejudas-Tichondrius-US");
    EXPECT_EQ(*p.guid_name.find("Player-11-0E8D6834"), "Tophatjack-Tichondrius-US");
  }
}

TEST(HandleEvent, FirstNameStaysAndNilOrNonPlayersAreNotNamed) {
  CombatLogParser p = make_parser();
  // Neither nil nor an empty quoted name may take the entry. As the first name stays, storing one
  // of them would shut out the real name that comes with the next event.
  p.parse_line(line("SPELL_CAST_START", "Player-1-1,nil,0x511,0x0,Player-1-2,\"\",0x512,0x0,1,\"x\",0x1"), 10);
  EXPECT_TRUE(p.guid_name.empty());
  p.parse_line(line("SPELL_CAST_START", "Player-1-1,\"First\",0x511,0x0," + kBoss + ",1,\"x\",0x1"), 20);
  p.parse_line(line("SPELL_CAST_START", "Player-1-1,\"Second\",0x511,0x0," + kRaptor + ",1,\"x\",0x1"), 30);
  // One entry after three events: the boss and the pet were seen as targets and left out, and the
  // second name for the same player made no new entry.
  ASSERT_EQ(p.guid_name.size(), 1u);
  EXPECT_EQ(*p.guid_name.find("Player-1-1"), "First");
}

// Feeds events to one parser and then asks it who gets credit. What the events taught stays for
// the length of a test, so the order of the `feed` calls matters; each test starts with a new
// fixture and an empty parser.
class Crediting : public ::testing::Test {
 protected:
  // The second argument is the offset at which the line ends in the log. Raising it by one per
  // line keeps it increasing as in a real file, though the distances are not real.
  void feed(std::string_view name, const std::string& fields) { p.parse_line(line(name, fields), ++end); }
  // The unit is called "Unit" in each query, so a credit with another name proves that the name
  // was looked up through the owner.
  std::optional<Credit> credit_of(std::string_view guid, uint32_t flags, std::optional<std::string_view> hint = {}) {
    return p.resolve_actor(guid, "Unit", flags, hint);
  }

  CombatLogParser p = make_parser();
  uint64_t end = 0;
  const std::string pet = "Pet-0-3135-2552-10094-165189-05042DB545";
  const std::string hunter = "Player-11-0E6358FC";
};

TEST_F(Crediting, PlayersThemselvesAndOutsidersNobody) {
  // A player of the group is credited under the name passed in, even "nil" or an empty one, with
  // no lookup in the learnt names. The second member of `Credit` is false here and true where the
  // credit comes through a pet.
  EXPECT_EQ(p.resolve_actor("Player-1-1", "nil", 0x511, std::nullopt), (Credit{"nil", false}));
  EXPECT_EQ(p.resolve_actor("Player-1-1", "", 0x514, std::nullopt), (Credit{"", false}));
  EXPECT_EQ(p.resolve_actor("Player-1-1", "Foe", 0x548, std::nullopt), std::nullopt);
  EXPECT_EQ(p.resolve_actor("Creature-1", "Adds", 0xa11, std::nullopt), std::nullopt);  // affiliated, no pet
}

TEST_F(Crediting, PetWithUnknownOwnerGetsNothingUntilTheOwnerIsNamed) {
  // The hint gives only the owner's GUID. Credit needs a name, so nothing is given until some
  // event has shown that player with one.
  EXPECT_EQ(credit_of(pet, 0x1112, hunter), std::nullopt);
  // The owner's name arrives with any event that shows the owner.
  feed("SPELL_CAST_START", kHunter + "," + kNobody + ",883,\"Call Pet 1\",0x1");
  // A hint helps just this one query and is not stored, which is why the next call, without it,
  // finds nobody again.
  EXPECT_EQ(credit_of(pet, 0x1112, hunter), (Credit{"Miahunt-Tichondrius-US", true}));
  EXPECT_EQ(credit_of(pet, 0x1112), std::nullopt);  // no hint, no map entry
  EXPECT_EQ(credit_of(pet, 0x1148, hunter), std::nullopt);  // not affiliated
}

TEST_F(Crediting, OwnerKnownOnlyFromTheUnitBlock) {
  // The hunter appears only as owner in the block, not as source or target, so this event teaches
  // his GUID but not his name.
  feed("SWING_DAMAGE", kRaptor + "," + kEnemy + "," + block19(pet, hunter) + ",55318,82749,-1,1,0,0,0,nil,nil,nil");
  // Stops the test here if no owner was recorded, before the next line dereferences the pointer.
  ASSERT_NE(p.pet_owner.find(pet), nullptr);
  EXPECT_EQ(*p.pet_owner.find(pet), hunter);
  EXPECT_EQ(credit_of(pet, 0x1112), std::nullopt);  // owner's name still unknown
  feed("SPELL_AURA_APPLIED", kHunter + "," + kHunter + ",1,\"x\",0x1,BUFF");
  EXPECT_EQ(credit_of(pet, 0x1112), (Credit{"Miahunt-Tichondrius-US", true}));
  // A later block naming another owner does not replace the first.
  feed("SWING_DAMAGE", kRaptor + "," + kEnemy + "," + block19(pet, "Player-11-99999999") + ",1,1,-1,1,0,0,0,nil,nil,nil");
  // Owners from blocks only fill a gap. A summon behaves differently and replaces the entry.
  EXPECT_EQ(*p.pet_owner.find(pet), hunter);
}

TEST_F(Crediting, BlockOwnerIsRecordedOnlyForPetsAndGuardiansThatAreTheSource) {
  // A player source: a hint, but nothing recorded.
  feed("SPELL_DAMAGE", kHunter + "," + kEnemy + ",1,\"x\",0x1," + block19(hunter, "Player-11-77777777") + "," + std::string(kDamage11));
  EXPECT_TRUE(p.pet_owner.empty());
  // The block describes the target, not the pet.
  feed("SPELL_DAMAGE", kRaptor + "," + kEnemy + ",1,\"x\",0x1," + block19("Player-11-0E8D6834", hunter) + "," + std::string(kDamage11));
  EXPECT_TRUE(p.pet_owner.empty());
  // Owner "0000000000000000" is no owner.
  feed("SWING_DAMAGE", kRaptor + "," + kEnemy + "," + block19(pet) + ",1,1,-1,1,0,0,0,nil,nil,nil");
  EXPECT_TRUE(p.pet_owner.empty());
  // Only damage, heals and successful casts carry a block.
  feed("SPELL_AURA_APPLIED", kRaptor + "," + kRaptor + ",1,\"x\",0x1," + block19(pet, hunter));
  EXPECT_TRUE(p.pet_owner.empty());
  // The same pet and block as in the aura event before, now in a successful cast. That it is
  // recorded here shows the earlier refusal came from the kind of event and not from the data.
  feed("SPELL_CAST_SUCCESS", kRaptor + "," + kEnemy + ",1,\"x\",0x1," + block19(pet, hunter));
  EXPECT_EQ(*p.pet_owner.find(pet), hunter);
}

TEST_F(Crediting, SummonGivesTheOwnerAndReplacesAnEarlierOne) {
  const std::string treant = "Creature-0-3891-2657-12345-103822-00005A1B2C";
  feed("SPELL_SUMMON", kPriest + "," + treant + ",\"Treant\",0xa28,0x0,102693,\"Grove Guardians\",0x8");
  EXPECT_EQ(*p.pet_owner.find(treant), "Player-11-0E932E68");
  feed("SPELL_SUMMON", kHunter + "," + treant + ",\"Treant\",0xa28,0x0,102693,\"Grove Guardians\",0x8");
  // The GUID is the same as in the first summon, so the newer summoner takes the entry over. His
  // name is known too, as he was the source of the event.
  EXPECT_EQ(*p.pet_owner.find(treant), hunter);
  // A guardian's flags: affiliated, guardian bit.
  EXPECT_EQ(credit_of(treant, 0x2111), (Credit{"Miahunt-Tichondrius-US", true}));
  // The map entry wins over a hint.
  EXPECT_EQ(credit_of(treant, 0x2111, "Player-11-0E932E68"), (Credit{"Miahunt-Tichondrius-US", true}));
  // Summons by units outside the group record nothing.
  feed("SPELL_SUMMON", kEnemy + ",Creature-0-1-2-3-4-5,\"Totem\",0xa48,0x0,1,\"x\",0x1");
  EXPECT_FALSE(p.pet_owner.contains("Creature-0-1-2-3-4-5"));
  // The second summon replaced the entry instead of adding one, and the enemy's totem added none.
  EXPECT_EQ(p.pet_owner.size(), 1u);
}

TEST_F(Crediting, VehiclesAreCreditedLikePetsWhenSummoned) {
  const std::string vehicle = "Vehicle-0-3891-2657-12345-27894-00005A1B2C";
  // The type in the GUID does not decide the credit: the flags must show a pet or guardian on the
  // group's side, and the owner must be known from the map or a hint.
  feed("SPELL_SUMMON", kHunter + "," + vehicle + ",\"Siege Engine\",0x1111,0x0,1,\"Ride\",0x1");
  EXPECT_EQ(credit_of(vehicle, 0x1111), (Credit{"Miahunt-Tichondrius-US", true}));
  // The owner is still in the map from the summon, so this shows that a map entry without the
  // right flags is not enough.
  EXPECT_EQ(credit_of(vehicle, 0x0a11), std::nullopt);  // neither pet nor guardian
}

TEST_F(Crediting, SummonBeforeTheEncounterStillCreditsThePetInIt) {
  // The pet's owner and the hunter's name are learnt here, before the pull. Clearing either at the
  // start of an encounter would lose the pet's damage below.
  feed("SPELL_SUMMON", kHunter + "," + kRaptor + ",883,\"Call Pet 1\",0x1");
  // Goes to the parser directly, since `feed` puts the same time on each line and the encounter
  // needs a start and an end 8 seconds apart, matching the 8000 ms in its end event.
  p.parse_line("10/30/2026 21:00:01.000  ENCOUNTER_START,2902,\"Ulgrax the Devourer\",16,20,2657", ++end);
  feed("COMBATANT_INFO", hunter + ",1,1,2,3,253,(1),[],[],[]");
  // Carries no unit block, so no owner can come from the event itself; the credit has to rest on
  // the summon before the pull.
  feed("SWING_DAMAGE", kRaptor + "," + kBoss + ",1000,1000,-1,1,0,0,0,nil,nil,nil");
  p.parse_line("10/30/2026 21:00:09.000  ENCOUNTER_END,2902,\"Ulgrax the Devourer\",16,20,1,8000", ++end);
  ASSERT_EQ(p.finished.size(), 1u);
  const auto* pull = p.finished[0].pull();
  ASSERT_TRUE(pull);
  ASSERT_EQ(pull->players.size(), 1u);
  EXPECT_EQ(pull->players[0].name, "Miahunt-Tichondrius-US");
  // The pet's hit of 1000 counts as the hunter's own damage, and the pet's name is listed with
  // him.
  EXPECT_EQ(pull->players[0].damage, 1000);
  EXPECT_EQ(pull->players[0].pets, std::vector<std::string>{"랩터"});
}

TEST_F(Crediting, DeathOfAPetForgetsItsOwnerDeathOfAPlayerDoesNot) {
  feed("SPELL_SUMMON", kHunter + "," + kRaptor + ",883,\"Call Pet 1\",0x1");
  // The target has the pet bit in its flags but a player's GUID. It gets an owner like any
  // summoned unit, which sets up the case where death must not remove the entry.
  feed("SPELL_SUMMON", kHunter + ",Player-11-00000001,\"Mind Control\",0x1511,0x0,605,\"Dominate\",0x20");
  feed("UNIT_DIED", kNobody + ",Player-11-00000001,\"Mind Control\",0x1511,0x0,0");
  EXPECT_TRUE(p.pet_owner.contains("Player-11-00000001"));  // a group player
  // The unit that died is the target; the source of a death event is the empty unit.
  feed("UNIT_DIED", kNobody + "," + kRaptor + ",0");
  EXPECT_FALSE(p.pet_owner.contains(pet));
  // The hunter's name is still known at this point, so the missing credit comes from the forgotten
  // owner alone.
  EXPECT_EQ(credit_of(pet, 0x1112), std::nullopt);
}

// Every real log decodes; the suffix of every damage and heal lands on its amount; most damage
// and healing done by the logging player's side is credited to a player.
TEST(RealLogs, DecodeAndCreditDamageAndHealing) {
  const std::filesystem::path dir = KV_TEST_DATA_DIR "/combatlogs";
  std::error_code ec;
  // A missing directory skips the test, so a checkout without logs still passes, while an existing
  // but empty one fails further down.
  if (!std::filesystem::is_directory(dir, ec)) GTEST_SKIP() << "no real combat logs";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file()) files.push_back(e.path());
  ASSERT_FALSE(files.empty());
  // Summed over all files: the share of credited events is judged for the logs together, not for
  // each one.
  uint64_t ours = 0, credited = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const auto text = read_file(file);
    ASSERT_TRUE(text);
    // One parser per file, so names and owners from one log cannot earn credit in another.
    CombatLogParser p = make_parser();
    std::string scratch;
    std::vector<FieldSpan> spans;
    uint64_t amounts = 0;
    for_each_line(*text, 0, scratch, [&](std::string_view l, uint64_t end_offset) {
      // Must come before the lookup of the credit further down: names and owners shown by this
      // very line are then already learnt.
      p.parse_line(l, end_offset);
      const std::size_t sep = l.find("  ");
      // Lines without the two spaces after the stamp, or without a comma after the event name,
      // hold nothing to decode and are passed over.
      if (sep == std::string_view::npos) return;
      const std::string_view event = l.substr(sep + 2);
      const std::size_t comma = event.find(',');
      if (comma == std::string_view::npos) return;
      const std::string_view rest = event.substr(comma + 1);
      split_fields(rest, spans);
      const EventFields f{rest, spans};
      // Two units take eight fields; with fewer, the event has no source and target to read.
      if (f.size() < 8) return;
      const DecodedEvent ev = decode_event(event.substr(0, comma), f, 0, 0);
      if (ev.kind != EventKind::Damage && ev.kind != EventKind::Heal) return;
      ++amounts;
      const auto amount = f.integer(ev.suffix_start);
      EXPECT_TRUE(amount && *amount >= 0) << l;
      // Ten fields is the shorter of the two full damage suffixes. Shorter ones are checked for
      // their amount but not for the school.
      if (ev.kind == EventKind::Damage && f.size() - ev.suffix_start >= 10) {
        const auto school = f.integer(ev.suffix_start + 3);  // after amount, base amount, overkill
        // The school is a mask of seven bits, hence 1 to 127. This catches a suffix that is off by
        // one: for "138691,138690,-1,2,0", starting one field early reads the -1 as the school,
        // and one field late reads the 0. The amount check alone would miss the late start.
        EXPECT_TRUE(school && *school >= 1 && *school <= 127) << l;
      }
      // Sources outside the group are left out, as they are not meant to be credited and would
      // pull the share down.
      if ((ev.source_flags & kUnitAffiliationMask) == 0) return;
      ++ours;
      if (p.resolve_actor(ev.source_guid, ev.source_name, ev.source_flags, ev.owner_hint)) ++credited;
    });
    // Each file has to contribute at least one damage or heal event; otherwise a log that could
    // not be split at all would pass unnoticed.
    EXPECT_GT(amounts, 0u);
  }
  // Keeps the share below from being judged on a handful of events, or on none, where 0 >= 0 would
  // pass.
  EXPECT_GT(ours, 100u);
  // At least nine in ten, in whole numbers: of 200 events 180 must be credited, as 1800 >= 1800.
  // It is not all of them because a pet whose owner has not been shown yet gets no credit.
  EXPECT_GE(credited * 10, ours * 9) << credited << " of " << ours;
}

}  // namespace
}  // namespace kv
