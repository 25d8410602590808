// The built app follows a combat log that grows while the game runs, is killed in the middle of
// an encounter and started again: every pull and trash fight of the log reaches the service once,
// exactly as one uninterrupted parse of the whole log gives it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "addon_data/document.hpp"
#include "app/control_client.hpp"
#include "combatlog/parser.hpp"
#include "combatlog/pull_documents.hpp"
#include "combatlog/timestamp.hpp"
#include "core/time.hpp"
#include "engine/context.hpp"
#include "state/state.hpp"
#include "support/file_mode.hpp"
#include "support/app_end_to_end.hpp"
#include "support/raid_log.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::EngineFixture;
using testing::TempDir;
using testing::Upload;

const std::string kLogName = "WoWCombatLog-103026_193000.txt";

// Pull or trash objects by their key and start, each with its object.
using Entries = std::multimap<std::string, Json>;

std::string entry_key(const Json& entry, const char* key_field) {
  return fmt::format("{}@{}", entry.at(key_field).get<std::string>(), entry.at("started_ms").get<int64_t>());
}

// What the uploaded "pull-summaries" documents carried, all of them together.
struct PullUploads {
  Entries pulls, trash;
  std::vector<std::string> digests;
  std::vector<Json> sources;

  void add(const Json& payload) {
    for (const Json& p : payload.at("pulls")) pulls.emplace(entry_key(p, "pull_key"), p);
    for (const Json& t : payload.at("trash")) trash.emplace(entry_key(t, "trash_key"), t);
    sources.push_back(payload.at("source"));
  }
  std::size_t distinct_pulls() const { return distinct(pulls); }
  std::size_t distinct_trash() const { return distinct(trash); }
  static std::size_t distinct(const Entries& e) {
    std::size_t n = 0;
    for (auto it = e.begin(); it != e.end(); it = e.upper_bound(it->first)) ++n;
    return n;
  }
};

// Empty when the received entries are the expected ones, each once; else what differs.
std::string difference(const Entries& expected, const Entries& received) {
  std::string out;
  for (const auto& [key, entry] : expected) {
    const auto n = received.count(key);
    if (n == 0) out += fmt::format("missing {}\n", key);
    if (n > 1 && expected.count(key) == 1) out += fmt::format("received {} times: {}\n", n, key);
    if (n == 1 && received.find(key)->second != entry) out += fmt::format("differs: {}\n", key);
  }
  for (const auto& [key, entry] : received)
    if (!expected.contains(key)) out += fmt::format("not in the log: {}\n", key);
  return out;
}

// The number of encounters that end in the first `size` bytes of the log.
std::size_t pulls_ended_within(std::string_view text, std::size_t size) {
  std::size_t n = 0;
  for (auto at = text.find("ENCOUNTER_END"); at != text.npos && at < size; at = text.find("ENCOUNTER_END", at + 1)) ++n;
  return n;
}

// A byte position that cuts a line in two, at or after `at`.
std::size_t mid_line(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == '\n' || text[at - 1] == '\n')) ++at;
  return at;
}

class CombatLogEndToEnd : public testing::AppEndToEndTest {
 protected:
  void SetUp() override {
    AppEndToEndTest::SetUp();
    fs::create_directories(client_folder() / "Logs");
  }
  fs::path log_path() const { return client_folder() / "Logs" / kLogName; }

