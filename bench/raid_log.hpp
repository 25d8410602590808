#pragma once
// A generated raid night's combat log, for benchmarks: 20 players (names with non-ASCII letters,
// hunters' and warlocks' pets), zone changes, trash between boss encounters, combatant records at
// each pull, and the current game's event layouts with advanced logging on: damage, periodic
// damage, melee, heals, absorbs, auras, casts, energize, misses, interrupts, dispels, summons
// and deaths. The same seed gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::bench {

// About `bytes` bytes (whole lines, LF ends).
std::string generate_raid_log(std::size_t bytes, uint64_t seed = 20261030);

}  // namespace kv::bench
