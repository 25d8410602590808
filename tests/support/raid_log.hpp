#pragma once
// A generated raid night's combat log, for tests and benchmarks: 20 players (names with
// non-ASCII letters, hunters' and warlocks' pets), zone changes, trash between boss encounters, combatant records at
// each pull, and the current game's event layouts with advanced logging on: damage, periodic
// damage, melee, heals, absorbs, auras, casts, energize, misses, interrupts, dispels, summons
// and deaths. The same seed gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::testing {

// About `bytes` bytes (whole lines, LF ends). Fights last minutes of game time; events come at
// most `max_step_ms` apart, so a larger step packs more pulls into fewer bytes.
std::string generate_raid_log(std::size_t bytes, uint64_t seed = 20261030, uint64_t max_step_ms = 7);

// Where each pull of a log ends: the offset just past each ENCOUNTER_END line, in order, so a log
// can be written as the game writes it, a pull at a time.
std::vector<std::size_t> pull_ends(std::string_view log);

}  // namespace kv::testing
