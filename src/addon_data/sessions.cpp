/*
 * Turns each recorded session into one JSON document, or into several when its compact form is
 * over kSessionPartBytes. build_session_documents reads the column list and the gear sets once,
 * then builds and measures each session's whole payload. A payload over the limit goes to
 * append_parts, which first plans runs of pulls from their sizes (PartSizes, halve_oversized_runs)
 * and only then builds the parts. The measuring goes through measured_size, which also adds to a
 * counter kept per thread.
 */
#include "addon_data/sessions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "addon_data/character.hpp"
#include "addon_data/digest.hpp"
#include "addon_data/field_values.hpp"
#include "addon_data/items.hpp"
#include "core/float_text.hpp"

namespace kv {
namespace {

constexpr std::int64_t kSecondsPerMinute = 60;

// It only grows, so the cost of one build is the difference between two readings taken on the same
// thread.
thread_local std::uint64_t t_bytes_measured = 0;

// The compact size of a value, counted.
std::size_t measured_size(const Json& value) {
  const std::size_t size = dump_compact(value).size();
  t_bytes_measured += size;
  return size;
}

// Empty fields are kept, since a field's position decides its column: "a,,b" gives "a", "" and
// "b", and empty text gives one empty field. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_at_commas(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    // After a trailing comma `start` equals the text's length, which substr accepts and answers
    // with an empty view.
    out.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Maps the column names that differ from the document's keys. Any other column passes through
// unchanged, so a new one reaches the row without an entry here; the result may then point into
// `column`.
std::string_view row_key(std::string_view column) {
  if (column == "taken") return "damage_taken";
  if (column == "avoidable") return "avoidable_taken";
  if (column == "specIcon") return "spec_icon";
  if (column == "diedAt") return "died_at_s";
  return column;
}

// A meter field: an integer when it is one, else a float (null for infinity and NaN, also for
// a number too large for a double; one too close to zero is 0), else the text itself.
Json meter_value(std::string_view field) {
  // Integers are tried first so that they stay exact: a double would round whole numbers beyond
  // 2^53.
  if (const auto i = parse_signed_decimal(field)) return *i;
  std::string_view number = field;
  // "+1.5" is parsed as "1.5", but "+-1.5" is left whole, since without its plus it would read as
  // a valid negative number.
  if (number.size() > 1 && number[0] == '+' && number[1] != '-') number.remove_prefix(1);
  const std::optional<double> d = parse_double(number);
  if (!d) return std::string(field);
  return std::isfinite(*d) ? Json(*d) : Json();
}

// Pairs fields with columns by position and stops at the shorter list. With columns
// "class,specIcon,damage" the line "MAGE,,1200" gives `name`, `class` and `damage` 1200; the empty
// field leaves `spec_icon` out instead of setting it to null.
Json player_row(std::string_view name, std::string_view line,
                const std::vector<std::string_view>& columns) {
  Json row = Json{{"name", std::string(name)}};
  const std::vector<std::string_view> fields = split_at_commas(line);
  for (std::size_t i = 0; i < columns.size() && i < fields.size(); ++i) {
    if (fields[i].empty()) continue;
    const std::string key(row_key(columns[i]));
    // The class stays text even if it looks like a number; the other columns go through
    // meter_value. The test uses the column's own name, before row_key renames it.
    row[key] = columns[i] == "class" ? Json(std::string(fields[i])) : meter_value(fields[i]);
  }
  return row;
}

Json meter_object(const SavedVarsNode& meter, std::string_view column_list) {
  std::vector<Json> rows;
  // When `players` is missing or is no object, the rows stay empty and the meter still gets its
  // other fields.
  if (const SavedVarsNode* players = json_member(meter, "players"); players && players->is_object()) {
    const auto columns = split_at_commas(column_list);
    for (auto it = players->begin(); it != players->end(); ++it) {
      if (!it.value().is_string()) continue;
      rows.push_back(player_row(it.key(), it.value().text(), columns));
    }
  }
  sort_players_by_damage(rows);
  return Json{{"session_name", text_or_null(meter, "sessionName")},
              {"duration_s", float_or_null(meter, "duration")},
              {"read_at", json_timestamp_field(meter, "readAt")},
              {"players", std::move(rows)}};
}

// Empty text does not count as digits, which is what makes "p:1::3" fail in is_pull_key.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "p:" and three runs of digits separated by ':'.
bool is_pull_key(std::string_view text) {
  const auto fields_start = text.substr(0, 2) == "p:" ? 2 : std::string_view::npos;
  if (fields_start == std::string_view::npos) return false;
  text.remove_prefix(fields_start);
  for (int i = 0; i < 2; ++i) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || !is_digits(text.substr(0, colon))) return false;
    text.remove_prefix(colon + 1);
  }
  // What follows the second colon must be digits to the end, so "p:1:2:3" passes and "p:1:2:3:4"
  // fails on its last colon.
  return is_digits(text);
}

