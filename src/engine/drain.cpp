// Sending the upload queue, oldest first, and deciding from the outcome when to try again.
#include <fmt/core.h>

#include <algorithm>

#include "core/fs.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "addon_data/document.hpp"
#include "api/whoami.hpp"
#include "engine/engine.hpp"
#include "outbox/outbox.hpp"
#include "settings/log.hpp"

namespace kv {

namespace {

struct UploadReply {
  bool duplicate = false;
  std::optional<int64_t> talents_rev;
};

UploadReply read_upload_reply(const Json& body) {
  UploadReply r;
  if (!body.is_object()) return r;
  if (auto it = body.find("duplicate"); it != body.end() && it->is_boolean()) r.duplicate = it->get<bool>();
  if (auto it = body.find("talents_rev"); it != body.end() && it->is_number_integer()) {
    // An unsigned revision beyond the signed range counts as the largest.
    r.talents_rev = it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())
                        ? std::numeric_limits<int64_t>::max()
                        : it->get<int64_t>();
  }
  return r;
}

struct DrainSummary {
  std::optional<int64_t> talents_rev;
  std::vector<std::string> rejected;
  std::optional<ApiError> stop;
  // An answered file that could not leave the queue: the text shown for it.
  std::optional<std::string> stuck;
  uint32_t uploaded = 0;
  uint32_t duplicates = 0;
  bool not_opted_in = false;
  // The copy is ending (another copy holds the home now, or it is on its way out): the drain
  // stopped there, and the queue is the next copy's.
  bool ending = false;
};

// The look before each file and each move; a copy that is ending stops the drain there.
bool at_work(EngineContext& ctx, DrainSummary& summary) {
  if (ctx.app->at_work()) return true;
  summary.ending = true;
  return false;
}

// What one file's exchange gave.
struct SendOutcome {
  bool accepted = false;
  bool duplicate = false;
  std::optional<int64_t> talents_rev;
  std::optional<ApiError> error;
};

SendOutcome send_file(const EngineContext& ctx, const OutboxEntry& entry, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = ctx.api.base() + "/api/upload";
  set_bearer_auth(request, fmt::format("Bearer {}", *ctx.upload_key));
  request.add_header("Content-Type", "application/json");
  request.add_header("Content-Encoding", "gzip");
  request.add_header("Idempotency-Key", entry.digest);
  request.add_header("X-KV-Kind", entry.kind);
  request.body = std::move(body);
  SendOutcome out;
  auto reply = ctx.api.send(request);
  if (!reply) {
    out.error = ApiError::network(reply.error());
    return out;
  }
  const ApiResponse response = read_response_json(*reply);
  if (response.status == 200 || response.status == 201 || response.status == 202) {
    const UploadReply r = read_upload_reply(response.body);
    out.accepted = true;
    out.duplicate = r.duplicate;
    out.talents_rev = r.talents_rev;
  } else if (response.status == 409 && api_error_code(response.body) == "duplicate") {
    out.accepted = true;
    out.duplicate = true;
  } else {
    out.error = ApiError::from_status(response.status, response.body);
  }
  return out;
}

// Files an answered upload into sent/ or rejected/; false when it cannot leave the queue. Then it
// stays at the head of the queue: going on would send it again at every pass and never reach the
// files behind it. It is sent again once moves work (an accepted one as a duplicate).
bool move_answered(EngineContext& ctx, const OutboxEntry& entry, const std::string& subject, std::string_view folder,
                   std::string_view answer, DrainSummary& summary) {
  // The answer may have come after another copy took the home: the file stays where that copy
  // finds it, and it sends it again (the service takes it as a duplicate).
  if (!at_work(ctx, summary)) return false;
  // Both folders are flushed before the next state.json, which records the answer, replaces the
  // old one: a power cut must not bring an answered file back into the queue.
  ctx.folders_to_flush.insert(ctx.outbox);
  ctx.folders_to_flush.insert(ctx.outbox / folder);
  auto moved = outbox_move_aside(ctx.outbox, entry.file_name, folder);
  if (moved) return true;
  summary.stuck = fmt::format("upload {} {} was {} but cannot leave the queue: {}", entry.kind, subject, answer,
                              moved.error());
  return false;
}

// The wait after a network failure, or a disk that refuses the queue's moves: 30 s, doubling to
// half an hour, so a fault that lasts is tried ever more rarely.
void back_off(EngineContext& ctx, int64_t t) {
  ctx.next_upload_at = sat_add(t, ctx.backoff_s);
  ctx.backoff_s = std::min(2 * ctx.backoff_s, kLongestBackoffSecs);
}

// Sends one queued file and files it by the outcome; false when the drain stops here.
bool drain_one(EngineContext& ctx, const OutboxEntry& entry, DrainSummary& summary) {
  if (!at_work(ctx, summary)) return false;
  const auto path = ctx.outbox / entry.file_name;
  // Refused on its listed size, without reading a file that may be any size at all.
  std::optional<uint64_t> too_large;
  std::optional<std::string> bytes;
  if (entry.size > kUploadFileLimit) {
    too_large = entry.size;
  } else {
    auto read = read_file(path);
    if (!read) return true;
    if (read->size() > kUploadFileLimit) too_large = read->size();  // a link lists its own size
    bytes = std::move(*read);
  }
  auto subject_text = read_file(ctx.outbox / (entry.file_name + ".subject"));
  const std::string subject = subject_text ? utf8_lossy(*subject_text) : std::string();

  // Left empty or cut short by a power cut: there is nothing to send, and the service would only
  // refuse it. Its source, not yet counted handled by the saved state, makes it again.
  if (bytes) {
    if (auto damage = queue_file_damage(*bytes)) {
      if (!move_answered(ctx, entry, subject, "rejected", "damaged", summary)) return false;
      log_line(kWarn, fmt::format("upload {} {} not sent: the queued file is damaged ({})", entry.kind, subject, *damage));
      summary.rejected.push_back(fmt::format("{} {}: the queued file was damaged ({}) and not sent", entry.kind, subject, *damage));
      return true;
    }
  }

  SendOutcome outcome;
  if (too_large) {
    outcome.error = ApiError::rejected("too_large", fmt::format("{} bytes compressed", *too_large), 413);
  } else {
    outcome = send_file(ctx, entry, std::move(*bytes));
  }

  if (outcome.accepted) {
    if (outcome.talents_rev) summary.talents_rev = std::max(summary.talents_rev.value_or(outcome.talents_rev.value()), *outcome.talents_rev);
    if (outcome.duplicate) {
      ++summary.duplicates;
    } else {
      ++summary.uploaded;
    }
    if (!subject.empty()) ctx.state.sent[dedup_key(entry.kind, subject)] = entry.digest;
    return move_answered(ctx, entry, subject, "sent", "accepted", summary);
  }
  const ApiError& error = *outcome.error;
  if (error.kind == ApiError::Kind::Rejected) {
    if (error.code == "not_opted_in") summary.not_opted_in = true;
    if (error.code == "not_officer" && entry.kind == kKindGuildBank) {
      ctx.state.guildbank_denied_until = sat_add(ctx.now(), kGuildBankDeniedSecs);
      ctx.app->guild_banks_denied_until.store(ctx.state.guildbank_denied_until);
    }
    // Told once it has left the queue: one that cannot is sent again at a later drain.
    if (!move_answered(ctx, entry, subject, "rejected", "refused", summary)) return false;
    log_line(kWarn, fmt::format("upload {} {} refused: {} {} {}", entry.kind, subject, error.status, error.code, error.message));
    summary.rejected.push_back(
        fmt::format("{} {}: {}", entry.kind, subject, error.message.empty() ? error.code : error.message));
    return true;
  }
  // Network, a refused key or a busy service: this file and the rest wait.
  summary.stop = error;
  return false;
}

}  // namespace

