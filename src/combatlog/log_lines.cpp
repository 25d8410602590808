// Header, zone, encounter and combatant lines: they shape what the parser knows about the log
// (its header values, the zone, the open boss encounter) rather than adding anything up.
#include <utility>

#include "combatlog/combatant_info.hpp"
#include "combatlog/parser.hpp"

namespace kv {

namespace {

// A fight time the game reports is believed only below four hours.
constexpr int64_t kMaxFightMs = 14'399'999;

}  // namespace

void CombatLogParser::on_log_header(const EventFields& f, int64_t, int64_t) {
  // A later header (the game writes one again after a reload) replaces only what it names.
  meta.log_version = f.int_(0);
  if (f.size() < 3) return;
  for (std::size_t i = 2; i < f.size(); i += 2) {
    const std::string_view key = f.get(i - 1);
    if (key == "PROJECT_ID")
      meta.project_id = f.int_(i);
    else if (key == "BUILD_VERSION")
      meta.build = std::string(f.get(i));
    else if (key == "ADVANCED_LOG_ENABLED")
      meta.advanced = f.get(i) == "1";
  }
}

void CombatLogParser::on_zone_change(const EventFields& f, int64_t, int64_t) {
  close_trash();
  zone = Zone{f.int_(0), f.opt_string(1), f.int_(2)};
}

void CombatLogParser::on_encounter_start(const EventFields& f, int64_t local_ms, int64_t utc_ms) {
  close_trash();
  if (encounter) {
    Encounter open = std::move(*encounter);
    encounter.reset();
    finished.push_back(close_encounter(std::move(open), local_ms, utc_ms, 2, std::nullopt));
  }
  // Nothing is open now and what closed has been handed out: a restart reads on from this line,
  // so the trash before it (or an encounter it ended) is not summed up a second time.
  move_offset(line_start);
  Encounter e;
  e.encounter_id = f.int_(0).value_or(0);
  e.name = std::string(f.get(1));
  e.difficulty_id = f.int_(2);
  e.group_size = f.int_(3);
  if (zone) {
    e.zone = zone->name;
    e.instance_id = zone->instance_id ? zone->instance_id : f.int_(4);
    e.zone_difficulty_id = zone->difficulty_id;
  } else {
    e.instance_id = f.int_(4);
    e.zone_difficulty_id = f.int_(2);
  }
  for (const auto& [name, ids] : auras) e.auras_at_pull.emplace(name, std::vector<uint32_t>(ids.begin(), ids.end()));
  e.start_local_ms = local_ms;
  e.start_utc_ms = utc_ms;
  encounter = std::move(e);
}

void CombatLogParser::on_encounter_end(const EventFields& f, int64_t local_ms, int64_t utc_ms) {
  if (!encounter) return;
  Encounter open = std::move(*encounter);
  encounter.reset();
  const auto id = f.int_(0);
  uint8_t outcome = 2;
  std::optional<int64_t> fight_ms;
  if (!id || *id == open.encounter_id) {
    outcome = f.get(4) == "1" ? 1 : 0;
    if (const auto ms = f.integer(5); ms && *ms >= 1 && *ms <= kMaxFightMs) fight_ms = ms;
  }
  finished.push_back(close_encounter(std::move(open), local_ms, utc_ms, outcome, fight_ms));
}

void CombatLogParser::on_combatant_info(const EventFields& f, int64_t, int64_t) {
  if (!encounter) return;
  const std::string_view guid = f.get(0);
  if (guid.empty()) return;
  store_combatant_info(guid, read_combatant_info(f));
}

void CombatLogParser::store_combatant_info(std::string_view guid, CombatantInfo info) {
  if (!encounter) return;
  encounter->combatants.insert_or_assign(std::string(guid), std::move(info));
}

}  // namespace kv
