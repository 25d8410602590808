// The user's choices from the site: fetched, kept in settings.json when they changed, the
// account's automatic-update choice followed, and the revision confirmed to the service.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/constants.hpp"
#include "engine/engine.hpp"
#include "settings/log.hpp"

namespace kv {

namespace {

constexpr std::string_view kSettingsPath = "/api/upload/settings";
constexpr std::string_view kAppliedPath = "/api/upload/settings/applied";
// Switched on by the site, the first check comes soon rather than hours later.
constexpr int64_t kCheckAfterSwitchOnSecs = 120;

ApiResult<SiteSettings> fetch_site_settings(const ApiClient& api, std::string_view upload_key) {
  auto reply = api.call(kSettingsPath, upload_key);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status != 200) return std::unexpected(ApiError::from_status(reply->status, reply->body));
  auto site = SiteSettings::from_value(reply->body);
  if (!site)
    return std::unexpected(ApiError::rejected(
        "bad_settings", fmt::format("the site's settings have an unexpected shape: {}", site.error()), 200));
  return std::move(*site);
}

std::string fetch_failure_text(const ApiError& error) {
  if (error.kind == ApiError::Kind::Unauthorized)
    return fmt::format("The site didn't accept this PC's upload key. Pair again from {}/me/app.", kServiceHost);
  return fmt::format("Couldn't fetch your settings from {} ({}). Try Apply again in a minute.", kServiceHost,
                     error.display());
}

// What became different from `before` to `after`, in the order gold, bags, bank, private,
// levelling.
std::vector<std::string> change_phrases(const CharChoice& before, const CharChoice& after) {
  std::vector<std::string> phrases;
  auto shown = [&](bool was, bool now, std::string_view what) {
    if (was == now) return;
    phrases.push_back(now ? fmt::format("shows {} to the guild", what) : fmt::format("stops showing {}", what));
  };
  shown(before.share.gold, after.share.gold, "gold");
  shown(before.share.bags, after.share.bags, "bags");
  shown(before.share.bank, after.share.bank, "bank");
  if (before.private_ != after.private_)
    phrases.emplace_back(after.private_ ? "sends your private inventory (locked, only you can read it)"
                                        : "stops sending your private inventory");
  if (before.levelling != after.levelling)
    phrases.emplace_back(after.levelling ? "joins the levelling leaderboard" : "leaves the levelling leaderboard");
  return phrases;
}

// One line per entry of the new list whose choice differs from what held for its name before;
// before the first fetch that is nothing shared, private, no levelling (not the local sharing
// choice). Entries the new list dropped get no line.
std::vector<std::string> change_lines(const std::optional<SiteSettings>& old, const SiteSettings& next) {
  std::optional<SiteChoiceLookup> previous;
  if (old) previous.emplace(*old);
  std::vector<std::string> lines;
  for (const NamedChoice& entry : next.characters) {
    const CharChoice before = previous ? (*previous)(entry.name) : CharChoice{};
    const std::vector<std::string> phrases = change_phrases(before, entry.choice);
    if (!phrases.empty()) lines.push_back(fmt::format("{}: {}.", entry.name, fmt::join(phrases, ", ")));
  }
  return lines;
}

// Position by position: names byte for byte (a change of letter case is a change), then the five
// flags.
bool site_characters_equal(const std::vector<NamedChoice>& a, const std::vector<NamedChoice>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const NamedChoice& x, const NamedChoice& y) {
    return x.name == y.name && x.choice == y.choice;
  });
}

bool site_settings_unchanged(const SiteSettings& old, const SiteSettings& next) {
  return old.rev == next.rev && old.updated_at == next.updated_at && old.defaults == next.defaults &&
         old.characters.size() == next.characters.size() && site_characters_equal(old.characters, next.characters) &&
         old.app == next.app;
}

