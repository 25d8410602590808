// Talent plans from the site into the game: fetched with the upload key, kept in the state so
// the file can be written again later, written as Plans.lua, and confirmed to the site.
#include <fmt/core.h>
#include <fmt/ranges.h>

#include "core/constants.hpp"
#include "engine/engine.hpp"
#include "settings/log.hpp"

namespace kv {

namespace {

// GET /api/upload/talents: the reply body of a 200, else the error.
ApiResult<Json> fetch_talent_plans(const ApiClient& api, std::string_view upload_key) {
  auto reply = api.call("/api/upload/talents", upload_key);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status != 200) return std::unexpected(ApiError::from_status(reply->status, reply->body));
  return std::move(reply->body);
}

}  // namespace

ApiResult<void> confirm_talent_plans_applied(const ApiClient& api, std::string_view upload_key, int64_t rev) {
  auto reply = api.call("/api/upload/talents/applied", upload_key, Json{{"rev", rev}});
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status != 200 && reply->status != 201 && reply->status != 204)
    return std::unexpected(ApiError::from_status(reply->status, reply->body));
  return {};
}

std::optional<TalentPlansWrite> write_talent_plans_lua(const EngineContext& ctx) {
  return write_talent_plans_lua(ctx.state.talent_plans, ctx.state.talents_fetched_at, ctx.installs);
}

Result<std::string> send_talent_plans_to_game(EngineContext& ctx) {
  if (!ctx.upload_key)
    return fail(fmt::format(
        "This PC isn't paired yet. Pair it from {}/me/app first, then press Send plans to the game again.",
        kServiceHost));
  auto body = fetch_talent_plans(ctx.api, *ctx.upload_key);
  if (!body) {
    if (body.error().kind == ApiError::Kind::Unauthorized)
      return fail(fmt::format("The site didn't accept this PC's upload key. Pair again from {}/me/app.", kServiceHost));
    return fail(fmt::format("Couldn't fetch your talent plans from {} ({}). Try again in a minute.", kServiceHost,
                            body.error().display()));
  }
  auto plans = parse_talent_plans(*body);
  if (!plans) return fail(std::move(plans.error()));

  // Kept whether or not anything can be written now: the addon installer writes the file again
  // from these once the addon is in place.
  ctx.state.talent_plans = std::move(*body);
  ctx.state.talents_fetched_at = ctx.now();
  ctx.state_dirty = true;

  if (ctx.installs.empty()) ctx.installs = discover_wow_clients(ctx.app->settings_snapshot());
  const TalentPlansWrite written = write_talent_plans_lua(ctx).value_or(TalentPlansWrite{});

  if (written.places.empty()) {
    if (!written.errors.empty())
      return fail(fmt::format("Couldn't write the plans into the game: {}", fmt::join(written.errors, "; ")));
    return fail(
        "VI-Divav isn't installed in a WoW: Forever folder on this PC yet, so there is nowhere to put the plans. "
        "The app installs it when it finds the game; the plans go in then.");
  }
  ctx.state.talents_rev_seen = plans->rev;
  if (auto confirmed = confirm_talent_plans_applied(ctx.api, *ctx.upload_key, plans->rev); !confirmed)
    log_line(kWarn, fmt::format("could not confirm talent plans rev {}: {}", plans->rev, confirmed.error().display()));
  return talent_plans_summary_text(plans->characters) +
         "\n\nIn game: type /reload (or log in), then open your talents.";
}

}  // namespace kv
