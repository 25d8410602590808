/*
 * Carries one source's documents into the outbox batch and decides whether the source is handled
 * or has to be tried again. During a pass, the queueing and waiting calls collect error texts and
 * set one flag. The closing call turns these into an entry in the context's waiting map or erases
 * the entry. The next pass checks that entry before reading the source, and the remaining
 * functions hasten, drop or summarise entries. The closing call comes last, since it moves the
 * collected texts out.
 */
#include "engine/source_documents.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <new>
#include <utility>

#include "core/constants.hpp"
#include "core/saturating.hpp"
#include "engine/engine.hpp"
#include "outbox/outbox.hpp"
#include "settings/log.hpp"

namespace kv {

SourceDocuments::SourceDocuments(EngineContext& ctx, OutboxBatch& batch, SourceKind kind, std::string key, int64_t t)
    : ctx_(ctx), batch_(batch), kind_(kind), key_(std::move(key)), t_(t) {}

bool SourceDocuments::queue(std::string_view kind, std::string_view subject, std::string_view digest,
                            const std::vector<std::string>& characters, const std::optional<Json>& addon,
                            const Json& payload) {
  // Once the copy is ending nothing more goes in (the home's gate would refuse the write), and
  // the source is made again by whichever copy reads it next.
  if (!ctx_.app->at_work()) {
    // No text is reported here, so ending the copy by itself shows and logs no error.
    waits_ = true;
    return false;
  }
  QueueResult queued;
  // Building the envelope is inside the try too, so running out of memory there also becomes an
  // error that will pass.
  try {
    // Before the write, so whatever of it reaches the folder is flushed before the next save.
    ctx_.folders_to_flush.insert(ctx_.outbox);
    queued = batch_.enqueue(kind, subject, digest, build_upload_envelope(kind, subject, digest, characters, addon, payload));
  } catch (const std::bad_alloc&) {
    queued = std::unexpected(QueueError{"not enough memory", true});
  }
  if (queued) {
    // A success holding false still counts as handled but adds nothing to the count.
    if (*queued) ++queued_;
    return true;
  }
  QueueError& error = queued.error();
  if (!error.will_pass) {
    // Refused for what it is (its text names it): it would be refused again, so it does not hold
    // the source back.
    report(error.text, error.text);
    return true;
  }
  waits_ = true;
  // The status shows the queue's own words; the log says which document met them.
  report(error.text, fmt::format("{} {} could not be queued: {}", kind, subject, error.text));
  return false;
}

bool SourceDocuments::queue(const DocumentItem& doc, const std::optional<Json>& addon) {
  return queue(doc.kind, doc.subject, doc.digest, doc.characters, addon, doc.payload);
}

void SourceDocuments::wait(std::string text) {
  waits_ = true;
  report(text, text);
}

void SourceDocuments::wait_shown(std::string text) {
  waits_ = true;
  errors_.insert(std::move(text));
}

void SourceDocuments::warn(std::string text) { report(text, text); }

void SourceDocuments::report(std::string shown, std::string_view logged) {
  const auto last = ctx_.waiting.find(key_);
  // Compared with the last try's entry, which stays in the map until finish, not with this pass's
  // own texts: a new text met by two documents is logged twice.
  if (last == ctx_.waiting.end() || !last->second.errors.contains(shown)) log_line(kWarn, logged);
  ctx_.app->update_status([&](Status& s) { s.last_error = shown; });
  errors_.insert(std::move(shown));
}

bool SourceDocuments::finish() {
  const auto last = ctx_.waiting.find(key_);
  // Warnings alone leave no entry, so their texts are dropped here and the next pass logs them
  // again.
  if (!waits_) {
    if (last != ctx_.waiting.end()) ctx_.waiting.erase(last);
    return true;
  }
  // Repeated failures wait 10, 20, 40 and 80 s, then 120, as doubling 80 gives 160 and is clamped.
  // With t = 1000 and a last wait of 20, the retry is due at 1040.
  const int64_t wait_s = last == ctx_.waiting.end()
                             ? kFirstSourceRetrySecs
                             : std::clamp(2 * last->second.wait_s, kFirstSourceRetrySecs, kLongestSourceRetrySecs);
  ctx_.waiting.insert_or_assign(key_, WaitingSource{kind_, std::move(errors_), sat_add(t_, wait_s), wait_s});
  return false;
}

bool source_due(EngineContext& ctx, std::string_view key, int64_t t) {
  const auto waiting = ctx.waiting.find(key);
  if (waiting == ctx.waiting.end() || t >= waiting->second.retry_at) return true;
  if (!waiting->second.errors.empty()) {
    // The set is sorted, so of several errors the first in byte order is shown, not the latest.
    const std::string& text = *waiting->second.errors.begin();
    ctx.app->update_status([&](Status& s) { s.last_error = text; });
  }
  return false;
}

void read_every_source_again(EngineContext& ctx) {
  ctx.state.sv_mtimes.clear();
  // The wait length and the texts stay: a source that had waited 40 s and fails again waits 80,
  // and its known errors are not logged anew.
  for (auto& [key, source] : ctx.waiting) source.retry_at = 0;
}

void stop_waiting(EngineContext& ctx, std::string_view key) {
  // The wait length goes with the entry, so a later failure starts again at 10 s.
  if (auto waiting = ctx.waiting.find(key); waiting != ctx.waiting.end()) ctx.waiting.erase(waiting);
}

void forget_waiting(WaitingSources& waiting, SourceKind kind, const std::function<bool(const std::string&)>& still_waits) {
  std::erase_if(waiting, [&](const auto& entry) { return entry.second.kind == kind && !still_waits(entry.first); });
}

std::optional<std::string> waiting_detail(const WaitingSources& waiting) {
  // The set drops duplicates and follows the enum's order: three waiting stats files give one
  // name.
  std::set<SourceKind> kinds;
  for (const auto& [key, source] : waiting) kinds.insert(source.kind);
  // Without this return, taking the last name below would read from an empty vector.
  if (kinds.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (SourceKind kind : kinds) {
    switch (kind) {
      case SourceKind::StatsFile:
        names.push_back(fmt::format("{} data", kStatsAddon));
        break;
      case SourceKind::LevellingFile:
        names.push_back(fmt::format("{} data", kSpeedAddon));
        break;
      case SourceKind::CombatLog:
        names.emplace_back("combat-log summaries");
        break;
    }
  }
  // Taken out so that "and" comes only before the last name: three kinds read "A, B and C", two "A
  // and B".
  const std::string last = std::move(names.back());
  names.pop_back();
  if (names.empty()) return fmt::format("{} waiting to be queued", last);
  return fmt::format("{} and {} waiting to be queued", fmt::join(names, ", "), last);
}

}  // namespace kv
