// Combat events: the parser's own steps around the decoder. Player names and pet owners are
// remembered here for crediting; the decoded event then goes to the accounting rules.
#include "combatlog/decode.hpp"
#include "combatlog/parser.hpp"

namespace kv {

namespace {

constexpr std::size_t kBaseFields = 8;

}  // namespace

void CombatLogParser::remember_player_name(std::string_view guid, std::string_view name, uint32_t flags) {
  if ((flags & kUnitPlayer) == 0 || guid.empty() || name.empty() || name == "nil") return;
  if (!guid_name.contains(guid)) guid_name.insert(std::string(guid), std::string(name));
}

void CombatLogParser::handle_event(std::string_view name, const EventFields& fields, int64_t local_ms, int64_t utc_ms) {
  if (fields.size() < kBaseFields) {
    ++skipped_events;
    return;
  }
  const DecodedEvent ev = decode_event(name, name_classes_.classify(name), fields, local_ms, utc_ms);
  // Names are learnt from every event, those that are not counted included.
  remember_player_name(ev.source_guid, ev.source_name, ev.source_flags);
  remember_player_name(ev.dest_guid, ev.dest_name, ev.dest_flags);
  if (ev.kind == EventKind::Unrecognised) {
    ++skipped_events;
    return;
  }
  if (ev.kind == EventKind::Ignored) return;

  // A hint means the unit block describes the source; a pet's first known owner stays.
  if (ev.owner_hint && (ev.source_flags & kUnitPetOrGuardian) != 0 && !pet_owner.contains(ev.source_guid))
    pet_owner.insert(std::string(ev.source_guid), std::string(*ev.owner_hint));

  if (ev.kind == EventKind::Summon) {
    if (is_group_player_flags(ev.source_flags) && !ev.dest_guid.empty()) {
      if (std::string* owner = pet_owner.find(ev.dest_guid))
        owner->assign(ev.source_guid);
      else
        pet_owner.insert(std::string(ev.dest_guid), std::string(ev.source_guid));
    }
  } else if (ev.kind == EventKind::Death) {
    if (!is_group_player_flags(ev.dest_flags) && (ev.dest_flags & kUnitPetOrGuardian) != 0) pet_owner.erase(ev.dest_guid);
  }

  account_event(ev, fields);
}

std::optional<Credit> CombatLogParser::resolve_actor(std::string_view guid, std::string_view name, uint32_t flags,
                                                     std::optional<std::string_view> owner_hint) const {
  if ((flags & kUnitAffiliationMask) == 0) return std::nullopt;
  if ((flags & kUnitPlayer) != 0) return Credit{name, false};
  if ((flags & kUnitPetOrGuardian) == 0) return std::nullopt;
  std::string_view owner;
  if (const std::string* known = pet_owner.find(guid))
    owner = *known;
  else if (owner_hint)
    owner = *owner_hint;
  else
    return std::nullopt;
  const std::string* owner_name = guid_name.find(owner);
  if (!owner_name) return std::nullopt;
  return Credit{*owner_name, true};
}

}  // namespace kv
