#pragma once
// An engine context of its own for a test: an app home, a game tree with one Forever client, a
// secrets file holding the test upload key, settings pointing at an in-process test service, and
// a clock the test moves.
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "engine/engine.hpp"
#include "outbox/installed_report.hpp"
#include "outbox/outbox.hpp"
#include <fmt/core.h>

#include "settings/home.hpp"
#include "support/app_home.hpp"
#include "support/test_service.hpp"

namespace kv::testing {

inline constexpr int64_t kEngineEpoch = 1'800'000'000;

class EngineFixture : public AppHomeTest {
 public:
  EngineFixture() {
    fake.set_env("KV_SECRETS_FILE", (dir.path() / "secrets.json").string());
    clear_installed_addons_report();
  }
  ~EngineFixture() { clear_installed_addons_report(); }

  std::filesystem::path client_folder() const { return dir.path() / "games" / "_forever_"; }
  // The game's executable inside the client folder (an empty file), for a process list in which
  // the game runs.
  std::filesystem::path game_process() const {
    const auto game = client_folder() / "World of Warcraft.app/Contents/MacOS/World of Warcraft";
    TempDir::write(game, "");
    return game;
  }
  std::filesystem::path stats_file(const std::string& account = "ACC", const std::string& name = "VI-Divav") const {
    return client_folder() / "WTF" / "Account" / account / "SavedVariables" / (name + ".lua");
  }
  // Writes a SavedVariables file with its modification time `age` seconds before the clock.
  void write_saved(const std::filesystem::path& path, std::string_view text, int64_t age = 60) const {
    TempDir::write(path, text);
    set_mtime(path, clock - age);
  }
  static void set_mtime(const std::filesystem::path& path, int64_t secs) {
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  void store_upload_key(std::string_view key = kTestUploadKey) const {
    TempDir::write(dir.path() / "secrets.json", fmt::format(R"({{"upload-key":"{}"}})", key));
  }
  Settings settings() const {
    Settings s = Settings::defaults();
    s.api_base = service.base();
    s.wow_roots = {(dir.path() / "games").string()};
    return s;
  }
  // The settings with every character sharing its levelling, as the site's settings of revision 3 say.
  Settings sharing_levelling() const {
    Settings s = settings();
    SiteSettings site;
    site.rev = 3;
    site.defaults.levelling = true;
    s.site = site;
    return s;
  }
  // Builds the context; call after the files and the key are in place.
  EngineContext& start(std::optional<Settings> s = std::nullopt) {
    auto [tx, rx] = CommandChannel::make();
    sender = std::make_unique<CommandChannel::Sender>(std::move(tx));
    app = std::make_shared<AppState>(s ? *s : settings(), *sender);
    ctx = std::make_unique<EngineContext>(app, std::move(rx), [this] { return clock; });
    // No addon packages unless a test gives its own, so the built-in ones never change the game
    // folders a test looks at.
    ctx->addon_packages = [] { return std::vector<AddonPackage>{}; };
    return *ctx;
  }
  // How many app.log lines hold the text.
  std::size_t log_count(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& l : log_lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  std::size_t queued() const { return outbox_list(ctx->outbox).size(); }
  std::size_t files_in(const std::string& folder) const {
    std::size_t n = 0;
    for (const auto& name : file_names_in(ctx->outbox / folder))
      if (!name.ends_with(".subject")) ++n;
    return n;
  }

  TestService service;
  int64_t clock = kEngineEpoch;
  std::unique_ptr<CommandChannel::Sender> sender;
  std::shared_ptr<AppState> app;
  std::unique_ptr<EngineContext> ctx;
};

}  // namespace kv::testing