Json instance_object(const SavedVarsNode& session) {
  // An empty node stands in for a missing instance, so the readers below need no null check and
  // the object keeps its full key set. It is static, so it is built once and the reference to it
  // stays valid.
  static const SavedVarsTree kMissing{Json()};
  const SavedVarsNode* found = json_member(session, "instance");
  const SavedVarsNode& i = found ? *found : kMissing.root();
  return Json{{"name", text_or_null(i, "name")},
              {"type", text_or_null(i, "type")},
              {"difficulty_id", integer_or_null(i, "difficultyID")},
              {"difficulty_name", text_or_null(i, "difficultyName")},
              {"max_players", integer_or_null(i, "maxPlayers")},
              {"instance_id", integer_or_null(i, "instanceID")}};
}

// Builds the session whole, whatever its size. append_parts later takes `pulls` and `loot` out by
// these key names, so a rename here has to be made there too.
Json session_payload(const SavedVarsNode& session, const std::string& id, const SavedVarsNode* gear_sets,
                     std::string_view columns) {
  Json members = Json::array();
  if (const SavedVarsNode* m = json_member(session, "members"); m && m->is_object()) {
    MemberCursor cursor{m->begin(), m->end()};
    while (auto row = build_roster_entries(cursor)) members.push_back(std::move(*row));
  }
  Json pulls = Json::array();
  for (const NodeEntry& e : lua_list_entries(json_member(session, "encounters")))
    pulls.push_back(build_encounter(gear_sets, columns, *e.value));
  Json loot = Json::array();
  const NodeEntries loot_list = lua_list_entries(json_member(session, "loot"));
  NodeCursor cursor{loot_list};
  // The cap counts rows kept, not entries read: build_loot_rows passes over unusable entries
  // itself, so they do not use up the allowance.
  while (loot.size() < kMaxSessionLootRows) {
    auto row = build_loot_rows(cursor);
    if (!row) break;
    loot.push_back(std::move(*row));
  }
  // `open` asks only whether endedAt is present, not what it holds.
  Json p = Json{{"session_id", id},
                {"recorded_by", text_or_null(session, "char")},
                {"guild", text_or_null(session, "guild")},
                {"realm", text_or_null(session, "realm")},
                {"instance", instance_object(session)},
                {"started_at", json_timestamp_field(session, "startedAt")},
                {"server_started_at", integer_or_null(session, "serverStartedAt")},
                {"ended_at", json_timestamp_field(session, "endedAt")},
                {"server_ended_at", integer_or_null(session, "serverEndedAt")},
                {"open", json_member(session, "endedAt") == nullptr},
                {"members", std::move(members)},
                {"pulls", std::move(pulls)}};
  // A session without loot has no `loot` key at all, and append_parts tells the two cases apart by
  // looking for it.
  if (!loot.empty()) p["loot"] = std::move(loot);
  return p;
}

