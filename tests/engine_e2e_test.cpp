// The built app against the test service: a game tree with a stats file, started in the
// background, uploads every document of the file; a change uploads only what changed; a kill in
// the middle of a drain loses nothing and repeats only the file in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "addon_data/stats.hpp"
#include "core/time.hpp"
#include "outbox/gzip.hpp"
#include "secrets/secret_store.hpp"
#include "settings/settings.hpp"
#include "support/child.hpp"
#include "support/engine_fixture.hpp"

namespace kv {
namespace {

using testing::Child;
using testing::Reply;
using testing::TempDir;

const std::string kFixture = KV_TEST_FIXTURES_DIR "/stats/VI-Divav.lua";

struct Upload {
  std::string key, kind, subject;
  bool operator==(const Upload&) const = default;
  bool operator<(const Upload& o) const { return std::tie(key, kind, subject) < std::tie(o.key, o.kind, o.subject); }
};

class AppEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s = Settings::defaults();
    s.api_base = service.base();
    s.wow_roots = {(dir.path() / "games").string()};
    s.autostart = false;
    TempDir::write(dir.path() / "home/settings.json", serialize_settings(s));
    TempDir::write(dir.path() / "secrets.json", fmt::format(R"({{"upload-key":"{}"}})", testing::kTestUploadKey));
    write_stats(TempDir::read(kFixture));
  }
  std::filesystem::path stats_path() const {
    return dir.path() / "games/_forever_/WTF/Account/ACC/SavedVariables/VI-Divav.lua";
  }
  // The app knows a change by the file's time in whole seconds, so each write is given a later
  // second than the one before, however quickly it follows.
  void write_stats(std::string_view text) {
    TempDir::write(stats_path(), text);
    stats_mtime_ = std::max(now_unix() - 30, stats_mtime_ + 1);
    testing::EngineFixture::set_mtime(stats_path(), stats_mtime_);
  }
  std::map<std::string, std::string> env() const {
    return {{"KV_HOME", (dir.path() / "home").string()}, {"KV_SECRETS_FILE", (dir.path() / "secrets.json").string()}};
  }
  std::unique_ptr<Child> start_app() { return std::make_unique<Child>(KV_BINARY_PATH, std::vector<std::string>{"--background"}, env()); }
  static void quit(Child& app) {
    app.write_stdin("quit\n");
    EXPECT_EQ(app.wait_for(std::chrono::seconds(10)), 0);
  }
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // The documents the file should give, built here with the key the app stored.
  std::set<Upload> expected_documents() const {
    ScopedEnv scoped(env());
    const auto key_text = get_secret("private-key");
    EXPECT_TRUE(key_text);
    const auto key = private_key_from_text(*key_text);
    const Settings s = load_settings_at(dir.path() / "home/settings.json");
    const auto db = read_stats_saved_data(stats_path());
    EXPECT_TRUE(db);
    std::set<Upload> out;
    for (const auto& d : build_stats_documents(*db, settings_character_policy(s), 0, key))
      out.insert(Upload{d.digest, d.kind, d.subject});
    return out;
  }
  std::vector<Upload> uploads() const {
    std::vector<Upload> out;
    for (const auto& r : service.requests_to("/api/upload")) {
      const Json env = r.json();
      EXPECT_EQ(r.header("Content-Encoding"), "gzip");
      EXPECT_EQ(r.header("Authorization"), fmt::format("Bearer {}", testing::kTestUploadKey));
      EXPECT_EQ(env["kind"], r.header("X-KV-Kind").value_or(""));
      EXPECT_EQ(env["idempotency_key"], r.header("Idempotency-Key").value_or(""));
      out.push_back(Upload{r.header("Idempotency-Key").value_or(""), env["kind"].get<std::string>(),
                           env["subject"].get<std::string>()});
    }
    return out;
  }
  std::size_t files_in(const std::string& folder) const {
    std::size_t n = 0;
    for (const auto& name : file_names_in(dir.path() / "home/outbox" / folder))
      n += name.ends_with(".json.gz");
    return n;
  }

  // Reads the secrets file and settings the way the app does, through a fake platform.
  struct ScopedEnv {
    explicit ScopedEnv(const std::map<std::string, std::string>& vars) : scope(fake) {
      for (const auto& [k, v] : vars) fake.set_env(k, v);
    }
    testing::FakePlatform fake;
    platform::ScopedPlatform scope;
  };
  static Settings load_settings_at(const std::filesystem::path& path) {
    auto parsed = parse_settings(TempDir::read(path));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : Settings::defaults();
  }

