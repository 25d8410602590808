// Acting on korvane:// links. Each flow runs on the engine thread from start to end, its dialogs
// included: while a question waits, no pass runs and further commands wait in the channel.
#include "engine/links.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <map>
#include <type_traits>
#include <variant>
#include <vector>

#include "api/pairing.hpp"
#include "combatlog/parser_data.hpp"
#include "core/constants.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "crypto/private_key.hpp"
#include "desktop/desktop.hpp"
#include "engine/engine.hpp"
#include "release/download.hpp"
#include "release/verify.hpp"
#include "secrets/secret_store.hpp"
#include "settings/home.hpp"
#include "settings/log.hpp"
#include "updater/plan.hpp"
#include "updater/query.hpp"

namespace kv {

namespace {

constexpr std::string_view kScheme = "korvane://";

// Name -> value; a repeated name keeps its last value.
std::map<std::string, std::string, std::less<>> link_parameters(std::string_view link) {
  std::map<std::string, std::string, std::less<>> params;
  const std::size_t question = link.find('?');
  if (question == std::string_view::npos) return params;
  std::string_view rest = link.substr(question + 1);
  for (;;) {
    const std::size_t amp = rest.find('&');
    auto [name, value] = split_query_pair(rest.substr(0, amp));
    params.insert_or_assign(std::move(name), std::move(value));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return params;
}

// Any web page can open a link, so what it carries reaches the log with its control characters
// written out: a line break in it cannot start a line of its own.
std::string without_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F)
      out += fmt::format("\\x{:02x}", byte);
    else
      out += c;
  }
  return out;
}