// Moves the cursor past entries that cannot make a row and returns at the first one that can, so
// the caller may stop between rows. An empty result means the list is used up.
std::optional<Json> next_loot_row(NodeCursor& cursor) {
  while (const auto* e = cursor.take()) {
    const SavedVarsNode& loot = *e->value;
    const auto who = json_string_field(loot, "who");
    const auto id = json_i64_field(loot, "id");
    if (!who || !id) continue;
    const SavedVarsNode* pull = json_member(loot, "pull");
    // A pull text of another shape becomes a null `pull_key`; the row itself is kept.
    const bool keyed = pull && pull->is_string() && is_pull_key(text_view(*pull));
    return Json{{"who", *who},
                {"item_id", *id},
                {"item", text_or_null(loot, "istr")},
                {"name", text_or_null(loot, "name")},
                {"quality", integer_or_null(loot, "q")},
                {"count", integer_or_null(loot, "n")},
                {"at", json_timestamp_field(loot, "at")},
                {"server_at", integer_or_null(loot, "serverAt")},
                {"pull_key", keyed ? Json(std::string(text_view(*pull))) : Json()}};
  }
  return std::nullopt;
}

// A run of pulls [begin, end) that becomes one part.
struct PullRun {
  std::size_t begin;
  std::size_t end;
};

// The part holding one run: the session without its pulls, the run's pulls, the loot only in
// the part that starts the session.
Json part_payload(const Json& rest, const Json& pulls, const Json* loot, PullRun run,
                  std::size_t part, std::size_t parts) {
  // `rest` is copied, not moved, because it serves every part. It must hold neither `pulls` nor
  // `loot`: leftover loot would be repeated in each part.
  Json p = rest;
  Json& slice = p["pulls"] = Json::array();
  for (std::size_t i = run.begin; i < run.end; ++i) slice.push_back(pulls[i]);
  // The runs cover the pulls in order without gaps, so exactly one of them begins at 0.
  if (run.begin == 0 && loot) p["loot"] = *loot;
  p["part"] = part;
  p["parts"] = parts;
  return p;
}

// The compact size of any part, worked out from the sizes of its pieces, so that trying a cut
// never serialises the shared fields again. Part numbers are counted at the width of the largest
// number a part can get.
class PartSizes {
 public:
  PartSizes(const Json& rest, const Json& pulls, const Json* loot, std::size_t largest_number) {
    const Json empty = Json::array();
    // This empty run also begins at 0, so the first measurement below leaves the loot out by
    // passing nullptr, not through the run.
    const PullRun none{0, 0};
    // The empty `pulls` list puts its two brackets into the shared size, so `of` adds only pulls
    // and commas. With a largest number of 12, part 3 of 9 is counted two bytes too long; the
    // estimate can be above the real size but not below it.
    shared_ = measured_size(part_payload(rest, empty, nullptr, none, largest_number, largest_number));
    shared_with_loot_ = loot ? measured_size(part_payload(rest, empty, loot, none, largest_number, largest_number))
                             : shared_;
    prefix_.reserve(pulls.size() + 1);
    // Pulls of 10, 20 and 30 bytes give 0, 10, 30, 60. The run [1, 3) is then 60 - 10 = 50 bytes,
    // plus one comma. The leading 0 lets a run that begins at 0 use the same subtraction.
    prefix_.push_back(0);
    for (const Json& pull : pulls) prefix_.push_back(prefix_.back() + measured_size(pull));
  }

  // Takes constant time, so the search for a cut can ask about every run on every pass. `run.end`
  // may be at most the number of pulls.
  std::size_t of(PullRun run) const {
    const std::size_t count = run.end - run.begin;
    const std::size_t commas = count > 0 ? count - 1 : 0;
    return (run.begin == 0 ? shared_with_loot_ : shared_) + prefix_[run.end] - prefix_[run.begin] + commas;
  }

 private:
  std::size_t shared_ = 0;
  std::size_t shared_with_loot_ = 0;
  std::vector<std::size_t> prefix_;  // bytes of the pulls before each index
};

