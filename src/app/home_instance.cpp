#include "app/home_instance.hpp"

#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <thread>

#include "app/control_client.hpp"
#include "core/poll.hpp"
#include "platform/platform.hpp"
#include "settings/log.hpp"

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
  lost_since_ = Clock::now();
  lost_.store(true);
  return Look::LostNow;
}

std::optional<Clock::time_point> HomeInstance::lost_since() const {
  std::lock_guard l(mutex_);
  return lost_since_;
}

bool HomeInstance::wait_until_held(std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
  return poll_until(limit, pause, [&] { return take().taken == HomeLock::Taken::Held; });
}

SecondStart HomeInstance::forward_or_take_over(const Json& request, bool hand_over, const LockWaits& waits) {
  if (hand_over && wait_until_held(waits.for_hand_over, waits.pause)) return SecondStart::RunsAsTheApp;
  auto until = Clock::now() + waits.trying_time;
  auto pause = waits.retry_pause;
  bool quitting_seen = false;
  for (int tries = 1;; ++tries) {
    switch (post_to_running_instance("/api/forward", request)) {
      case InstanceReply::Answered: return SecondStart::Forwarded;
      case InstanceReply::Earlier:
        return stop_running_copy(waits.for_quitting, waits.pause) == CopyStopped::Gone ? SecondStart::RunsAsTheApp
                                                                                       : SecondStart::NoAnswer;
      case InstanceReply::Quitting:
        // Going: soon the lock is free, or the start that took it first answers. Waited for
        // once, from the first refusal, however often it refuses.
        if (!quitting_seen) until = std::max(until, Clock::now() + waits.for_quitting);
        quitting_seen = true;
        pause = std::min(pause, waits.pause);
        break;
      case InstanceReply::NoAnswer: break;
    }
    if (tries >= 2 && Clock::now() + pause > until) return SecondStart::NoAnswer;
    std::this_thread::sleep_for(pause);
    if (take().taken == HomeLock::Taken::Held) return SecondStart::RunsAsTheApp;
  }
}

bool HomeInstance::gone(const std::optional<int>& pid) {
  if (!held()) {
    // Where no lock can be had at all (no home folder) none is held elsewhere either: the
    // process tells alone.
    if (const auto attempt = take(); attempt.taken == HomeLock::Taken::HeldElsewhere) return false;
  }
  return !pid || *pid == static_cast<int>(::getpid()) || !platform::current().process_alive(*pid);
}

CopyStopped HomeInstance::stop_running_copy(std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
  const QuitAsked asked = ask_running_copy_to_quit();
  if (!asked.taken) return CopyStopped::NoneAnswered;
  return poll_until(limit, pause, [&] { return gone(asked.pid); }) ? CopyStopped::Gone : CopyStopped::StillRuns;
}

bool hand_links_to_holder(const std::vector<std::string>& links, std::chrono::milliseconds limit,
                          std::chrono::milliseconds pause) {
  if (links.empty()) return true;
  const Json request{{"args", links}};
  // control.json may still name this copy, which refuses it, until the holder writes its own.
  const bool handed =
      poll_until(limit, pause, [&] { return post_to_running_instance("/api/forward", request) == InstanceReply::Answered; });
  if (handed) {
    log_line(kInfo, fmt::format("{} link(s) this copy took were handed to the Korvane that runs now", links.size()));
  } else {
    log_line(kWarn, fmt::format("{} link(s) this copy took could not be handed to the Korvane that runs now: open "
                                "them again",
                                links.size()));
  }
  return handed;
}

}  // namespace kv
