#pragma once
// The built app, started in the background against the test service: an app home whose settings
// point at the service and at a game tree, a secrets file holding the test upload key, and the
// uploads the service received.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "addon_data/stats.hpp"
#include "core/time.hpp"
#include "crypto/private_key.hpp"
#include "secrets/secret_store.hpp"
#include "settings/home.hpp"
#include "settings/settings.hpp"
#include "support/child.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_platform.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace kv::testing {

inline const std::string kStatsFixture = KV_TEST_FIXTURES_DIR "/stats/VI-Divav.lua";

// How often the text holds `what` (a log line, an address), without overlaps.
inline std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct Upload {
  std::string key, kind, subject;
  bool operator==(const Upload&) const = default;
  bool operator<(const Upload& o) const { return std::tie(key, kind, subject) < std::tie(o.key, o.kind, o.subject); }
};

class AppEndToEndTest : public ::testing::Test {
 protected:
  // `client` is the installation folder under games/ that holds the stats files.
  explicit AppEndToEndTest(std::string client = "_forever_") : client_(std::move(client)) {}

  void SetUp() override {
    Settings s = Settings::defaults();
    s.api_base = service.base();
    s.wow_roots = {(dir.path() / "games").string()};
    s.autostart = false;
    TempDir::write(dir.path() / "home/settings.json", serialize_settings(s));
    TempDir::write(dir.path() / "secrets.json", fmt::format(R"({{"upload-key":"{}"}})", kTestUploadKey));
  }
  std::filesystem::path client_folder() const { return dir.path() / "games" / client_; }
  std::filesystem::path stats_path(const std::string& account = "ACC") const {
    return client_folder() / "WTF/Account" / account / "SavedVariables/VI-Divav.lua";
  }
  // Written settled (older than the app's wait for the game to finish a file), and never with the
  // time of the write before: the app tells a changed file by its time in whole seconds.
  void write_stats(std::string_view text) {
    int64_t mtime = now_unix() - 30;
    if (mtime == last_stats_mtime_) --mtime;
    last_stats_mtime_ = mtime;
    TempDir::write(stats_path(), text);
    EngineFixture::set_mtime(stats_path(), mtime);
  }
  // HOME too: saving settings writes or removes the start-at-login entry below it.
  std::map<std::string, std::string> env() const {
    return {{"KV_HOME", (dir.path() / "home").string()},
            {"KV_SECRETS_FILE", (dir.path() / "secrets.json").string()},
            {"HOME", (dir.path() / "user").string()}};
  }
  std::unique_ptr<Child> start_app() {
    return std::make_unique<Child>(KV_BINARY_PATH, std::vector<std::string>{"--background"}, env());
  }
  static void quit(Child& app) {
    app.write_stdin("quit\n");
    EXPECT_EQ(app.wait_for(std::chrono::seconds(10)), 0);
  }
  static bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // The documents the stats file should give, built here with the key the app stored.
  std::set<Upload> expected_documents() const {
    ScopedEnv scoped(env());
    const auto key_text = get_secret("private-key");
    if (!key_text) {
      ADD_FAILURE() << "no private key stored";
      return {};
    }
    const auto key = private_key_from_text(*key_text);
    const Settings s = load_settings_at(dir.path() / "home/settings.json");
    const auto db = read_stats_saved_data(stats_path());
    if (!db) {
      ADD_FAILURE() << "the stats file does not read: " << db.error();
      return {};
    }
    std::set<Upload> out;
    // The app fetched the test service's site settings at start; their revision is in the digests.
    const int64_t revision = s.site ? s.site->rev : 0;
    for (const auto& d : build_stats_documents(*db, settings_character_policy(s), revision, key))
      out.insert(Upload{d.digest, d.kind, d.subject});
    return out;
  }
  std::vector<Upload> uploads() const {
    std::vector<Upload> out;
    for (const auto& r : service.requests_to("/api/upload")) {
      const Json env = r.json();
      EXPECT_EQ(r.header("Content-Encoding"), "gzip");
      EXPECT_EQ(r.header("Authorization"), fmt::format("Bearer {}", kTestUploadKey));
      EXPECT_EQ(env["kind"], r.header("X-KV-Kind").value_or(""));
      EXPECT_EQ(env["idempotency_key"], r.header("Idempotency-Key").value_or(""));
      out.push_back(Upload{r.header("Idempotency-Key").value_or(""), env["kind"].get<std::string>(),
                           env["subject"].get<std::string>()});
    }
    return out;
  }
  // The status part of the running app's state reply; an empty object while it does not answer.
  Json app_status() const {
    const Json control = Json::parse(TempDir::read(dir.path() / "home/control.json"), nullptr, false);
    if (!control.is_object() || !control["port"].is_number_unsigned() || !control["token"].is_string()) return Json::object();
    const auto port = control["port"].get<std::uint16_t>();
    const auto reply = raw_exchange(
        port, fmt::format("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KV-Token: {}\r\nConnection: close\r\n\r\n",
                          port, control["token"].get<std::string>()));
    const Json body = reply.status == 200 ? Json::parse(reply.body, nullptr, false) : Json();
    return body.is_object() && body["status"].is_object() ? body["status"] : Json::object();
  }
  std::size_t files_in(const std::string& folder) const {
    std::size_t n = 0;
    for (const auto& name : file_names_in(dir.path() / "home/outbox" / folder)) n += name.ends_with(".json.gz");
    return n;
  }

  // Reads the secrets file and settings the way the app does, through a fake platform.
  struct ScopedEnv {
    explicit ScopedEnv(const std::map<std::string, std::string>& vars) : scope(fake) {
      for (const auto& [k, v] : vars) fake.set_env(k, v);
    }
    FakePlatform fake;
    platform::ScopedPlatform scope;
  };
  static Settings load_settings_at(const std::filesystem::path& path) {
    auto parsed = parse_settings(TempDir::read(path));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : Settings::defaults();
  }

  TempDir dir;
  TestService service;

 private:
  std::string client_;
  int64_t last_stats_mtime_ = 0;
};

}  // namespace kv::testing