std::string parameter(const std::map<std::string, std::string, std::less<>>& params, std::string_view name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

Result<LinkAction> read_link(std::string_view link, const Settings& settings) {
  if (link.size() < kScheme.size() || ascii_lower(link.substr(0, kScheme.size())) != kScheme)
    return fail("not a korvane:// link");
  const std::string_view after = link.substr(kScheme.size());
  const std::string action = ascii_lower(after.substr(0, after.find_first_of("/?")));
  const auto params = link_parameters(link);

  if (action == "pair") {
    // The key the service is asked about is the trimmed one, so that is the one kept: blanks or
    // line breaks around it would make every later request with it fail.
    std::string key = unicode_trim(parameter(params, "key"));
    if (!looks_like_upload_key(key)) return fail("that pairing link has no valid upload key");
    return LinkAction{PairLink{std::move(key)}};
  }
  if (action == "update") {
    UpdateLink update;
    update.manifest_url = parameter(params, "manifest");
    if (update.manifest_url.empty()) update.manifest_url = release_manifest_url(settings.api_base);
    if (auto allowed = check_download_url(update.manifest_url, settings.api_base); !allowed)
      return fail(std::move(allowed.error()));
    if (std::string addon = parameter(params, "addon"); companion_addon_by_name(addon)) update.addon = std::move(addon);
    update.addons_only = update.addon.has_value() || parameter(params, "addons") == "1";
    return LinkAction{std::move(update)};
  }
  if (action == "talents") return LinkAction{TalentsLink{}};
  if (action == "settings") return LinkAction{SettingsLink{}};
  return LinkAction{OpenPageLink{}};
}

LinkQuestion pairing_question_text(std::string_view new_name, const std::optional<std::string>& old_name,
                                   bool key_stored) {
  const std::string follow = fmt::format(
      "This PC will then follow the settings of {}'s account on {}, including whether new versions install "
      "automatically.",
      new_name, kServiceHost);
  const std::string warn = fmt::format("Only say yes if you made this key yourself on {}/me/app.", kServiceHost);
  std::string text = fmt::format("Pair this PC with the {} account of {}", kServiceHost, new_name);
  if (key_stored && old_name) {
    text += fmt::format("?\n\nThis replaces {}: from now on this PC's game data goes to {}. {}\n\n{}", *old_name,
                        new_name, follow, warn);
  } else if (key_stored) {
    text += fmt::format("?\n\nThis replaces the key already saved here. {}\n\n{}", follow, warn);
  } else {
    text += fmt::format("?\n\nYour game data from this PC will go to that account. {}\n\n{}", follow, warn);
  }
  return {std::move(text), false};
}

std::string paired_message_text(std::string_view name, bool auto_updates) {
  const std::string updates =
      auto_updates
          ? fmt::format("Automatic updates are ON for this account: new versions of the app and the addons install "
                        "without asking (addons wait until WoW is closed). If you don't want that, switch it off in "
                        "the app's Settings or on {}/me/app.",
                        kServiceHost)
          : fmt::format("Automatic updates are off for this account: new versions wait until you press Update on "
                        "{}/downloads.",
                        kServiceHost);
  return fmt::format("Paired as {}. Your game data will now reach {}.\n\n{}", name, kServiceHost, updates);
}

namespace {

// The question on one line for the log: line breaks become one blank, and it is cut short.
std::string question_for_log(std::string_view question) {
  std::string line;
  for (const char c : question) {
    if (c != '\n') line += c;
    else if (!line.empty() && line.back() != ' ') line += ' ';
  }
  return cut_code_points(without_control_characters(line), 120);
}

// Any web page can open a link, so a question that cannot be put to the user counts as No,
// whatever its button's default. A question can also wait for the user while the app uninstalls
// itself; an answer given after that must not put back what the uninstall removes.
bool ask(EngineContext& ctx, std::string_view question, bool default_answer) {
  const std::optional<bool> answer = ask_yes_no_if_shown(question, default_answer);
  if (!answer) {
    log_line(kWarn, fmt::format("a link's question could not be asked (no dialog can be shown), so it counts as No: {}",
                                question_for_log(question)));
    return false;
  }
  return *answer && !ctx.app->uninstalling.load();
}

void pair_by_link(EngineContext& ctx, const std::string& key) {
  const Settings settings = ctx.app->settings_snapshot();
  auto who = check_upload_key(settings.api_base, key);
  if (!who) {
    show_ok_dialog(who.error());
    return;
  }
  if (ctx.upload_key == key) {
    show_ok_dialog(fmt::format("This PC is already paired as {}.", who->name));
    return;
  }
  const std::optional<std::string> old_name =
      ctx.state.whoami ? std::optional(ctx.state.whoami->name) : std::nullopt;
  const LinkQuestion question = pairing_question_text(who->name, old_name, ctx.upload_key.has_value());
  if (!ask(ctx, question.text, question.default_answer)) {
    log_line(kInfo, fmt::format("pairing link for {} declined", who->name));
    return;
  }
  if (auto stored = set_secret(kUploadKeyItem, key); !stored) {
    show_ok_dialog(stored.error());
    return;
  }
  // The engine keeps its previous key until the next KeyChanged or start when this fails.
  if (auto private_key = load_or_create_private_key(); !private_key) {
    show_ok_dialog(private_key.error());
    return;
  }
  log_line(kInfo, fmt::format("paired as {} by link (key {})", who->name, who->key_id.value_or("")));
  ctx.upload_key = key;
  ctx.state.whoami = *who;
  ctx.next_upload_at = 0;
  ctx.state_dirty = true;
  run_step(ctx, "site settings", [&] { sync_site_settings(ctx); });
  show_ok_dialog(paired_message_text(who->name, ctx.app->settings_snapshot().auto_updates));
}

// " Restart WoW fully ..." or, while an addon update waits for the game to close, the other way.
std::string running_sentence(const State& state) {
  return state.pending_addon_updates.empty()
             ? " Restart WoW fully (not /reload) to load it."
             : " WoW is running, so it goes in when you close it; then start WoW again to load it.";
}

// A newer parser-data file is taken when it downloads and reads; anything else keeps the data in
// use, without a word.
void update_parser_data(EngineContext& ctx, const Manifest& manifest) {
  if (!manifest.parser_data || manifest.parser_data->version == ctx.parser_data.version) return;
  const DataRelease& data = *manifest.parser_data;
  auto bytes = download_checked(ctx.api, data.url, data.size, data.sha256);
  if (!bytes || !parse_parser_data_file(*bytes)) return;
  (void)write_file_atomic(app_home_dir() / kParserDataFileName, *bytes);
  ctx.parser_data = load_parser_data();
}

class StatusLineClearer {
 public:
  explicit StatusLineClearer(AppState& app) : app_(app) {}
  ~StatusLineClearer() {
    if (armed_) set_status_line(app_, std::nullopt);
  }
  StatusLineClearer(const StatusLineClearer&) = delete;
  StatusLineClearer& operator=(const StatusLineClearer&) = delete;
  void disarm() { armed_ = false; }

 private:
  AppState& app_;
  bool armed_ = true;
};

void update_by_link(EngineContext& ctx, const UpdateLink& link) {
  std::optional<std::string> switched_on;
  if (link.addon) {
    const Settings settings = ctx.app->settings_snapshot();
    if (!addon_enabled_in_settings(settings.install_kv_stats, settings.install_kv_speed, *link.addon)) {
      if (!ask(ctx,
               fmt::format("{} is switched off in this app's settings.\n\nSwitch it on and install it into your WoW "
                           "folders?",
                           *link.addon),
               true))
        return;
      const std::string& name = *link.addon;
      if (auto saved = ctx.app->update_settings([&](Settings& s) { enable_addon_in_settings(s, name); }); !saved) {
        show_ok_dialog(not_saved_text(fmt::format("Switching {} on", name), saved.error()));
        return;
      }
      run_step(ctx, "addon installation", [&] { install_addons_now(ctx); });
      switched_on = name;
    }
  }

  StatusLineClearer clear_status(*ctx.app);
  set_status_line(*ctx.app, "Checking the update");
  const Outcome done = [&]() -> Outcome {
    auto manifest = fetch_verified_manifest(ctx.api, link.manifest_url, ctx.state, ctx.release_key);
    if (!manifest) return fail(std::move(manifest.error()));
    ctx.state_dirty = true;

    const std::vector<AddonPackage> available = ctx.addon_packages();
    const UpdatePlan plan = plan_update_with(*manifest, available);
    // A newer app counts here even when the manifest has no package for this computer: telling the
    // user they have the newest version would be false. The flow goes on, updates the addons it
    // can, and then fails with the missing package named.
    const bool newer_app = plan.app || version_is_newer(manifest->app.version, kAppVersion);
    const bool addon_only = link.addons_only || !newer_app;
    if (addon_only && plan.addons.empty()) {
      set_status_line(*ctx.app, std::nullopt);
      if (switched_on) {
        show_ok_dialog(fmt::format("{} is switched on.{}", *switched_on, running_sentence(ctx.state)));
      } else {
        show_ok_dialog(fmt::format("You already have the newest version: Korvane {}, {}.", kAppVersion,
                                   fmt::join(addon_package_lines(available), ", ")));
      }
      return {};
    }

    std::vector<std::string> lines;
    if (!addon_only) lines.push_back(fmt::format("Korvane {} (you have {})", manifest->app.version, kAppVersion));
    for (const AddonSpec& entry : plan.addons) lines.push_back(fmt::format("{} {}", entry.name, entry.version));
    const std::string notes =
        !addon_only && !manifest->app.notes.empty() ? fmt::format("\n\n{}", manifest->app.notes) : std::string();
    if (!ask(ctx, fmt::format("Update to:\n\n{}{}\n\nInstall now?", fmt::join(lines, "\n"), notes), true)) return {};

    for (const AddonSpec& entry : plan.addons) {
      set_status_line(*ctx.app, fmt::format("Downloading {} {}", entry.name, entry.version));
      auto bytes = download_checked(ctx.api, entry.url.value_or(""), entry.size, entry.sha256);
      if (!bytes) return fail(std::move(bytes.error()));
      if (auto stored = store_addon_package(entry, *bytes); !stored) return stored;
    }
    if (!plan.addons.empty()) {
      ctx.installs_scanned_at = 0;
      ctx.installs = discover_wow_clients(ctx.app->settings_snapshot());
      run_step(ctx, "addon installation", [&] { install_addons_now(ctx); });
    }
    update_parser_data(ctx, *manifest);

    if (addon_only) {
      set_status_line(*ctx.app, std::nullopt);
      show_ok_dialog(ctx.state.pending_addon_updates.empty()
                         ? "Updated. Restart WoW fully (not /reload) to load the new addon."
                         : "Updated. WoW is running, so the new addon goes in when you close it; then start WoW "
                           "again to load it.");
      return {};
    }

    const std::string& version = manifest->app.version;
    const Package* package = manifest->app.macos_universal_package();
    if (!package) return fail("no package for this computer in the manifest");
    set_status_line(*ctx.app, fmt::format("Downloading Korvane {}", version));
    if (auto installed = download_and_install_app(ctx, *package, version); !installed) return installed;
    clear_status.disarm();
    hand_over_to_new_copy(ctx, fmt::format("handing over to {}", version));
  }();
  if (!done) {
    set_status_line(*ctx.app, std::nullopt);
    log_line(kError, fmt::format("update: {}", done.error()));
    show_ok_dialog(fmt::format("The update didn't install: {}", done.error()));
  }
}

void show_result(const Result<std::string>& result) { show_ok_dialog(result ? *result : result.error()); }

}  // namespace

void handle_link(EngineContext& ctx, std::string_view link) {
  auto action = read_link(link, ctx.app->settings_snapshot());
  if (!action) {
    log_line(kWarn, fmt::format("ignored link: {}", without_control_characters(action.error())));
    return;
  }
  std::visit(
      [&]<class A>(const A& a) {
        if constexpr (std::is_same_v<A, PairLink>) {
          pair_by_link(ctx, a.key);
        } else if constexpr (std::is_same_v<A, UpdateLink>) {
          update_by_link(ctx, a);
        } else if constexpr (std::is_same_v<A, SettingsLink>) {
          show_result(apply_site_settings(ctx));
        } else if constexpr (std::is_same_v<A, TalentsLink>) {
          show_result(send_talent_plans_to_game(ctx));
        } else {
          // The home page: a page name the page does not know would show it empty.
          ctx.app->open_control_page("");
        }
      },
      *action);
}

}  // namespace kv