// Cuts the runs that are over the limit in halves, largest first, while a half comes out
// clearly smaller than its run and the count stays within `most_parts`. Every part repeats the
// session's shared fields, so when those alone are near the limit, halving only multiplies them:
// the margin stops that, and the count bounds the work whatever the pulls look like.
void halve_oversized_runs(const PartSizes& sizes, std::size_t most_parts, std::vector<PullRun>& runs) {
  // Each pass makes one cut and so adds one run, which bounds the number of passes by
  // `most_parts`.
  while (runs.size() < most_parts) {
    // An index one past the last run means that no run has been chosen yet.
    std::size_t best = runs.size();
    std::size_t best_size = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const PullRun run = runs[i];
      const std::size_t size = sizes.of(run);
      // A run of one pull cannot be cut, so it stays as it is even over the limit. Of equally
      // large runs the first one wins.
      if (run.end - run.begin < 2 || size <= kSessionPartBytes || size <= best_size) continue;
      // Rounded up, so the first half gets the odd pull: [4, 9) is cut at 4 + 3 = 7 into three
      // pulls and two. With at least two pulls neither half is empty.
      const std::size_t middle = run.begin + (run.end - run.begin + 1) / 2;
      // Take two pulls of 150'000 bytes and 100'000 shared: the run is about 400'000 and each half
      // 250'000, under the 350'000 allowed, so it can be cut. With 320'000 shared and two pulls of
      // 40'000 the run is as large, but each half is 360'000 and it stays whole.
      const std::size_t larger = std::max(sizes.of({run.begin, middle}), sizes.of({middle, run.end}));
      // At least an eighth smaller, or the cut is not worth another copy of the shared fields.
      if (larger > size - size / 8) continue;
      best = i;
      best_size = size;
    }
    if (best == runs.size()) return;
    // Copied, because the entry is overwritten below before the second half is made from
    // `run.end`.
    const PullRun run = runs[best];
    const std::size_t middle = run.begin + (run.end - run.begin + 1) / 2;
    runs[best] = {run.begin, middle};
    // The second half goes right behind the first, which keeps the runs in pull order; the part
    // numbers and the place of the loot depend on that order.
    runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(best) + 1, PullRun{middle, run.end});
  }
}

// Expects a payload over the limit, with `size` its measured size, which also serves as a divisor
// and must not be 0. The payload is taken by value because it is stripped down to the shared
// fields.
void append_parts(Json payload, std::size_t size, const std::string& id,
                  const std::vector<std::string>& characters, std::vector<DocumentItem>& out) {
  const Json pulls = std::move(payload["pulls"]);
  const std::size_t n = pulls.size();
  if (n == 0) return;  // nothing to cut by: the session is not sent
  std::optional<Json> loot;
  if (auto it = payload.find("loot"); it != payload.end()) {
    loot = std::move(*it);
    payload.erase(it);
  }
  // The move above emptied the value but left its key. Both `pulls` and `loot` must be gone before
  // PartSizes measures the payload as the shared fields.
  payload.erase("pulls");
  // The share of the pulls that would fit if every pull were the same size. n is far below
  // the payload's size, so the product cannot overflow.
  const std::size_t per_part = std::max<std::size_t>(1, n * kSessionPartBytes / size);
  // 30 pulls in 900'000 bytes give 30 * 300'000 / 900'000 = 10 per part, so the runs are [0, 10),
  // [10, 20) and [20, 30). Two pulls in 900'000 bytes would give 0; the minimum of 1 keeps the
  // loop below moving.
  std::vector<PullRun> runs;
  for (std::size_t begin = 0; begin < n; begin += per_part) runs.push_back({begin, std::min(n, begin + per_part)});
  // Pulls of uneven sizes can leave a run far over the limit; it may be halved, but never into
  // more parts in all than the session's size calls for (one more than its share of the limit).
  // The even share itself always stands.
  const std::size_t most_parts = std::max(runs.size(), (size + kSessionPartBytes - 1) / kSessionPartBytes + 1);
  // For 900'000 bytes the bound is 3 + 1 = 4 parts, so three even runs leave room for one cut.
  const Json* loot_ptr = loot ? &*loot : nullptr;
  // The bound is also passed as the largest part number, since the number of runs cannot go past
  // it.
  halve_oversized_runs(PartSizes(payload, pulls, loot_ptr, most_parts), most_parts, runs);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Json part = part_payload(payload, pulls, loot_ptr, runs[i], i + 1, runs.size());
    // The digest is taken with `part` and `parts` already set, and before the next statement moves
    // the part away. Subjects count from 1: session "s1" gives "s1#1", "s1#2" and so on.
    std::string digest = document_digest(kKindSession, part);
    out.push_back(DocumentItem{std::string(kKindSession), fmt::format("{}#{}", id, i + 1), characters,
                               std::move(part), std::move(digest)});
  }
}

}  // namespace

