#pragma once
// Waiting for something another process does, with a bound: one loop for every wait of that kind.
#include <chrono>
#include <thread>

namespace kv {

// Asks `done` at once, then again after each pause, until it says yes or `limit` has passed since
// the call: whether it said yes. No pause is begun that would end past the limit, so the wait never
// runs over it by more than one call of `done`.
template <class Done>
bool poll_until(std::chrono::milliseconds limit, std::chrono::milliseconds pause, Done&& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() + pause > until) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace kv
