#pragma once
// The combat-log parser: one per log, fed the log's bytes in chunks of any size. It splits them
// into lines, reads each line's time stamp and fields, hands header, zone, encounter and
// combatant lines to their handlers and every other event to the event handler, and keeps the
// safe-restart offset the tailer stores. It never reports an error: bad lines are counted.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "combatlog/encounter.hpp"
#include "combatlog/fields.hpp"
#include "combatlog/parser_data.hpp"
#include "combatlog/records.hpp"
#include "combatlog/summaries.hpp"
#include "combatlog/text_map.hpp"
#include "combatlog/timestamp.hpp"
#include "core/insertion_map.hpp"
#include "core/result.hpp"
#include "combatlog/decoded_event.hpp"
#include "combatlog/decode.hpp"

namespace kv {

// Which handler a line's event name goes to.
enum class LineKind : uint8_t { LogHeader, ZoneChange, EncounterStart, EncounterEnd, CombatantInfo, Event };
LineKind line_kind(std::string_view event_name);

// The line as text: itself when it is valid UTF-8, else a copy in `scratch` with each invalid
// sequence replaced by U+FFFD.
std::string_view decode_line(std::string_view bytes, std::string& scratch);

// The index of the first newline at or after `start` (the chunk's size when there is none), and
// whether the bytes from `start` to it are known to be valid UTF-8: true when they are ASCII with
// at most two-byte sequences (the letters of most names); false leaves it to decode_line.
std::size_t find_line_end(std::string_view chunk, std::size_t start, bool& valid);

// Calls on_line(text, end_offset) for every complete line of the chunk (newline excluded, decoded
// as by decode_line), end_offset being the file offset just past its newline. Gives the count of
// bytes consumed: the index just past the last newline, 0 when there is none.
template <class OnLine>
uint64_t for_each_line(std::string_view chunk, uint64_t base_offset, std::string& scratch, OnLine&& on_line) {
  std::size_t start = 0;
  for (;;) {
    bool valid = false;
    const std::size_t nl = find_line_end(chunk, start, valid);
    if (nl == chunk.size()) break;
    uint64_t end_offset = 0;
    if (__builtin_add_overflow(base_offset, static_cast<uint64_t>(nl) + 1, &end_offset)) end_offset = UINT64_MAX;
    const std::string_view bytes = chunk.substr(start, nl - start);
    on_line(valid ? bytes : decode_line(bytes, scratch), end_offset);
    start = nl + 1;
  }
  return start;
}

class CombatLogParser {
 public:
  CombatLogParser(ParserData data, LocalOffsetFn local_offset);

  // Parses every complete line of the chunk, whose first byte stands at `base_offset` in the
  // file. Gives the bytes consumed; the caller passes the rest again in front of the next bytes,
  // with `base_offset` lowered by its length.
  uint64_t feed(std::string_view chunk, uint64_t base_offset);
  // One line of text without its newline; `end_offset` is the file offset just past the newline
  // (the text length for a last line without one).
  void parse_line(std::string_view line, uint64_t end_offset);
  // End of input, or the log has gone idle: closes the open encounter and the trash segment. The
  // parser stays usable.
  void finish(uint64_t end_offset);

  // Every event other than the five line kinds above.
  void handle_event(std::string_view name, const EventFields& fields, int64_t local_ms, int64_t utc_ms);
  // The accounting rules for one decoded event: encounter players and targets, the trash segment,
  // the buff sets.
  void account_event(const DecodedEvent& event, const EventFields& fields);
  // Who gets credit for what a unit did: a group player itself, a pet or guardian its owner when
  // the owner's name is known (`pet_owner`, else the owner given by the event's unit block).
  std::optional<Credit> resolve_actor(std::string_view guid, std::string_view name, uint32_t flags,
                                      std::optional<std::string_view> owner_hint) const;
  // The header, zone, encounter and combatant lines.
  void on_log_header(const EventFields& fields, int64_t local_ms, int64_t utc_ms);
  void on_zone_change(const EventFields& fields, int64_t local_ms, int64_t utc_ms);
  void on_encounter_start(const EventFields& fields, int64_t local_ms, int64_t utc_ms);
  void on_encounter_end(const EventFields& fields, int64_t local_ms, int64_t utc_ms);
  void on_combatant_info(const EventFields& fields, int64_t local_ms, int64_t utc_ms);
  // The buff sets as they were when `offset` last moved, which is what a parser resumed there must
  // start from: the changes since are read again after a restart. Name -> spell ids, ascending.
  std::map<std::string, std::vector<uint32_t>> auras_at_offset() const;

  // Inserts or replaces the combatant info of one player GUID in the open encounter.
  void store_combatant_info(std::string_view guid, CombatantInfo info);
  // Closing: an encounter into its pull summary (the caller appends it to `finished`), and the
  // trash segment, whose summary, when it has one, goes to `finished` here.
  PullSummary close_encounter(Encounter encounter, int64_t end_local_ms, int64_t end_utc_ms, uint8_t outcome,
                              std::optional<int64_t> fight_ms);
  void close_trash();

  TrashSegment trash;
  ParserData data;
  std::vector<PullSummary> finished;
  // Scratch list of the current line's fields, reused for every line; handlers leave it alone.
  std::vector<FieldSpan> spans;
  LogMeta meta;
  std::optional<Encounter> encounter;
  std::optional<Zone> zone;
  std::optional<int32_t> year_hint;
  std::optional<int32_t> tz_offset_min;
  LocalOffsetFn local_offset;
  InsertionMap<std::string> pet_owner;  // pet or guardian GUID -> owner GUID
  InsertionMap<std::string> guid_name;  // player GUID -> name
  TextMap<std::set<uint32_t>> auras;    // player name -> buffs on the player now
  int64_t last_local_ms = 0;
  int64_t last_utc_ms = 0;
  uint64_t offset = 0;
  // Where the last line handed to parse_line ended, or where parsing resumed: the start of the
  // next line.
  uint64_t line_start = 0;
  uint64_t lines = 0;
  uint64_t bad_lines = 0;
  uint64_t skipped_events = 0;

 private:
  void apply_safe_restart(uint64_t end_offset, bool encounter_end);
  void move_offset(uint64_t to);
  // Keeps the buff set of `name` as it was at `offset`, before its first change since.
  void note_aura_change(std::string_view name);
  void remember_player_name(std::string_view guid, std::string_view name, uint32_t flags);

  std::string decode_scratch_;
  // Name -> its buff set when `offset` last moved (none: the name had no set), for the names
  // whose sets changed since.
  TextMap<std::optional<std::set<uint32_t>>> auras_before_;
  LogTimeReader time_reader_;
  EventNameClasses name_classes_;
};

// Parses a whole text (a last line without newline included) and finishes the parser; gives the
// summaries and leaves `finished` empty. The parser's header values and counters stay readable.
std::vector<PullSummary> parse_combat_log_text(CombatLogParser& parser, std::string_view text);

// The same for a whole file, read in pieces of `piece_bytes` so that a log of any size costs
// little memory; gives exactly what parse_combat_log_text gives for the file's bytes. Only a
// regular file is read; the error is the system's text (or "not a regular file"), and a read that
// fails part-way gives it too.
Result<std::vector<PullSummary>> parse_combat_log_file(CombatLogParser& parser, const std::filesystem::path& path,
                                                       std::size_t piece_bytes = 256u << 10);

}  // namespace kv
