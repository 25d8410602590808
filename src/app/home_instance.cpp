#include "app/home_instance.hpp"

#include <algorithm>
#include <thread>

#include "app/control_client.hpp"
#include "core/poll.hpp"
#include "platform/platform.hpp"

namespace kv {

using Clock = std::chrono::steady_clock;

HomeLock::Attempt HomeInstance::take() {
  std::lock_guard l(mutex_);
  return lock_.take();
}

bool HomeInstance::held() const {
  std::lock_guard l(mutex_);
  return lock_.held();
}

void HomeInstance::release() {
  std::lock_guard l(mutex_);
  lock_.release();
}

HomeInstance::Look HomeInstance::look() {
  std::lock_guard l(mutex_);
  // Lost stays lost: what the paths name now is another copy's, whatever becomes of it.
  if (lost_.load()) return Look::Lost;
  switch (lock_.keep()) {
    case HomeLock::Kept::Same: return Look::Ours;
    case HomeLock::Kept::Retaken: return Look::Retaken;
    case HomeLock::Kept::Lost: break;
  }
  lost_.store(true);
  return Look::LostNow;
}

bool HomeInstance::wait_until_held(std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
  return poll_until(limit, pause, [&] { return take().taken == HomeLock::Taken::Held; });
}

SecondStart HomeInstance::forward_or_take_over(const Json& request, bool hand_over, const LockWaits& waits) {
  if (hand_over && wait_until_held(waits.for_hand_over, waits.pause)) return SecondStart::RunsAsTheApp;
  auto until = Clock::now() + waits.trying_time;
  auto pause = waits.retry_pause;
  bool going_seen = false;
  std::optional<int> asked_to_quit;
  for (int tries = 1;; ++tries) {
    const auto copy = named_copy();
    switch (copy ? post_to_copy(*copy, "/api/forward", request) : InstanceReply::NoAnswer) {
      case InstanceReply::Answered: return SecondStart::Forwarded;
      case InstanceReply::Earlier:
        // It takes nothing of this build but a quit, asked once; then it is going, as a quitting
        // copy is, and so is the start that takes the lock once it has gone.
        if (asked_to_quit != copy->pid) (void)ask_copy_to_quit(*copy);
        asked_to_quit = copy->pid;
        [[fallthrough]];
      case InstanceReply::Quitting:
        // Going: soon the lock is free, or the start that took it first answers. Waited for
        // once, from the first refusal, however often it refuses.
        if (!going_seen) until = std::max(until, Clock::now() + waits.for_quitting);
        going_seen = true;
        pause = std::min(pause, waits.pause);
        break;
      case InstanceReply::NoAnswer: break;
    }
    if (tries >= 2 && Clock::now() + pause > until) return SecondStart::NoAnswer;
    std::this_thread::sleep_for(pause);
    if (take().taken == HomeLock::Taken::Held) return SecondStart::RunsAsTheApp;
  }
}

bool HomeInstance::gone(int pid) {
  if (!held()) {
    // Where no lock can be had at all (no home folder) none is held elsewhere either: the
    // process tells alone.
    if (const auto attempt = take(); attempt.taken == HomeLock::Taken::HeldElsewhere) return false;
  }
  return !platform::runs_this_app(pid);
}

CopyStopped HomeInstance::stop_copy(const std::optional<NamedCopy>& copy, std::chrono::milliseconds limit,
                                    std::chrono::milliseconds pause) {
  if (!copy) return CopyStopped::NoneNamed;
  const auto until = Clock::now() + limit;
  bool taken = false;
  auto ask_at = Clock::now();
  const bool went = poll_until(limit, pause, [&] {
    if (gone(copy->pid)) return true;
    // Asked again while it has not answered: a copy that stalls for a moment takes the quit
    // when it comes back.
    if (!taken && Clock::now() >= ask_at) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      taken = ask_copy_to_quit(*copy, std::min<std::chrono::milliseconds>(left, kInstancePostLimit));
      ask_at = Clock::now() + kAskAgainAfter;
      if (gone(copy->pid)) return true;
    }
    return false;
  });
  return went ? CopyStopped::Gone : CopyStopped::StillRuns;
}

CopyStopped HomeInstance::stop_running_copy(std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
  return stop_copy(named_copy(), limit, pause);
}

LinksHanded hand_links_to_holder(const std::vector<std::string>& links, std::chrono::milliseconds limit,
                                 std::chrono::milliseconds pause) {
  if (links.empty()) return LinksHanded::Taken;
  const Json request{{"args", links}};
  const auto until = Clock::now() + limit;
  LinksHanded handed = LinksHanded::NoCopy;
  (void)poll_until(limit, pause, [&] {
    // Never this copy: named_copy passes over this process.
    const auto copy = named_copy();
    if (!copy) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    switch (post_to_copy(*copy, "/api/forward", request, left)) {
      case InstanceReply::Answered: handed = LinksHanded::Taken; return true;
      case InstanceReply::Earlier: handed = LinksHanded::Earlier; return true;
      case InstanceReply::Quitting:
      case InstanceReply::NoAnswer: return false;
    }
    return false;
  });
  return handed;
}

}  // namespace kv