  // One write at the end of the log, as the game appends.
  void append(std::string_view bytes) const {
    const int fd = ::open(log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  // A game client "runs" in the installation, so the engine passes every 10 s.
  std::unique_ptr<Child> start_game() const {
    const auto exe = client_folder() / "World of Warcraft.app/Contents/MacOS/World of Warcraft";
    fs::create_directories(exe.parent_path());
    if (!fs::exists(exe)) fs::copy_file("/bin/sleep", exe);
    return std::make_unique<Child>(exe.string(), std::vector<std::string>{"600"});
  }

  // Asks the running app for a pass now, as the control page's Rescan does, rather than waiting
  // for its timer; retried while the app is still starting its control server.
  bool pass_now() const {
    ScopedEnv scoped(env());
    return wait_until([] { return post_to_running_instance("/api/rescan", Json::object()) == InstanceReply::Answered; }, 30s);
  }

  PullUploads pull_uploads() const {
    PullUploads out;
    for (const auto& r : service.requests_to("/api/upload")) {
      const Json envelope = r.json();
      if (!envelope.is_object() || envelope.value("kind", "") != kKindPullSummaries) continue;
      out.digests.push_back(r.header("Idempotency-Key").value_or(""));
      out.add(envelope.at("payload"));
    }
    return out;
  }
  // Until the service has every pull ended in the first `size` bytes and the app has filed
  // every answer (nothing left in its queue).
  bool wait_for_pulls_of(std::string_view text, std::size_t size) const {
    const std::size_t pulls = pulls_ended_within(text, size);
    return wait_until([&] { return pull_uploads().distinct_pulls() >= pulls && files_in("") == 0; }, 60s);
  }

  // Every pull and trash fight of the log arrived once, in no more than one document each.
  void expect_once(const PullUploads& expected) const {
    const PullUploads got = pull_uploads();
    EXPECT_EQ(difference(expected.pulls, got.pulls), "");
    EXPECT_EQ(difference(expected.trash, got.trash), "");
    std::vector<std::string> digests = got.digests;
    std::sort(digests.begin(), digests.end());
    EXPECT_EQ(std::adjacent_find(digests.begin(), digests.end()), digests.end()) << "a document was sent twice";
  }
  // The game closes, the log has been still for long, and what is left of it goes up.
  void finish_log(std::string_view text, const PullUploads& expected, std::unique_ptr<Child>& game, Child& app) {
    append(text);
    game.reset();
    EngineFixture::set_mtime(log_path(), now_unix() - 2000);
    ASSERT_TRUE(pass_now()) << app.err();
    ASSERT_TRUE(wait_until(
        [&] {
          const auto got = pull_uploads();
          return got.distinct_pulls() >= expected.distinct_pulls() && got.distinct_trash() >= expected.distinct_trash() &&
                 files_in("") == 0;
        },
        60s))
        << app.err();
    // Anything sent a second time would come right behind.
    std::this_thread::sleep_for(500ms);
  }

  std::optional<State> saved_state() const {
    auto parsed = parse_state(TempDir::read(dir.path() / "home/state.json"));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
  std::optional<LogFileState> saved_log_state() const {
    auto state = saved_state();
    if (!state) return std::nullopt;
    auto it = state->logs.find(log_path().string());
    if (it == state->logs.end()) return std::nullopt;
    return it->second;
  }
};

// The documents of one uninterrupted parse of the whole log, made as the app makes them: the
// built-in parser data, the computer's time zone, no stamps from the stats addon and no skew.
std::vector<PullSummariesItem> reference_documents(std::string_view text) {
  const ParserData data = ParserData::from_file(builtin_parser_data_file());
  CombatLogParser parser(data, computer_local_offset());
  auto summaries = parse_combat_log_text(parser, text);
  return queue_pull_summaries(kLogName, parser.meta, std::move(summaries), {}, 0, data.version);
}
PullUploads reference_uploads(std::string_view text) {
  PullUploads out;
  for (const auto& item : reference_documents(text)) {
    out.digests.push_back(item.digest);
    out.add(item.payload);
  }
  return out;
}

// A generated raid log, what the service should take of it, and where each of its pulls ends.
struct RaidLog {
  std::string text;
  PullUploads expected;
  std::vector<std::size_t> ends;
};
RaidLog raid_log(uint64_t seed) {
  RaidLog log{testing::generate_raid_log(1'500'000, seed, 2000), {}, {}};
  log.expected = reference_uploads(log.text);
  log.ends = testing::pull_ends(log.text);
  return log;
}

TEST_F(CombatLogEndToEnd, AKillInTheMiddleOfAnEncounterLosesAndRepeatsNoPull) {
  const std::string text = testing::generate_raid_log(1'500'000, 20261030, 2000);
  const PullUploads expected = reference_uploads(text);
  ASSERT_GE(expected.pulls.size(), 8u);
  ASSERT_EQ(expected.distinct_pulls(), expected.pulls.size()) << "the log's pulls have keys of their own";
  ASSERT_FALSE(expected.trash.empty());

  std::vector<std::size_t> starts, ends;
  for (auto at = text.find("ENCOUNTER_START"); at != text.npos; at = text.find("ENCOUNTER_START", at + 1))
    starts.push_back(at);
  for (auto at = text.find("ENCOUNTER_END"); at != text.npos; at = text.find("ENCOUNTER_END", at + 1))
    ends.push_back(at);
  ASSERT_GE(ends.size(), 7u);
  // Where the log is cut into what the game writes between passes: inside the trash after the
  // first pull; in the middle of the third encounter (the app is killed there); in the middle of
  // the sixth; anywhere; the end.
  const std::size_t cuts[] = {
      mid_line(text, ends[0] + (starts[1] - ends[0]) / 2),
      mid_line(text, starts[2] + (ends[2] - starts[2]) / 2),
      mid_line(text, starts[5] + (ends[5] - starts[5]) / 3),
      mid_line(text, text.size() * 7 / 8 + 13),
      text.size(),
  };
  ASSERT_TRUE(std::is_sorted(std::begin(cuts), std::end(cuts)));

  auto game = start_game();
  append(std::string_view(text).substr(0, cuts[0]));
  auto app = start_app();
  ASSERT_TRUE(wait_for_pulls_of(text, cuts[0])) << app->err();
  // The first pass saved the log's checkpoint; the loop's own next save is 20 s away, long after
  // the kill below.
  ASSERT_TRUE(wait_until([&] { return saved_log_state() && saved_log_state()->checkpoint.offset > 0; }, 30s));

  // The third encounter starts and is open when the app dies.
  append(std::string_view(text).substr(cuts[0], cuts[1] - cuts[0]));
  ASSERT_TRUE(pass_now());
  ASSERT_TRUE(wait_for_pulls_of(text, cuts[1]));
  // The checkpoint on disk has passed everything sent: it stands at the open encounter's start.
  const std::size_t open_start = text.rfind('\n', starts[2]) + 1;
  EXPECT_TRUE(wait_until(
      [&] {
        const auto rec = saved_log_state();
        return rec && rec->checkpoint.offset == open_start;
      },
      15s));
  app->send_signal(SIGKILL);
  ASSERT_TRUE(app->wait_for(5s).has_value());
  const auto before_kill = pull_uploads();
  EXPECT_EQ(before_kill.distinct_pulls(), 2u);

  // Its lock and control.json are left behind; the new start runs all the same (the passes asked
  // for below reach it through the control.json it writes).
  ASSERT_TRUE(fs::exists(dir.path() / "home/control.json"));
  app = start_app();
  for (std::size_t i = 2; i < std::size(cuts); ++i) {
    append(std::string_view(text).substr(cuts[i - 1], cuts[i] - cuts[i - 1]));
    if (i + 1 == std::size(cuts)) {
      // The game closes and the log has been still for long: the next pass flushes it.
      game.reset();
      EngineFixture::set_mtime(log_path(), now_unix() - 2000);
    }
    ASSERT_TRUE(pass_now()) << app->err();
    ASSERT_TRUE(wait_for_pulls_of(text, cuts[i])) << app->err();
  }
  ASSERT_TRUE(wait_until(
      [&] {
        const auto got = pull_uploads();
        return got.distinct_pulls() >= expected.distinct_pulls() && got.distinct_trash() >= expected.distinct_trash() &&
               files_in("") == 0;
      },
      60s));
  // Anything sent a second time would come right behind.
  std::this_thread::sleep_for(500ms);
  quit(*app);

  expect_once(expected);
  for (const Json& source : pull_uploads().sources) EXPECT_EQ(source, expected.sources.front());

  const auto rec = saved_log_state();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->finished);
  EXPECT_TRUE(rec->uploaded);
  EXPECT_EQ(rec->checkpoint.offset, text.size());
}

// The app ends right after its first pull-summaries file reaches the queue, before state.json
// records anything of the log; the game logs three more pulls while it is down. The next start
// makes the documents of the first try again, as they were, and goes on from there.
TEST_F(CombatLogEndToEnd, AnEndRightAfterAPullDocumentIsQueuedLosesAndRepeatsNoPull) {
  const RaidLog log = raid_log(20261217);
  const auto& [text, expected, ends] = log;
  ASSERT_GE(ends.size(), 10u);

  auto game = start_game();
  append(std::string_view(text).substr(0, ends[5]));
  auto env_with_shim = env();
  env_with_shim["LD_PRELOAD"] = KV_END_AT_RENAME_LIBRARY;
  env_with_shim["KV_END_AT_RENAME"] = "*_pull-summaries_*.json.gz";
  const char* asan = std::getenv("ASAN_OPTIONS");
  env_with_shim["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  auto app = std::make_unique<Child>(KV_BINARY_PATH, std::vector<std::string>{"--background"}, env_with_shim);
  ASSERT_EQ(app->wait_for(60s), 128 + SIGKILL) << app->err();
  ASSERT_EQ(files_in(""), 1u) << "it ended right after its first queue file";
  ASSERT_TRUE(pull_uploads().pulls.empty());

  append(std::string_view(text).substr(ends[5], ends[8] - ends[5]));
  app = start_app();
  ASSERT_TRUE(pass_now()) << app->err();
  ASSERT_TRUE(wait_for_pulls_of(text, ends[8])) << app->err();
  finish_log(std::string_view(text).substr(ends[8]), expected, game, *app);
  quit(*app);
  expect_once(expected);
}

// What keeps state.json from being replaced while the app runs: an immutable flag on it, or a
// home on a small file system of its own left with less room than state.tmp takes.
enum class StateFault { ImmutableFile, FullHome };
void PrintTo(StateFault f, std::ostream* os) { *os << (f == StateFault::ImmutableFile ? "ImmutableFile" : "FullHome"); }

class StateFaultEndToEnd : public CombatLogEndToEnd, public ::testing::WithParamInterface<StateFault> {
 protected:
  void SetUp() override {
    if (GetParam() == StateFault::FullHome) {
      fs::create_directories(home());
      if (::mount("tmpfs", home().c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
      mounted_ = true;
    }
    CombatLogEndToEnd::SetUp();
  }
  void TearDown() override {
    lift();
    if (mounted_) ::umount2(home().c_str(), MNT_DETACH);
  }
  fs::path home() const { return dir.path() / "home"; }

  // False where this machine does not allow the fault.
  bool set() {
    if (GetParam() == StateFault::ImmutableFile) return immutable_ = set_immutable(true);
    // Every page but one of what state.json takes now stays free: state.tmp never fits, and the
    // small files the app writes beside it (control.json at a restart) still do.
    struct statvfs fsinfo {};
    if (::statvfs(home().c_str(), &fsinfo) != 0) return false;
    const uint64_t page = fsinfo.f_frsize, free = fsinfo.f_bavail * fsinfo.f_frsize;
    const uint64_t state_pages = (fs::file_size(home() / "state.json") + page - 1) / page;
    const uint64_t leave = (state_pages > 0 ? state_pages - 1 : 0) * page;
    const int fd = ::open((home() / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string chunk(page, 'x');
    bool ok = true;
    for (uint64_t written = 0; ok && written + leave < free; written += page)
      ok = ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    ::close(fd);
    return ok;
  }
  void lift() {
    if (immutable_) immutable_ = !set_immutable(false);
    std::error_code ignored;
    fs::remove(home() / "filler", ignored);
  }
  std::string shown_error() const {
    return std::string("cannot save state: ") + std::strerror(GetParam() == StateFault::ImmutableFile ? EPERM : ENOSPC);
  }

 private:
  bool set_immutable(bool on) const { return testing::set_immutable(home() / "state.json", on); }
  bool mounted_ = false, immutable_ = false;
};

// state.json cannot be replaced while uploads work: the status says so, the log's new documents
// wait for a saved mark, and a kill and a restart send no pull twice.
TEST_P(StateFaultEndToEnd, AStateThatCannotBeSavedShowsAndSendsNoPullTwice) {
  const RaidLog log = raid_log(20261218);
  const auto& [text, expected, ends] = log;
  ASSERT_GE(ends.size(), 10u);

  auto game = start_game();
  append(std::string_view(text).substr(0, ends[1]));
  auto app = start_app();
  ASSERT_TRUE(wait_for_pulls_of(text, ends[1])) << app->err();
  ASSERT_TRUE(wait_until([&] { return saved_log_state() && saved_log_state()->checkpoint.offset > 0; }, 30s));
  if (!set()) GTEST_SKIP() << "cannot keep state.json from being saved here: " << std::strerror(errno);

  append(std::string_view(text).substr(ends[1], ends[5] - ends[1]));
  ASSERT_TRUE(pass_now()) << app->err();
  const std::string error = shown_error();
  // The error shows at once; the phase at the end of that pass.
  Json status;
  EXPECT_TRUE(wait_until(
      [&] {
        status = app_status();
        return status.value("last_error", Json()) == error && status.value("phase", "") == "Waiting";
      },
      30s))
      << status.dump();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(pull_uploads().distinct_pulls(), 2u) << "the new pulls wait for their mark on the disk";

  app->send_signal(SIGKILL);
  ASSERT_TRUE(app->wait_for(5s).has_value());
  append(std::string_view(text).substr(ends[5], ends[8] - ends[5]));
  // A home still full at the restart would keep its control.json from being written, and the test
  // from reaching the app (a case of its own): there the room comes back first.
  const bool lasts_past_restart = GetParam() == StateFault::ImmutableFile;
  if (!lasts_past_restart) lift();
  app = start_app();
  ASSERT_TRUE(pass_now()) << app->err();
  if (lasts_past_restart) {
    EXPECT_TRUE(wait_until([&] { return app_status().value("last_error", Json()) == error; }, 30s))
        << app_status().dump();
    lift();
    ASSERT_TRUE(pass_now()) << app->err();
  }
  ASSERT_TRUE(wait_for_pulls_of(text, ends[8])) << app->err();
  EXPECT_TRUE(wait_until([&] { return !app_status().contains("last_error") || app_status()["last_error"].is_null(); }, 30s))
      << app_status().dump();
  finish_log(std::string_view(text).substr(ends[8]), expected, game, *app);
  quit(*app);
  expect_once(expected);
}

INSTANTIATE_TEST_SUITE_P(CombatLogEndToEnd, StateFaultEndToEnd,
                         ::testing::Values(StateFault::ImmutableFile, StateFault::FullHome),
                         [](const auto& info) { return info.param == StateFault::ImmutableFile ? "ImmutableFile" : "FullHome"; });

// A log the game finished long ago is read and flushed in the first pass, so the app's
// documents are those of the whole parse, byte for byte: the same subjects and digests.
TEST_F(CombatLogEndToEnd, AnIdleLogGoesInOnePassAsTheWholeParseGivesIt) {
  const std::string text = testing::generate_raid_log(1'000'000, 11, 2000);
  std::set<Upload> expected;
  for (const auto& item : reference_documents(text))
    expected.insert(Upload{item.digest, std::string(kKindPullSummaries), item.subject});
  ASSERT_GE(expected.size(), 2u);
  append(text);
  EngineFixture::set_mtime(log_path(), now_unix() - 2000);

  auto app = start_app();
  ASSERT_TRUE(wait_until([&] { return uploads().size() >= expected.size() && files_in("") == 0; }, 60s))
      << app->err();
  std::this_thread::sleep_for(300ms);
  quit(*app);
  const auto sent = uploads();
  EXPECT_EQ(std::set<Upload>(sent.begin(), sent.end()), expected);
  EXPECT_EQ(sent.size(), expected.size());
}

}  // namespace
}  // namespace kv
