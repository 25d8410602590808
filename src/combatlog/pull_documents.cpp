/*
 * Turns one log's summaries into JSON upload documents in two passes. The first gives each pull a
 * key from its server-clock start, taken from a matching addon stamp or the skew-corrected
 * computer clock, and each trash segment a key from its start minute. The second cuts the pulls
 * into groups, moves their gear into a table shared within the document, renders them, and hands
 * each finished item with its digest to the callback. Keys and gear references must be set before
 * rendering, since the object builders only copy what the summaries hold by then.
 */
#include "combatlog/pull_documents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "addon_data/digest.hpp"
#include "addon_data/fields.hpp"
#include "addon_data/sessions.hpp"
#include "core/saturating.hpp"
#include "crypto/codec.hpp"

namespace kv {
namespace {

constexpr std::string_view kParserVersion = "1.0.0";
constexpr std::string_view kDigestLabel = "pull-summaries";
constexpr std::size_t kPullsPerDocument = 4;
constexpr std::size_t kGearRefDigits = 12;
// How far, in seconds, a stats-addon encounter may start from a pull to be taken as the same.
constexpr __int128 kStampWindowS = 120;

// Division by a positive divisor, rounded toward minus infinity; cannot overflow.
constexpr int64_t floor_div(int64_t a, int64_t b) {
  // C++ division truncates toward zero, so a negative remainder means the quotient is one too
  // high: -1500 / 1000 gives -1 with remainder -500, and the result is -2. Times before 1970 thus
  // land in the second they belong to.
  const int64_t q = a / b;
  return a % b < 0 ? q - 1 : q;
}

// Leaves the key out when the value is unknown. Only presence is tested, so a known zero or empty
// string is still written.
template <class T>
void put_known(Json& out, const char* key, const std::optional<T>& v) {
  if (v) out[key] = *v;
}

// A float that JSON cannot write (infinity, NaN) is null.
Json number(double d) { return std::isfinite(d) ? Json(d) : Json(); }

Json hit_object(const Hit& h) {
  Json out = Json::object();
  out["t"] = number(h.t);
  out["amount"] = h.amount;
  put_known(out, "source", h.source);
  put_known(out, "spell_id", h.spell_id);
  put_known(out, "spell", h.spell);
  put_known(out, "overkill", h.overkill);
  return out;
}

Json death_object(const DeathRecord& d) {
  Json out = Json::object();
  out["t"] = number(d.t);
  if (d.killing_blow) out["killing_blow"] = hit_object(*d.killing_blow);
  if (!d.last_hits.empty()) {
    Json hits = Json::array();
    for (const Hit& h : d.last_hits) hits.push_back(hit_object(h));
    out["last_hits"] = std::move(hits);
  }
  return out;
}

Json gear_list(const std::vector<GearItem>& gear) {
  Json list = Json::array();
  for (const GearItem& g : gear) {
    Json item = Json::object();
    item["slot"] = g.slot;
    item["item_id"] = g.item_id;
    put_known(item, "ilvl", g.ilvl);
    put_known(item, "enchant", g.enchant);
    if (!g.gems.empty()) item["gems"] = g.gems;
    list.push_back(std::move(item));
  }
  return list;
}

// The gear itself never reaches the player object: it has been moved into the document's
// `gear_sets` by then, and `gear_ref` points there.
// Members are set one by one: an initializer list would build every pair as a list first.
Json player_object(const PlayerSummary& p) {
  Json out = Json::object();
  out["name"] = p.name;
  out["damage"] = p.damage;
  out["boss_damage"] = p.boss_damage;
  out["healing"] = p.healing;
  out["overheal"] = p.overheal;
  out["absorbs"] = p.absorbs;
  out["damage_taken"] = p.damage_taken;
  out["avoidable_taken"] = p.avoidable_taken;
  out["dps"] = number(p.dps);
  out["hps"] = number(p.hps);
  out["apm"] = number(p.apm);
  out["active_s"] = number(p.active_s);
  out["active_pct"] = number(p.active_pct);
  out["casts"] = p.casts;
  out["interrupts"] = p.interrupts;
  out["dispels"] = p.dispels;
  Json seen = Json::array();
  seen.push_back(number(p.seen_s.first));
  seen.push_back(number(p.seen_s.second));
  out["seen_s"] = std::move(seen);
  // From here down, unknown values and empty lists leave their key out, while the members above
  // are written even when they are zero.
  put_known(out, "spec_id", p.spec_id);
  if (!p.deaths.empty()) {
    Json deaths = Json::array();
    for (const DeathRecord& d : p.deaths) deaths.push_back(death_object(d));
    out["deaths"] = std::move(deaths);
  }
  if (!p.consumables_used.empty()) out["consumables_used"] = p.consumables_used;
  if (!p.auras_at_pull.empty()) out["auras_at_pull"] = p.auras_at_pull;
  if (p.item_level) out["item_level"] = number(*p.item_level);
  put_known(out, "gear_ref", p.gear_ref);
  if (!p.unenchanted_slots.empty()) out["unenchanted_slots"] = p.unenchanted_slots;
  put_known(out, "talents", p.talents);
  if (!p.pets.empty()) out["pets"] = p.pets;
  if (!p.taken_by_ability.empty()) {
    Json taken = Json::array();
    // Written by position as key, label, amount, hits, without member names, so reordering these
    // values changes the format.
    for (const AbilityTakenSummary& t : p.taken_by_ability) taken.push_back(Json::array({t.key, t.label, t.amount, t.hits}));
    out["taken_by_ability"] = std::move(taken);
  }
  return out;
}

Json pull_object(const PullSummary::Pull& pull, int64_t server_started_at) {
  Json players = Json::array();
  for (const PlayerSummary& p : pull.players) players.push_back(player_object(p));
  Json targets = Json::array();
  for (const TargetSummary& t : pull.targets) {
    Json target = Json::object();
    target["name"] = t.name;
    target["damage_taken"] = t.damage_taken;
    put_known(target, "npc_id", t.npc_id);
    targets.push_back(std::move(target));
  }
  // Outcome 1 becomes success true, 0 false, and any other value null. The UTC texts round down to
  // whole seconds, so 1999 ms is written as second 1.
  Json out = {{"pull_key", pull.pull_key},
              {"encounter_id", pull.encounter_id},
              {"encounter", pull.encounter},
              {"started_ms", pull.started_ms},
              {"ended_ms", pull.ended_ms},
              {"duration_s", number(pull.duration_s)},
              {"success", pull.outcome == 1 ? Json(true) : pull.outcome == 0 ? Json(false) : Json()},
              {"players", std::move(players)},
              {"targets", std::move(targets)},
              {"group_damage", pull.group_damage},
              {"group_healing", pull.group_healing},
              {"server_started_at", server_started_at},
              // Null only for a time beyond every calendar year the timestamp form can write.
              {"started_at", format_utc_timestamp(floor_div(pull.started_ms, 1000))},
              {"ended_at", format_utc_timestamp(floor_div(pull.ended_ms, 1000))}};
  put_known(out, "difficulty_id", pull.difficulty_id);
  put_known(out, "group_size", pull.group_size);
  put_known(out, "instance_id", pull.instance_id);
  put_known(out, "zone", pull.zone);
  return out;
}

Json trash_object(const PullSummary::Trash& trash) {
  Json players = Json::array();
  for (const TrashPlayerSummary& p : trash.players) {
    Json player = Json::object();
    player["name"] = p.name;
    player["damage"] = p.damage;
    player["healing"] = p.healing;
    player["casts"] = p.casts;
    player["deaths"] = p.deaths;
    players.push_back(std::move(player));
  }
  Json out = {{"trash_key", trash.trash_key},
              {"started_ms", trash.started_ms},
              {"ended_ms", trash.ended_ms},
              {"players", std::move(players)}};
  put_known(out, "instance_id", trash.instance_id);
  put_known(out, "zone", trash.zone);
  put_known(out, "difficulty_id", trash.difficulty_id);
  return out;
}

Json source_header(const std::string& file_name, const LogMeta& meta, const std::string& parser_data_version) {
  // Unlike put_known, this keeps the key and writes null, so the source object has the same
  // members for every log.
  auto or_null = [](const auto& v) { return v ? Json(*v) : Json(); };
  return {{"file", file_name},
          {"parser", std::string(kParserVersion)},
          {"parser_data", parser_data_version},
          {"log_version", or_null(meta.log_version)},
          {"advanced", or_null(meta.advanced)},
          {"build", or_null(meta.build)},
          {"project_id", or_null(meta.project_id)}};
}

// How far apart the stamp's start and the pull's are, when the stamp records the same encounter
// within the window. Taken wide so hostile stamps cannot overflow it.
std::optional<__int128> stamp_distance(const EncounterStamp& stamp, const PullSummary::Pull& pull) {
  if (stamp.encounter_id != int64_t{pull.encounter_id}) return std::nullopt;
  // The pull's start is rounded down to seconds first: a pull at 1,000,500 ms counts as 1000, so a
  // stamp at 1120 is 120 away and still matches, while one at 1121 does not.
  __int128 diff = __int128{stamp.started_at} - floor_div(pull.started_ms, 1000);
  if (diff < 0) diff = -diff;
  if (diff > kStampWindowS) return std::nullopt;
  return diff;
}

// The server-clock start of a pull: that of the stats addon's record of the same encounter
// started closest to it (within the window; the first of equally close ones), else the
// computer's start less the clock skew.
int64_t pull_server_start(const PullSummary::Pull& pull, const std::vector<EncounterStamp>& stamps,
                          int64_t clock_skew_s) {
  const EncounterStamp* best = nullptr;
  __int128 best_diff = 0;
  for (const EncounterStamp& stamp : stamps) {
    const auto diff = stamp_distance(stamp, pull);
    // The first match is taken whatever its distance; after that only a strictly smaller one
    // replaces it. For a pull at second 1000, stamps at 990 and 1010 are both 10 away, and
    // whichever is listed first stays.
    if (diff && (!best || *diff < best_diff)) {
      best = &stamp;
      best_diff = *diff;
    }
  }
  // A stamp's server time is used as it stands; the skew applies only to the computer's clock.
  // With no match, a start of 1,000,500 ms and a skew of 30 give 970.
  return best ? best->server_started_at : sat_sub(floor_div(pull.started_ms, 1000), clock_skew_s);
}

// The start is put on the server clock and cut to the minute, with 0 for an unknown instance:
// 600,000 ms with a skew of 30 gives 570 s, minute 9, so the key is "t:0:9". Segments of one
// instance starting in the same server minute get equal keys.
std::string trash_key(const PullSummary::Trash& trash, int64_t clock_skew_s) {
  const int64_t s = sat_sub(floor_div(trash.started_ms, 1000), clock_skew_s);
  return fmt::format("t:{}:{}", trash.instance_id.value_or(0), floor_div(s, 60));
}

struct KeyedPull {
  PullSummary::Pull pull;
  int64_t server_started_at = 0;
};

// Moves every player's gear of the group into `gear_sets` under the start of its digest; equal
// gear lists share one entry.
void move_gear(std::vector<KeyedPull>::iterator first, std::vector<KeyedPull>::iterator last, Json& gear_sets) {
  for (auto it = first; it != last; ++it) {
    for (PlayerSummary& p : it->pull.players) {
      if (p.gear.empty()) continue;
      Json list = gear_list(p.gear);
      // The digest is taken over the compact JSON text, so equal lists in the same order give the
      // same reference; its 12 hex digits are 48 bits. A change to what gear_list writes changes
      // the references too.
      std::string ref = sha256_hex(dump_compact(list)).substr(0, kGearRefDigits);
      if (!gear_sets.contains(ref)) gear_sets[ref] = std::move(list);
      p.gear.clear();
      p.gear_ref = std::move(ref);
    }
  }
}

}  // namespace

std::vector<EncounterStamp> stamps_of_pulls(const std::vector<PullSummary>& summaries,
                                            const std::vector<EncounterStamp>& stamps) {
  std::vector<EncounterStamp> out;
  for (const EncounterStamp& stamp : stamps) {
    // This is the match test pull_server_start uses, so a stamp dropped here could not have been
    // chosen there. Trash summaries give a null pull and match nothing.
    const bool lines_one_up = std::any_of(summaries.begin(), summaries.end(), [&](const PullSummary& summary) {
      const PullSummary::Pull* pull = summary.pull();
      return pull && stamp_distance(stamp, *pull);
    });
    if (lines_one_up) out.push_back(stamp);
  }
  return out;
}

std::vector<PullSummariesItem> queue_pull_summaries(const std::string& file_name, const LogMeta& meta,
                                                    std::vector<PullSummary> summaries,
                                                    const std::vector<EncounterStamp>& stamps, int64_t clock_skew_s,
                                                    const std::string& parser_data_version) {
  std::vector<PullSummariesItem> items;
  make_pull_summaries(file_name, meta, std::move(summaries), stamps, clock_skew_s, parser_data_version,
                      [&items](PullSummariesItem&& item) { items.push_back(std::move(item)); });
  return items;
}

void make_pull_summaries(const std::string& file_name, const LogMeta& meta, std::vector<PullSummary> summaries,
                         const std::vector<EncounterStamp>& stamps, int64_t clock_skew_s,
                         const std::string& parser_data_version, const std::function<void(PullSummariesItem&&)>& take) {
  std::vector<KeyedPull> pulls;
  Json trash = Json::array();
  std::string first_trash_key;
  for (PullSummary& summary : summaries) {
    if (PullSummary::Pull* pull = summary.pull()) {
      // The start is worked out and the key set before the pull is moved out of its summary.
      const int64_t seconds = pull_server_start(*pull, stamps, clock_skew_s);
      pull->pull_key = format_pull_key(pull->encounter_id, pull->difficulty_id, seconds);
      pulls.push_back({std::move(*pull), seconds});
    } else if (PullSummary::Trash* segment = summary.trash()) {
      // Set before trash_object runs, which copies the key into the JSON.
      segment->trash_key = trash_key(*segment, clock_skew_s);
      if (trash.empty()) first_trash_key = segment->trash_key;
      trash.push_back(trash_object(*segment));
    }
  }

  const Json source = source_header(file_name, meta, parser_data_version);
  // With no pull at all there is still one (empty) group, for the trash.
  std::size_t start = 0;
  do {
    const std::size_t end = std::min(start + kPullsPerDocument, pulls.size());
    const auto first = pulls.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = pulls.begin() + static_cast<std::ptrdiff_t>(end);
    // A fresh table for each group, so each document holds the gear its own players refer to; gear
    // worn in pulls of two documents appears in both.
    Json gear_sets = Json::object();
    move_gear(first, last, gear_sets);
    Json pull_list = Json::array();
    for (auto it = first; it != last; ++it) pull_list.push_back(pull_object(it->pull, it->server_started_at));
    // All trash goes into the first document and later ones carry an empty list. With five pulls,
    // the first document holds pulls 1 to 4 and the trash, the second holds pull 5 alone.
    Json trash_list = start == 0 ? std::move(trash) : Json::array();
    // Can happen only on the first round, with no pulls and no trash: a later round starts below
    // pulls.size() and so has at least one pull.
    if (pull_list.empty() && trash_list.empty()) break;

    // Chosen while pull_list is still filled, as the document below takes its content. The
    // reference stays good because pull_object only reads the pull.
    const std::string& first_key = pull_list.empty() ? first_trash_key : first->pull.pull_key;
    Json document = {{"source", source},
                     {"pulls", std::move(pull_list)},
                     {"trash", std::move(trash_list)},
                     {"gear_sets", std::move(gear_sets)}};
    PullSummariesItem item;
    item.subject = fmt::format("{}#{}", file_name, first_key);
    // Must come before the move into the payload, which would leave nothing to digest.
    item.digest = document_digest(kDigestLabel, document);
    item.payload = std::move(document);
    take(std::move(item));
    start = end;
  } while (start < pulls.size());
}

}  // namespace kv
