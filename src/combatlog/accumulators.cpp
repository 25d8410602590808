/*
 * Turns combat moments into bounded per-player records. A death takes a list of hits ordered
 * oldest first, as remember_hit keeps it, and HitsWithin10s filters it by the whole-millisecond
 * distance from ms_since_hit. Periodic ticks are chained through last_tick_ms and last_cast_ms
 * into activity intervals.
 */
#include "combatlog/accumulators.hpp"

#include <cmath>

namespace kv {

double to_tenths(double x) {
  if (!std::isfinite(x)) return 0;
  // From 2^52 on every double is a whole number already, and x * 10 could overflow.
  if (std::fabs(x) >= 4503599627370496.0) return x;
  return std::round(x * 10) / 10;
}

int64_t ms_since_hit(int64_t ms, const Hit& hit) {
  int64_t hit_ms = 0;
  // Rounding removes the binary fraction's error: t = 12.3 gives 123 tenths, then exactly 12300
  // ms.
  const double tenths = std::round(hit.t * 10);
  // The range test must precede the cast, which is undefined for a double outside int64_t.
  if (!std::isfinite(tenths) || std::fabs(tenths) >= 9.0e18 ||
      __builtin_mul_overflow(static_cast<int64_t>(tenths), int64_t{100}, &hit_ms))
    hit_ms = tenths < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return sat_sub(ms, hit_ms);
}

const Hit* HitsWithin10s::next() {
  while (i_ < hits_.size()) {
    const Hit& h = hits_[i_++];
    // For a death at 65000 ms, a hit at 55.0 s (10000) is given and one at 54.9 s (10100) is
    // skipped.
    if (ms_since_hit(death_ms_, h) <= 10'000) return &h;
  }
  return nullptr;
}

DeathRecord DeathRecord::from_last_hit(int64_t death_ms, const std::vector<Hit>& remembered) {
  DeathRecord record;
  record.t = to_tenths(static_cast<double>(death_ms) / 1000);
  HitsWithin10s hits(death_ms, remembered);
  while (const Hit* h = hits_within_10s_next(hits)) record.last_hits.push_back(*h);
  // The list is oldest first, so back() is the newest hit; one 5100 ms old stays listed but is no
  // killing blow.
  if (!record.last_hits.empty() && ms_since_hit(death_ms, record.last_hits.back()) <= 5'000)
    record.killing_blow = record.last_hits.back();
  return record;
}

void PullPlayer::push_active_interval(int64_t start, int64_t end) {
  if (start >= end || active_intervals.size() >= kMaxActiveIntervals) return;
  active_intervals.emplace_back(start, end);
}

void PullPlayer::note_periodic_tick(uint32_t spell, int64_t now) {
  std::optional<int64_t> then;
  if (auto it = last_tick_ms.find(spell); it != last_tick_ms.end())
    then = it->second;
  else if (auto c = last_cast_ms.find(spell); c != last_cast_ms.end())
    then = c->second;
  if (then) {
    const int64_t gap = sat_sub(now, *then);
    // A cast at 1000 and ticks at 2000 and 3000 give the intervals 1000-2000 and 2000-3000.
    if (gap > 0 && gap <= 1250) {
      push_active_interval(*then, now);
      last_tick_ms[spell] = now;
      return;
    }
  }
  // The failing tick is not stored, so the next one is measured from the last cast instead.
  last_tick_ms.erase(spell);
  if (auto c = last_cast_ms.find(spell); c != last_cast_ms.end() && sat_sub(now, c->second) > 60'000)
    last_cast_ms.erase(c);
}

void PullPlayer::remember_hit(Hit hit) {
  if (last_hits.size() >= kMaxLastHits) last_hits.erase(last_hits.begin());
  last_hits.push_back(std::move(hit));
}

PullPlayer& pull_player_entry(TextMap<PullPlayer>& players, std::string_view name) {
  if (auto it = players.find(name); it != players.end()) return it->second;
  return players.emplace(std::string(name), PullPlayer{}).first->second;
}

std::optional<std::string> consumable_name_for_spell(std::optional<uint32_t> spell_id,
                                                     const std::unordered_map<uint32_t, std::string>& consumables) {
  if (!spell_id) return std::nullopt;
  auto it = consumables.find(*spell_id);
  if (it == consumables.end()) return std::nullopt;
  return it->second;
}

}  // namespace kv
