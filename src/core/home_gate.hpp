#pragma once
// The one gate every change this process makes to what it keeps goes through: the home folder
// (settings, state, the queue, the addon cache, parser data, the update work folder,
// control.json), the game's folders and the secrets file. A copy whose home another copy has
// taken changes nothing more, and a copy on its way out lets its home go only once nothing of it
// is being written. Core's own writers (write_file_atomic, rename_path, remove_tree) pass through
// it by themselves, and so does every other writer of those places, so no writer has to remember
// to look whether the home is still this copy's.
//
// The app installs its gate once it holds its home; until then (start-up, one-shot commands, a
// test that runs no app) every change may go ahead.
#include <atomic>
#include <chrono>
#include <string>

#include "core/result.hpp"

namespace kv {

class HomeGate {
 public:
  virtual ~HomeGate() = default;

  // Whether this copy may still change what it keeps: a look at its home, cheap enough to come
  // before every write.
  virtual bool looks_open() = 0;
  // Why it may not, as an error text ("another Korvane now runs this home").
  virtual std::string closed_text() = 0;

  // One change going through; false when the gate is closed. Every true is matched by leave().
  bool enter();
  void leave();
  // No change goes through from now on; waits up to `limit` for those going through to end.
  // Whether they all ended.
  bool close(std::chrono::milliseconds limit);
  bool closed() const { return closed_.load(); }

 private:
  std::atomic<bool> closed_{false};
  std::atomic<int> passing_{0};
};

// Installs the gate of this process (none: every change goes ahead).
void set_home_gate(HomeGate* gate);
HomeGate* current_home_gate();

// One change through the gate: held for as long as the change takes, so that a closing gate
// waits for it. A change made of several steps holds one pass for all of them: the passes of its
// steps, on the same thread, go through without looking again, so it is made whole or not at all.
// Never held across a wait on the network or the user.
class HomeGatePass {
 public:
  HomeGatePass();
  ~HomeGatePass();
  HomeGatePass(const HomeGatePass&) = delete;
  HomeGatePass& operator=(const HomeGatePass&) = delete;

  explicit operator bool() const { return open_; }
  // The refusal, for a pass that did not go through.
  Outcome outcome() const;

 private:
  HomeGate* gate_ = nullptr;
  bool open_ = true;
};

// For a step that only needs to know before it begins (a download, a question): the refusal
// when the gate is closed.
Outcome through_home_gate();

// For a long change inside a pass (the archive of a big log): whether its next piece may go
// ahead, looked at afresh though a pass is held. A change that is refused undoes what it began,
// so a closing gate does not wait on it and a home another copy took gets nothing more from it.
Outcome home_gate_still_open();

}  // namespace kv