void drain_upload_queue(EngineContext& ctx, int64_t t) {
  DrainSummary summary;
  auto entries = outbox_list(ctx.outbox);
  std::erase_if(entries, [&](const OutboxEntry& e) { return ctx.unsendable.contains(e.file_name); });
  if (entries.size() > kFilesPerDrain) entries.resize(kFilesPerDrain);
  for (const OutboxEntry& entry : entries) {
    // Paused while the queue is sent: nothing more goes, as the page says at once.
    if (ctx.app->settings_snapshot().paused) break;
    bool go_on = true;
    try {
      go_on = drain_one(ctx, entry, summary);
    } catch (...) {
      // Kept in the queue for the next run, but passed over for this one, so one file that
      // cannot be handled is reported once and holds up none of the others.
      report_caught(*ctx.app, "upload {}", entry.file_name);
      try {
        ctx.unsendable.insert(entry.file_name);
      } catch (...) {
      }
    }
    if (!go_on) break;
  }
  // Nothing more for this copy to do or show: the engine stops.
  if (summary.ending) return;

  if (summary.not_opted_in && secs_since_at_least(t, ctx.state.opt_in_refetch_at, kOptInRefetchSecs)) {
    ctx.state.opt_in_refetch_at = t;
    sync_site_settings(ctx);
  }
  if (summary.talents_rev && *summary.talents_rev > ctx.state.talents_rev_seen &&
      secs_since_at_least(t, ctx.state.talents_fetched_at, kTalentsRefetchSecs)) {
    if (auto written = send_talent_plans_to_game(ctx)) {
      log_line(kInfo, fmt::format("talent plans rev {} written (upload reply)", *summary.talents_rev));
    } else {
      ctx.state.talents_fetched_at = t;
      log_line(kInfo, fmt::format("talent plans: {}", written.error()));
    }
  }
  if (summary.uploaded + summary.duplicates > 0 || !summary.rejected.empty()) ctx.state_dirty = true;

  const std::string now_local = format_local(ctx.now(), "%H:%M");
  ctx.app->update_status([&](Status& s) {
    s.sent_this_run += summary.uploaded;
    if (summary.uploaded > 0) {
      s.last_upload_at = now_local;
      // The error of documents that still wait for the queue, or of a state that cannot be saved,
      // stays until they are queued or it is saved.
      if (ctx.waiting.empty() && !ctx.state_save_error) s.last_error.reset();
    }
    s.rejected.insert(s.rejected.end(), summary.rejected.begin(), summary.rejected.end());
    if (s.rejected.size() > kRejectedLinesKept)
      s.rejected.erase(s.rejected.begin(), s.rejected.end() - static_cast<std::ptrdiff_t>(kRejectedLinesKept));
  });

  if (summary.stuck) {
    back_off(ctx, t);
    warn_and_show_error(*ctx.app, *summary.stuck);
    return;
  }
  if (!summary.stop) {
    ctx.backoff_s = kFirstBackoffSecs;
    if (outbox_list(ctx.outbox).empty()) {
      for (auto& [path, log] : ctx.state.logs)
        if (log.finished) log.uploaded = true;
    }
    return;
  }
  const ApiError& stop = *summary.stop;
  switch (stop.kind) {
    case ApiError::Kind::Unauthorized:
      ctx.next_upload_at = sat_add(t, kKeyRefusedWaitSecs);
      warn_and_show_error(*ctx.app, key_refused_text(stop.text));
      break;
    case ApiError::Kind::Busy: {
      const uint64_t clamped = std::clamp<uint64_t>(stop.retry_after_s, kShortestBusyWaitSecs, kLongestBusyWaitSecs);
      ctx.next_upload_at = sat_add(t, static_cast<int64_t>(clamped));
      const std::string redirect =
          is_redirect(stop.status) ? fmt::format("(redirect {}, not followed) ", stop.status) : std::string();
      log_line(kInfo, fmt::format("site busy, retrying in {}s {}{}", stop.retry_after_s, redirect, stop.message));
      break;
    }
    case ApiError::Kind::Network:
    case ApiError::Kind::Rejected: {
      back_off(ctx, t);
      const std::string text = stop.display();
      ctx.app->update_status([&](Status& s) { s.last_error = text; });
      break;
    }
  }
}

}  // namespace kv
