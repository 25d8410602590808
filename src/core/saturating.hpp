#pragma once
// Arithmetic on values read from files: it saturates at the ends of the range instead of
// overflowing.
#include <cstdint>
#include <limits>

namespace kv {

constexpr int64_t sat_add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

constexpr int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

constexpr int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r))
    return (a < 0) == (b < 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// Whether at least `n` seconds have passed from `then` to `now`. A `then` after `now` counts as
// long past: no event can have happened later than now, so the clock has been set back since, and
// what waits for it is due rather than stalled for the length of the step.
constexpr bool secs_since_at_least(int64_t now, int64_t then, int64_t n) { return then > now || sat_sub(now, then) >= n; }

}  // namespace kv