std::string format_pull_key(std::int64_t encounter_id, std::optional<std::int64_t> difficulty_id,
                            std::int64_t start_unix_secs) {
  // Division truncates toward zero, so -1 / 60 is 0 with remainder -1, and the step down makes it
  // minute -1. For -60 the remainder is 0 and the minute stays -1; 90 gives 1.
  std::int64_t minute = start_unix_secs / kSecondsPerMinute;
  if (start_unix_secs % kSecondsPerMinute < 0) --minute;  // toward minus infinity
  return fmt::format("p:{}:{}:{}", encounter_id, difficulty_id.value_or(0), minute);
}

Json build_encounter(const SavedVarsNode* gear_sets, std::string_view columns, const SavedVarsNode& encounter) {
  // A missing encounter id is 0 both in the pull key and in its own field. A missing difficulty is
  // 0 in the key only; its field stays null.
  const std::int64_t encounter_id = json_i64_field(encounter, "encounterID").value_or(0);
  const auto difficulty = json_i64_field(encounter, "difficultyID");
  const auto server_started = json_i64_field(encounter, "serverStartedAt");

  std::vector<std::string> roster;
  const NodeEntries names = lua_list_entries(json_member(encounter, "roster"));
  NodeCursor name_cursor{names};
  while (auto name = next_string_value(name_cursor)) roster.push_back(std::move(*name));

  // `gearRef` names an entry of the shared gear sets. Without the reference, the table or the
  // entry this stays nullptr, and collect_gear_items is called with that.
  const SavedVarsNode* gear = nullptr;
  if (const auto ref = json_string_field(encounter, "gearRef"); ref && gear_sets)
    gear = json_member(*gear_sets, *ref);

  Json auras = Json::array();
  for (const NodeEntry& e : lua_list_entries(json_member(encounter, "auras"))) {
    const SavedVarsNode& v = *e.value;
    // An unsigned value above the signed maximum would turn negative in the conversion below, so
    // it is skipped. Values that are no integers are left out too.
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      continue;
    if (v.is_number_integer()) auras.push_back(v.get<std::int64_t>());
  }

  const SavedVarsNode* partial = json_member(encounter, "partial");
  const SavedVarsNode* meter = json_member(encounter, "meter");
  // The pull key takes its minute from the server's start time; without one it is null and
  // `startedAt` is not used in its place. `partial` is true only for a stored true and otherwise
  // false, while `success` and `boss_kill` can be null.
  return Json{
      {"pull_key", server_started ? Json(format_pull_key(encounter_id, difficulty, *server_started)) : Json()},
      {"encounter_id", encounter_id},
      {"encounter", text_or_null(encounter, "name")},
      {"difficulty_id", json_or_null(difficulty)},
      {"group_size", integer_or_null(encounter, "groupSize")},
      {"started_at", json_timestamp_field(encounter, "startedAt")},
      {"server_started_at", json_or_null(server_started)},
      {"server_ended_at", integer_or_null(encounter, "serverEndedAt")},
      {"duration_s", float_or_null(encounter, "duration")},
      {"success", bool_or_null(encounter, "success")},
      {"boss_kill", bool_or_null(encounter, "bossKill")},
      {"partial", partial && partial->is_boolean() && partial->get<bool>()},
      {"roster", roster},
      {"recorder_gear", collect_gear_items(gear)},
      {"recorder_auras", std::move(auras)},
      {"combat_log", bool_or_null(encounter, "combatLog")},
      {"advanced_log", bool_or_null(encounter, "advancedLog")},
      {"meter", meter ? meter_object(*meter, columns) : Json()}};
}

