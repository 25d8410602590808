#include "core/home_gate.hpp"

#include <thread>

#include "core/poll.hpp"

namespace kv {

namespace {

std::atomic<HomeGate*> g_gate{nullptr};
// Passes this thread holds: a change made of several (an addon folder swapped in, an update put
// in place) is let through whole or not at all, so only its first pass looks.
thread_local int t_passes_held = 0;

}  // namespace

bool HomeGate::enter() {
  if (t_passes_held > 0) {
    passing_.fetch_add(1);
    return true;
  }
  if (closed_.load() || !looks_open()) return false;
  // Counted before the second look at the flag, and the closer sets the flag before it counts:
  // one of the two always sees the other.
  passing_.fetch_add(1);
  if (closed_.load()) {
    passing_.fetch_sub(1);
    return false;
  }
  return true;
}

void HomeGate::leave() { passing_.fetch_sub(1); }

bool HomeGate::close(std::chrono::milliseconds limit) {
  closed_.store(true);
  return poll_until(limit, std::chrono::milliseconds(5), [&] { return passing_.load() == 0; });
}

void set_home_gate(HomeGate* gate) { g_gate.store(gate); }

HomeGate* current_home_gate() { return g_gate.load(); }

HomeGatePass::HomeGatePass() : gate_(g_gate.load()) {
  if (!gate_) return;
  open_ = gate_->enter();
  if (open_) ++t_passes_held;
}

HomeGatePass::~HomeGatePass() {
  if (!gate_ || !open_) return;
  --t_passes_held;
  gate_->leave();
}

Outcome HomeGatePass::outcome() const {
  if (open_) return {};
  return fail(gate_->closed_text());
}

Outcome through_home_gate() { return HomeGatePass().outcome(); }

Outcome home_gate_still_open() {
  HomeGate* gate = g_gate.load();
  if (!gate || (!gate->closed() && gate->looks_open())) return {};
  return fail(gate->closed_text());
}

}  // namespace kv
