// The built app against the test service: a game tree with a stats file, started in the
// background, uploads every document of the file; a change uploads only what changed; a kill in
// the middle of a drain loses nothing and repeats only the file in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/app_end_to_end.hpp"

namespace kv {
namespace {

using testing::Child;
using testing::Reply;
using testing::TempDir;
using testing::Upload;

const std::string& kFixture = testing::kStatsFixture;

class AppEndToEnd : public testing::AppEndToEndTest {
 protected:
  void SetUp() override {
    AppEndToEndTest::SetUp();
    write_stats(TempDir::read(kFixture));
  }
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