  TempDir dir;
  testing::TestService service;
  int64_t stats_mtime_ = 0;
};

TEST_F(AppEndToEnd, UploadsEveryDocumentThenOnlyTheChangedOnes) {
  // A game client "runs" in the installation, so the engine looks again every 10 s.
  const auto client_exe = dir.path() / "games/_forever_/World of Warcraft.app/Contents/MacOS/World of Warcraft";
  std::filesystem::create_directories(client_exe.parent_path());
  std::filesystem::copy_file("/bin/sleep", client_exe);
  Child game(client_exe.string(), {"60"});

  auto app = start_app();
  const std::set<Upload> first = [&] {
    EXPECT_TRUE(wait_until([&] { return files_in("") == 0 && files_in("sent") > 0; }, std::chrono::seconds(60)));
    return expected_documents();
  }();
  ASSERT_TRUE(wait_until([&] { return uploads().size() >= first.size(); }, std::chrono::seconds(30)));
  const auto sent = uploads();
  EXPECT_EQ(std::set<Upload>(sent.begin(), sent.end()), first);
  EXPECT_EQ(sent.size(), first.size()) << "each document once";
  std::set<std::string> kinds;
  for (const auto& u : sent) kinds.insert(u.kind);
  EXPECT_EQ(kinds, (std::set<std::string>{"character", "guildbank", "private-blob", "session"}));
  EXPECT_EQ(files_in("sent"), std::min<std::size_t>(first.size(), kKeptMovedFiles));

  // One character's level changes.
  std::string text = TempDir::read(kFixture);
  const auto at = text.find("[\"level\"] = 60");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 14, "[\"level\"] = 61");
  service.clear_requests();
  write_stats(text);
  const std::set<Upload> second = expected_documents();
  std::set<Upload> changed;
  std::set_difference(second.begin(), second.end(), first.begin(), first.end(), std::inserter(changed, changed.end()));
  ASSERT_FALSE(changed.empty());
  ASSERT_TRUE(wait_until([&] { return uploads().size() >= changed.size(); }, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto again = uploads();
  EXPECT_EQ(std::set<Upload>(again.begin(), again.end()), changed);
  EXPECT_EQ(again.size(), changed.size());
  quit(*app);
}

TEST_F(AppEndToEnd, KilledInTheMiddleOfADrainLosesNothing) {
  // The first drain meets a busy site, so the queue is saved with the state; in the second, the
  // fourth file hangs and the app is killed while it waits.
  std::atomic<int> calls{0};
  service.on("POST", "/api/upload", [&](const testing::RecordedRequest&) {
    const int n = ++calls;
    if (n == 1) return Reply::error(503, "busy", "later", 1);
    if (n == 5) return Reply::json(200, Json{{"duplicate", false}}).with_delay(std::chrono::seconds(30));
    return Reply::json(200, Json{{"duplicate", false}});
  });
  auto app = start_app();
  ASSERT_TRUE(wait_until([&] { return calls.load() >= 5; }, std::chrono::seconds(60)));
  const std::size_t total = files_in("") + files_in("sent");
  app->send_signal(SIGKILL);
  app->wait_for(std::chrono::seconds(5));
  EXPECT_EQ(files_in("sent"), 3u);
  const auto before = uploads();
  ASSERT_EQ(before.size(), 5u);
  const std::string in_flight = before[4].key;

  service.clear_requests();
  auto again = start_app();
  ASSERT_TRUE(wait_until([&] { return files_in("") == 0; }, std::chrono::seconds(60)));
  quit(*again);
  EXPECT_EQ(files_in("sent"), std::min<std::size_t>(total, kKeptMovedFiles));
  const auto after = uploads();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front().key, in_flight) << "the file in flight goes first, with the same key";
  std::set<std::string> keys;
  for (const auto& u : before) keys.insert(u.key);
  for (std::size_t i = 1; i < after.size(); ++i) EXPECT_FALSE(keys.contains(after[i].key)) << "sent twice";
  EXPECT_EQ(after.size() + 3, total) << "every document arrives";
}

}  // namespace
}  // namespace kv