Json build_encounter(const Json* gear_sets, std::string_view columns, const Json& encounter) {
  // The gear tree is a named local because the call below takes a pointer into it.
  const std::optional<SavedVarsTree> gear = gear_sets ? std::optional<SavedVarsTree>(*gear_sets) : std::nullopt;
  return build_encounter(gear ? &gear->root() : nullptr, columns, SavedVarsTree(encounter).root());
}

std::optional<Json> build_loot_rows(NodeCursor& cursor) { return next_loot_row(cursor); }

std::optional<Json> build_roster_entries(MemberCursor& cursor) {
  if (cursor.next == cursor.end) return std::nullopt;
  // The cursor moves on before the row is built, so each call gives the next member. A call at the
  // end changes nothing and can be repeated.
  const auto it = cursor.next++;
  const SavedVarsNode& m = it.value();
  return Json{{"name", std::string(it.key())},
              {"class", text_or_null(m, "class")},
              {"level", integer_or_null(m, "level")},
              {"guild", text_or_null(m, "guild")},
              {"role", text_or_null(m, "role")},
              {"subgroup", integer_or_null(m, "subgroup")},
              {"first_seen", json_timestamp_field(m, "firstSeen")},
              {"last_seen", json_timestamp_field(m, "lastSeen")}};
}

void sort_players_by_damage(std::vector<Json>& rows) {
  const auto damage = [](const Json& row) -> std::int64_t {
    const Json* d = json_member(row, "damage");
    if (!d || !d->is_number_integer()) return 0;
    // An unsigned value too large for the signed type counts as 0; converted as it is, it would
    // turn negative and sort below players without damage.
    if (d->is_number_unsigned())
      return d->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? 0
                 : static_cast<std::int64_t>(d->get<std::uint64_t>());
    return d->get<std::int64_t>();
  };
  // The comparison must be a strict `>`: the sort requires that equal rows do not come before each
  // other.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Json& a, const Json& b) { return damage(a) > damage(b); });
}

std::uint64_t session_bytes_measured() { return t_bytes_measured; }

std::vector<DocumentItem> build_session_documents(const SavedVarsNode& db) {
  std::vector<DocumentItem> out;
  if (!db.is_object()) return out;
  const SavedVarsNode* cols = json_member(db, "meterCols");
  // The view points into `db` or at the built-in list, so `db` must stay alive and unchanged
  // through the loop.
  const std::string_view columns = cols && cols->is_string() ? cols->text() : kBuiltinMeterColumns;
  const SavedVarsNode* gear_sets = json_member(db, "gearSets");
  // A `gearSets` that is no object is treated as absent, so build_encounter looks names up only in
  // an object.
  if (gear_sets && !gear_sets->is_object()) gear_sets = nullptr;

  for (const NodeEntry& e : lua_list_entries(json_member(db, "sessions"))) {
    const SavedVarsNode& session = *e.value;
    const auto id = json_string_field(session, "id");
    // The id becomes the document's subject, so a session without one is skipped and the rest go
    // on.
    if (!id) continue;
    Json payload = session_payload(session, *id, gear_sets, columns);
    std::vector<std::string> characters;
    // Without a `char` the list stays empty; that alone does not drop the session.
    if (auto who = json_string_field(session, "char")) characters.push_back(std::move(*who));
    const std::size_t size = measured_size(payload);
    if (size <= kSessionPartBytes) {
      // Taken before the payload is moved into the document.
      std::string digest = document_digest(kKindSession, payload);
      out.push_back(DocumentItem{std::string(kKindSession), *id, std::move(characters),
                                 std::move(payload), std::move(digest)});
    } else {
      append_parts(std::move(payload), size, *id, characters, out);
    }
  }
  return out;
}

std::vector<DocumentItem> build_session_documents(const Json& db) {
  return build_session_documents(SavedVarsTree(db).root());
}

}  // namespace kv