std::string auto_updates_text(bool on) {
  return on ? fmt::format("Automatic updates are on: the app checks {} when it starts and every 6 hours, and "
                          "installs new versions without asking (addons wait until WoW is closed).",
                          kServiceHost)
            : fmt::format("Automatic updates are off: new versions install when you press Update on {}/downloads.",
                          kServiceHost);
}

std::string auto_updates_notice(bool on) {
  return on ? fmt::format("Automatic updates were switched ON by your account's settings on {0}. The app now "
                          "installs new versions of itself and the addons without asking (addons wait until WoW "
                          "is closed). If you didn't choose this, switch it off in Settings or on {0}/me/app.",
                          kServiceHost)
            : fmt::format("Automatic updates were switched off by your account's settings on {0}. New versions "
                          "now wait until you press Update on {0}/downloads.",
                          kServiceHost);
}

// Tells the service which revision the app holds; a failure is only logged, and the next
// successful call confirms again.
void confirm_site_settings(const EngineContext& ctx, int64_t rev) {
  auto reply = ctx.api.call(kAppliedPath, *ctx.upload_key, Json{{"rev", rev}});
  std::optional<ApiError> error;
  if (!reply)
    error = std::move(reply.error());
  else if (reply->status != 200 && reply->status != 201 && reply->status != 204)
    error = ApiError::from_status(reply->status, reply->body);
  if (error) log_line(kWarn, fmt::format("could not confirm settings rev {}: {}", rev, error->display()));
}

}  // namespace

Result<std::string> apply_site_settings(EngineContext& ctx) {
  if (!ctx.upload_key)
    return fail(
        fmt::format("This PC isn't paired yet. Pair it from {}/me/app first, then press Apply again.", kServiceHost));
  auto fetched = fetch_site_settings(ctx.api, *ctx.upload_key);
  if (!fetched) return fail(fetch_failure_text(fetched.error()));
  const SiteSettings& next = *fetched;

  // Compared and changed under the settings-change lock, so a change another thread saves in
  // the meantime is neither undone nor compared against a stale copy.
  std::string text;
  bool site_changed = false;
  std::optional<bool> auto_switched;
  const Outcome saved = ctx.app->update_settings_if([&](Settings& cur) {
    const std::vector<std::string> lines = change_lines(cur.site, next);
    text = lines.empty()
               ? fmt::format("Your settings from {} are in place. Nothing needed changing on this PC.", kServiceHost)
               : fmt::format("Settings from {} applied.\n\n{}\n\nThe app sends your characters again to match.",
                             kServiceHost, fmt::join(lines, "\n"));
    site_changed = !cur.site || !site_settings_unchanged(*cur.site, next);
    if (site_changed) cur.site = next;
    if (next.app && next.app->auto_update != cur.auto_updates) {
      const bool on = next.app->auto_update;
      auto_switched = on;
      cur.auto_updates = on;
      // Decided by whether there were lines, not by looking for words in the text, which holds
      // the site's character names.
      text = lines.empty() ? fmt::format("Settings from {} applied.\n\n{}", kServiceHost, auto_updates_text(on))
                           : fmt::format("{}\n\n{}", text, auto_updates_text(on));
      cur.auto_update_notice = auto_updates_notice(on);
    }
    return site_changed || auto_switched.has_value();
  });

  // The engine's own changes stand even when the save fails.
  if (site_changed) {
    // Every SavedVariables file is read again, also one that waits for the queue, so the
    // characters go out under the new choices.
    read_every_source_again(ctx);
    ctx.state_dirty = true;
    log_line(kInfo, fmt::format("site settings rev {} applied", next.rev));
  }
  if (auto_switched) {
    log_line(kInfo, fmt::format("automatic updates {} (from {})", *auto_switched ? "on" : "off", kServiceHost));
    if (*auto_switched)
      ctx.next_update_check_at = std::min(ctx.next_update_check_at, ctx.now() + kCheckAfterSwitchOnSecs);
  }
  if (!saved) return fail(saved.error());

  confirm_site_settings(ctx, next.rev);
  return text;
}

}  // namespace kv
