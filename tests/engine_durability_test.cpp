// What the engine keeps across a crash, a state.json that cannot be saved, a power cut and a clock
// step: every document reaches the service once, and no pull goes up in two documents.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "addon_data/stats.hpp"
#include "combatlog/log_files.hpp"
#include "combatlog/parser.hpp"
#include "core/fs.hpp"
#include "outbox/gzip.hpp"
#include "settings/log.hpp"
#include "support/engine_fixture.hpp"
#include "support/raid_log.hpp"

namespace kv {
namespace {

using testing::EngineFixture;
using testing::FakePlatform;
using testing::TempDir;

namespace fs = std::filesystem;

const std::string kFixture = KV_TEST_FIXTURES_DIR "/stats/VI-Divav.lua";

bool pull_document(const fs::path& to) {
  const std::string name = to.filename().string();
  return name.find("_pull-summaries_") != std::string::npos && name.ends_with(".json.gz");
}

// A stats file, a levelling file and a raid log that the game goes on writing.
class Durability : public ::testing::Test, public EngineFixture {
 protected:
  Durability() : raid(testing::generate_raid_log(1'500'000, 7, 2000)), cuts(testing::pull_ends(raid)) {
    // A folder of its own, so a fault of the home leaves the key store writable.
    fake.set_env("KV_SECRETS_FILE", (dir.path() / "keys" / "secrets.json").string());
  }
  void store_upload_key() const {
    TempDir::write(dir.path() / "keys" / "secrets.json", fmt::format(R"({{"upload-key":"{}"}})", testing::kTestUploadKey));
  }

  fs::path raid_log() const { return client_folder() / "Logs" / "WoWCombatLog-103026_193000.txt"; }
  fs::path speed_file() const { return client_folder() / "WTF/Account/ACC/Firemaw/Aelwyn/SavedVariables/VA-Dodov.lua"; }
  // The log as the game writes it, past the app's own writers and their faults.
  void write_log(std::size_t pulls, int64_t age = 5) const {
    const std::string_view text = pulls >= cuts.size() ? std::string_view(raid) : std::string_view(raid).substr(0, cuts[pulls - 1]);
    fs::create_directories(raid_log().parent_path());
    std::ofstream(raid_log(), std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
    set_mtime(raid_log(), clock - age);
  }
  void write_sources() const {
    write_saved(stats_file(), TempDir::read(kFixture));
    write_saved(speed_file(), "TarnwickDB = { [\"splits\"] = { [1] = { [\"played\"] = 60, [\"total\"] = 600 } } }\n");
  }
  // A new run on what the disk holds.
  void restart() {
    start(sharing_levelling());
    ctx->next_upload_at = 0;
  }
  // Passes until the log is read to its end, flushed and sent.
  void run_out() {
    write_log(cuts.size() + 1, 500);
    for (int i = 0; i < 8; ++i) {
      clock += 40;
      work_pass(*ctx);
    }
  }

  struct Sent {
    std::map<std::string, int> by_digest;    // every upload, by its idempotency key
    std::multiset<std::string> pulls;        // every pull of every pull-summaries document
    std::set<std::string> stats_digests;     // the stats file's and the levelling file's
  };
  Sent sent() const {
    Sent out;
    for (const auto& r : service.requests_to("/api/upload")) {
      const std::string key = r.header("Idempotency-Key").value_or("");
      ++out.by_digest[key];
      const Json env = r.json();
      if (env["kind"] != "pull-summaries") {
        out.stats_digests.insert(key);
        continue;
      }
      for (const Json& p : env["payload"]["pulls"]) out.pulls.insert(p["pull_key"].get<std::string>());
    }
    return out;
  }
  // The pulls of one whole parse of the log.
  std::size_t raid_pulls() const {
    CombatLogParser reference(ParserData::from_file(builtin_parser_data_file()), computer_local_offset());
    std::size_t n = 0;
    for (const PullSummary& s : parse_combat_log_text(reference, raid)) n += s.pull() != nullptr;
    return n;
  }
  // Every pull of the log once, in one document; every document of the two files there.
  void expect_everything_once(const Sent& s) const {
    EXPECT_EQ(s.pulls.size(), raid_pulls());
    EXPECT_EQ(std::set<std::string>(s.pulls.begin(), s.pulls.end()).size(), s.pulls.size()) << "no pull in two documents";
    auto tree = read_stats_saved_tree(stats_file());
    ASSERT_TRUE(tree);
    auto key = load_or_create_private_key();
    ASSERT_TRUE(key);
    for (const DocumentItem& doc : build_stats_documents(tree->root(), settings_character_policy(sharing_levelling()), 3, *key))
      EXPECT_TRUE(s.stats_digests.contains(doc.digest)) << doc.kind << " " << doc.subject;
    EXPECT_EQ(s.stats_digests.size(), build_stats_documents(tree->root(), settings_character_policy(sharing_levelling()), 3, *key).size() + 1)
        << "and the levelling document";
  }
  const std::string raid;
  const std::vector<std::size_t> cuts;
};

// ---- a crash between queueing and saving --------------------------------------------------------

// Where the process ends: after the rename it names, nothing more reaches the disk.
struct CrashPoint {
  const char* what;
  bool (*at)(const fs::path& from, const fs::path& to);
};
void PrintTo(const CrashPoint& c, std::ostream* os) { *os << c.what; }

class Crash : public Durability, public ::testing::WithParamInterface<CrashPoint> {};

const CrashPoint kCrashPoints[] = {
    {"once_the_marks_are_saved", [](const fs::path&, const fs::path& to) { return to.filename() == "state.json"; }},
    {"after_the_first_pull_document", [](const fs::path&, const fs::path& to) { return pull_document(to); }},
    {"after_the_first_pull_documents_subject",
     [](const fs::path&, const fs::path& to) { return to.filename().string().find("_pull-summaries_") != std::string::npos && to.extension() == ".subject"; }},
    {"after_the_last_queue_file", [](const fs::path&, const fs::path&) { return false; }},
};

// The game logs three more pulls while the app is down; the next run reads the log again from
// what the disk kept.
TEST_P(Crash, EveryPullArrivesOnceWhateverTheMomentTheAppEnds) {
  write_sources();
  write_log(6);
  store_upload_key();
  start(sharing_levelling());
  ctx->next_upload_at = clock + 100000;
  const CrashPoint& crash = GetParam();
  bool ended = false;
  fake.after_rename = [&](const fs::path& from, const fs::path& to) {
    if (!ended && crash.at(from, to)) {
      ended = true;
      fake.every_rename_fails = EIO;
    }
  };
  work_pass(*ctx);
  // The last row: the queue is whole, the process ends before the loop's save.
  fake.every_rename_fails = EIO;
  ctx->save_state(true);
  fake.after_rename = nullptr;
  fake.every_rename_fails = 0;

  write_log(9);
  restart();
  run_out();
  EXPECT_EQ(queued(), 0u);
  const Sent s = sent();
  for (const auto& [digest, n] : s.by_digest) EXPECT_EQ(n, 1) << digest;
  expect_everything_once(s);
}

INSTANTIATE_TEST_SUITE_P(Durability, Crash, ::testing::ValuesIn(kCrashPoints),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- a state.json that cannot be saved ---------------------------------------------------------

struct SaveFault {
  const char* what;
  int error;
};
void PrintTo(const SaveFault& f, std::ostream* os) { *os << f.what; }

class StateThatCannotBeSaved : public Durability, public ::testing::WithParamInterface<SaveFault> {};

// A full home (the queue's files fit, state.tmp does not take its place) or an immutable state.json,
// while uploads go on; then a restart, and the save works again.
TEST_P(StateThatCannotBeSaved, IsShownKeepsItsChangesAndHoldsTheLogsDocumentsBack) {
  write_sources();
  write_log(6);
  store_upload_key();
  start(sharing_levelling());
  const std::string cause = errno_text(GetParam().error);
  fake.rename_errors[dir.path()] = GetParam().error;
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    if (pass == 1) write_log(8);
    clock += 10;
    work_pass(*ctx);
    ctx->save_state(false);
    const Status st = app->status_snapshot();
    EXPECT_EQ(st.phase, "Waiting");
    EXPECT_EQ(st.detail, "combat-log summaries waiting to be queued");
    EXPECT_EQ(st.last_error, "cannot save state: " + cause);
    EXPECT_TRUE(ctx->state_dirty) << "saved again at the next pass";
  }
  EXPECT_EQ(log_count("cannot save state: " + cause), 1u) << "logged once while it lasts";
  const Sent during = sent();
  EXPECT_FALSE(during.stats_digests.empty()) << "what needs no saved mark goes up";
  EXPECT_TRUE(during.pulls.empty()) << "no log's document without its mark on the disk";

  // A restart while the fault lasts reads what the disk kept; then the save works.
  write_log(9);
  restart();
  clock += 10;
  work_pass(*ctx);
  fake.rename_errors.clear();
  ctx->save_state(false);
  EXPECT_FALSE(ctx->state_save_error);
  EXPECT_FALSE(ctx->state_dirty);
  run_out();
  const Status done = app->status_snapshot();
  EXPECT_EQ(done.phase, "Up to date") << done.detail;
  EXPECT_FALSE(done.last_error);
  const Sent s = sent();
  // The two files' documents go again after the restart under the keys they had: the service
  // takes them as duplicates. A pull goes once.
  for (const auto& [digest, n] : s.by_digest) {
    if (!s.stats_digests.contains(digest)) {
      EXPECT_EQ(n, 1) << digest;
    }
  }
  expect_everything_once(s);
}

INSTANTIATE_TEST_SUITE_P(Durability, StateThatCannotBeSaved,
                         ::testing::Values(SaveFault{"full_home", ENOSPC}, SaveFault{"immutable_state_file", EPERM}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- a power cut -------------------------------------------------------------------------------

// The order in which the disk saw a run's writes, as the recording fake kept them.
struct DiskOrder {
  std::size_t queue_renames = 0;  // files renamed into the queue
  std::size_t moves = 0;          // files moved out of it, into sent/ or rejected/
  std::size_t state_renames = 0;
  std::optional<std::size_t> first_state_rename, first_pull_rename;
};

// Checks what a power cut may not undo once a new state.json is in place: each queue file and its
// subject flushed before its rename, and every folder of the queue whose entries a rename changed
// (a file renamed into the queue, or moved out of it) flushed after that rename and before the next
// state.json replaces the old one; state.tmp fully flushed.
DiskOrder check_disk_order(const std::vector<FakePlatform::FileEvent>& events, const fs::path& outbox,
                           const fs::path& state_file) {
  using Event = FakePlatform::FileEvent;
  const std::set<fs::path> queue_folders{outbox, outbox / "sent", outbox / "rejected"};
  DiskOrder order;
  std::set<fs::path> flushed, unflushed_folders;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (e.kind != Event::Rename) {
      flushed.insert(e.path);
      unflushed_folders.erase(e.path);
      continue;
    }
    for (const fs::path& folder : {e.path.parent_path(), e.to.parent_path()})
      if (queue_folders.contains(folder)) unflushed_folders.insert(folder);
    if (e.to.parent_path() == outbox) {
      EXPECT_TRUE(flushed.contains(e.path)) << e.to << " renamed before it was flushed";
      ++order.queue_renames;
      if (pull_document(e.to) && !order.first_pull_rename) order.first_pull_rename = i;
    } else if (e.path.parent_path() == outbox && queue_folders.contains(e.to.parent_path())) {
      ++order.moves;
    }
    if (e.to == state_file) {
      for (const fs::path& folder : unflushed_folders)
        ADD_FAILURE() << "state.json replaced before " << folder << " was flushed";
      const bool full = std::any_of(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(i),
                                    [&](const Event& f) { return f.kind == Event::FullFlush && f.path == e.path; });
      EXPECT_TRUE(full) << "state.tmp is fully flushed";
      ++order.state_renames;
      if (!order.first_state_rename) order.first_state_rename = i;
    }
    flushed.erase(e.path);
  }
  return order;
}

// The order in which the disk sees a pass's writes: each queue file and its subject flushed before
// its rename, the outbox folder flushed after those renames, and only then state.json, which
// counts their sources handled, in place of the old one; a log's mark saved before its first
// document is queued.
TEST_F(Durability, QueueFilesReachTheDiskBeforeTheStateThatCountsThemHandled) {
  write_sources();
  write_log(6);
  store_upload_key();
  start(sharing_levelling());
  ctx->next_upload_at = clock + 100000;
  fake.file_events.clear();
  work_pass(*ctx);
  ctx->save_state(true);

  const DiskOrder order = check_disk_order(fake.file_events, ctx->outbox, dir.path() / "state.json");
  EXPECT_GT(order.queue_renames, 10u);
  EXPECT_EQ(order.state_renames, 3u) << "the marks, the checkpoints moved on past them, the loop's save";
  ASSERT_TRUE(order.first_state_rename && order.first_pull_rename);
  EXPECT_LT(*order.first_state_rename, *order.first_pull_rename) << "a log's mark is saved before its documents are queued";
}

// Every way a file leaves the queue.
struct QueueExit {
  const char* what;
  std::optional<testing::Reply> reply;  // the service's answer; none: the file never reaches it
  std::function<void(const fs::path& file)> change;  // what became of the queued file meanwhile
  const char* folder;
};
void PrintTo(const QueueExit& q, std::ostream* os) { *os << q.what; }

class QueueExits : public Durability, public ::testing::WithParamInterface<QueueExit> {};

// A file the drain moves out of the queue is not brought back by a power cut once the state.json
// that records its answer has replaced the old one: both folders are flushed before that save.
TEST_P(QueueExits, ReachTheDiskBeforeTheStateThatRecordsThem) {
  const QueueExit& exit = GetParam();
  store_upload_key();
  start();
  const std::string digest(32, 'a');
  ASSERT_TRUE(outbox_enqueue(ctx->outbox, ctx->state.sent, "character", "Moved-Realm", digest,
                             build_upload_envelope("character", "Moved-Realm", digest, {}, std::nullopt, Json{{"n", 1}})));
  const std::vector<OutboxEntry> queue = outbox_list(ctx->outbox);
  ASSERT_EQ(queue.size(), 1u);
  if (exit.change) exit.change(ctx->outbox / queue[0].file_name);
  if (exit.reply) service.script_once("POST", "/api/upload", *exit.reply);
  ctx->save_state(true);
  fake.file_events.clear();

  work_pass(*ctx);
  ctx->save_state(true);

  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(files_in(exit.folder), 1u);
  EXPECT_EQ(service.requests_to("/api/upload").size(), exit.reply ? 1u : 0u);
  const DiskOrder order = check_disk_order(fake.file_events, ctx->outbox, dir.path() / "state.json");
  EXPECT_EQ(order.moves, 2u) << "the file and its subject";
  EXPECT_EQ(order.state_renames, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Durability, QueueExits,
    ::testing::Values(
        QueueExit{"accepted", testing::Reply::empty(202), nullptr, "sent"},
        QueueExit{"duplicate", testing::Reply::json(200, Json{{"duplicate", true}}), nullptr, "sent"},
        QueueExit{"duplicate_conflict", testing::Reply::error(409, "duplicate", "already stored"), nullptr, "sent"},
        QueueExit{"refused", testing::Reply::error(422, "invalid", "not a character"), nullptr, "rejected"},
        QueueExit{"damaged", std::nullopt, [](const fs::path& file) { TempDir::write(file, ""); }, "rejected"},
        QueueExit{"over_the_size_limit", std::nullopt,
                  [](const fs::path& file) { fs::resize_file(file, kUploadFileLimit + 1); }, "rejected"}),
    [](const auto& info) { return std::string(info.param.what); });

// What a power cut leaves of queue files that never reached the disk: an empty file, a cut
// stream, zeros; and what no queue write makes: a small file that unpacks past the envelope limit.
// None is sent; each leaves the queue with a line that says so, and the rest goes.
TEST_F(Durability, DamagedQueueFilesAreNeverSentAndLeaveTheQueue) {
  store_upload_key();
  start();
  const auto queue = [&](const std::string& subject, int n) {
    const std::string digest = fmt::format("{:032x}", n);
    const Json payload{{"n", n}};
    EXPECT_TRUE(outbox_enqueue(ctx->outbox, ctx->state.sent, "character", subject, digest,
                               build_upload_envelope("character", subject, digest, {}, std::nullopt, payload)));
    for (const OutboxEntry& e : outbox_list(ctx->outbox))
      if (e.digest == digest) return ctx->outbox / e.file_name;
    return fs::path();
  };
  const fs::path empty = queue("Empty-Realm", 1);
  const fs::path cut = queue("Cut-Realm", 2);
  const fs::path zeros = queue("Zeros-Realm", 3);
  const fs::path large = queue("Large-Realm", 5);
  queue("Whole-Realm", 4);
  TempDir::write(empty, "");
  const std::string whole = TempDir::read(cut);
  TempDir::write(cut, whole.substr(0, whole.size() / 2));
  TempDir::write(zeros, std::string(whole.size(), '\0'));
  // Tens of megabytes of zeros in a few kilobytes, cut before its end: unpacking that stops at
  // the limit finds it too large and never reaches the cut.
  auto bomb = gzip_compress(std::string(std::size_t{64} << 20, '\0'), 9);
  ASSERT_TRUE(bomb);
  ASSERT_LT(bomb->size(), kUploadFileLimit);
  TempDir::write(large, bomb->substr(0, bomb->size() / 2));

  work_pass(*ctx);
  const auto uploads = service.requests_to("/api/upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].json()["subject"], "Whole-Realm");
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(files_in("rejected"), 4u);
  const Status st = app->status_snapshot();
  ASSERT_EQ(st.rejected.size(), 4u);
  for (const std::string& line : st.rejected) EXPECT_NE(line.find("damaged"), std::string::npos) << line;
  EXPECT_EQ(log_count("not sent: the queued file is damaged"), 4u);
  std::string lines;
  for (const std::string& line : st.rejected) lines += line + "\n";
  EXPECT_NE(lines.find("character Large-Realm: the queued file was damaged (too large) and not sent\n"),
            std::string::npos)
      << lines;
}

// Made again after a power cut, a document whose queue file came back damaged is queued anew: the
// damaged file does not count as that document queued.
TEST_F(Durability, ADamagedQueueFileDoesNotCountAsItsDocumentQueued) {
  write_saved(stats_file(), TempDir::read(kFixture));
  store_upload_key();
  start();
  ctx->next_upload_at = clock + 100000;
  work_pass(*ctx);
  const std::vector<OutboxEntry> first = outbox_list(ctx->outbox);
  ASSERT_GT(first.size(), 2u);
  TempDir::write(ctx->outbox / first[0].file_name, "");
  const std::string bytes = TempDir::read(ctx->outbox / first[1].file_name);
  TempDir::write(ctx->outbox / first[1].file_name, bytes.substr(0, bytes.size() - 4));

  // As after a restart on a state that did not count the file handled.
  ctx->state.sv_mtimes.clear();
  clock += 10;
  work_pass(*ctx);
  std::map<std::string, int> files_of;
  for (const OutboxEntry& e : outbox_list(ctx->outbox)) ++files_of[e.digest];
  EXPECT_EQ(files_of.size(), first.size());
  EXPECT_EQ(files_of[first[0].digest], 2) << "queued anew beside the damaged one";
  EXPECT_EQ(files_of[first[1].digest], 2);
  EXPECT_EQ(files_of[first[2].digest], 1) << "a whole file still counts";

  ctx->next_upload_at = 0;
  clock += 10;
  work_pass(*ctx);
  std::map<std::string, int> sent_of;
  for (const auto& r : service.requests_to("/api/upload")) ++sent_of[r.header("Idempotency-Key").value_or("")];
  EXPECT_EQ(sent_of.size(), first.size());
  for (const auto& [digest, n] : sent_of) EXPECT_EQ(n, 1) << digest;
}

// ---- a clock step ------------------------------------------------------------------------------

struct ClockStep {
  const char* what;
  int64_t step;
};
void PrintTo(const ClockStep& c, std::ostream* os) { *os << c.what; }

class SteppedClock : public Durability, public ::testing::WithParamInterface<ClockStep> {
 protected:
  void SetUp() override {
    store_upload_key();
    start(sharing_levelling());
    ctx->monotonic = [this] { return monotonic; };
  }
  // Time goes by, on both clocks.
  void wait(int64_t secs) {
    clock += secs;
    monotonic += secs;
  }
  fs::path filler() const { return dir.path() / "outbox" / fmt::format("{:020}_character_{}.json.gz", 1, std::string(32, 'f')); }
  int64_t monotonic = 5000;
};

// The wall clock set back or ahead by three hours: the upload back-off, a waiting source's retry
// and the other timers run out when they would have, neither later nor sooner.
TEST_P(SteppedClock, NeitherStallsNorHurriesATimer) {
  const int64_t step = GetParam().step;
  service.script_once("POST", "/api/upload", testing::Reply::dropped());
  write_saved(speed_file(), "TarnwickDB = { [\"splits\"] = { [1] = { [\"played\"] = 60, [\"total\"] = 600 } } }\n");
  work_pass(*ctx);
  ASSERT_EQ(ctx->next_upload_at, clock + kFirstBackoffSecs) << "a network failure";
  // The queue full: the stats file's documents wait.
  TempDir::write(filler(), "");
  fs::resize_file(filler(), kQueueLimit);
  write_saved(stats_file(), TempDir::read(kFixture));
  wait(5);
  work_pass(*ctx);
  ASSERT_TRUE(ctx->waiting.contains(stats_file().string()));
  const int64_t retry_in = ctx->waiting.at(stats_file().string()).retry_at - clock;
  const int64_t upload_in = ctx->next_upload_at - clock;
  const int64_t check_in = ctx->next_update_check_at - clock;
  fs::resize_file(filler(), 0);
  fs::remove(filler());

  clock += step;
  wait(1);
  work_pass(*ctx);
  EXPECT_EQ(ctx->waiting.at(stats_file().string()).retry_at - clock, retry_in - 1);
  EXPECT_EQ(ctx->next_upload_at - clock, upload_in - 1);
  EXPECT_EQ(ctx->next_update_check_at - clock, check_in - 1);
  EXPECT_EQ(service.requests_to("/api/upload").size(), 1u) << "not sent before its time";
  EXPECT_TRUE(ctx->waiting.contains(stats_file().string())) << "not read again before its time";

  wait(std::max(retry_in, upload_in));
  work_pass(*ctx);
  EXPECT_FALSE(ctx->waiting.contains(stats_file().string()));
  EXPECT_GT(service.requests_to("/api/upload").size(), 1u);
  wait(10);
  work_pass(*ctx);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(app->status_snapshot().phase, "Up to date");
  EXPECT_EQ(log_count("the clock moved"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Durability, SteppedClock,
                         ::testing::Values(ClockStep{"three_hours_back", -3 * 3600}, ClockStep{"three_hours_ahead", 3 * 3600}),
                         [](const auto& info) { return std::string(info.param.what); });

// Times kept in state.json stay in wall-clock time; one that lies ahead of the clock, as after the
// clock was set back, counts as long past rather than holding its step back for the length of the
// step.
TEST_F(Durability, AStoredTimeAheadOfTheClockIsNoWait) {
  store_upload_key();
  fs::create_directories(client_folder() / "WTF");
  start();
  service.script_once("POST", "/api/upload/installed", testing::Reply::empty(202));
  work_pass(*ctx);
  ASSERT_EQ(service.count("POST", "/api/upload/installed"), 1u);
  ASSERT_EQ(ctx->state.installed_failed_at, clock);
  // Set back by three hours, the clock now lies before the failure it recorded.
  clock -= 3 * 3600;
  work_pass(*ctx);
  EXPECT_EQ(service.count("POST", "/api/upload/installed"), 2u);
  EXPECT_TRUE(ctx->state.installed_reported);
}

// What reads every file again: Upload now, a change of the settings, new settings from the site.
struct ReadAgain {
  const char* what;
  std::function<void(Durability&)> ask;
  bool sends_at_once;  // Upload now sends at that pass too
};
void PrintTo(const ReadAgain& r, std::ostream* os) { *os << r.what; }

class ReadEverythingAgain : public Durability, public ::testing::WithParamInterface<ReadAgain> {};

// Each reads every file again at once, also one whose documents wait for the queue.
TEST_P(ReadEverythingAgain, ReadsAWaitingSourceAgainAtOnce) {
  store_upload_key();
  write_saved(stats_file(), TempDir::read(kFixture));
  start();
  const fs::path filler = dir.path() / "outbox" / fmt::format("{:020}_character_{}.json.gz", 1, std::string(32, 'f'));
  TempDir::write(filler, "");
  fs::resize_file(filler, kQueueLimit);
  ctx->next_upload_at = clock + 100000;
  work_pass(*ctx);
  ASSERT_TRUE(ctx->waiting.contains(stats_file().string()));
  fs::remove(filler);
  clock += 1;
  GetParam().ask(*this);
  work_pass(*ctx);
  EXPECT_FALSE(ctx->waiting.contains(stats_file().string()));
  if (GetParam().sends_at_once) {
    EXPECT_EQ(app->status_snapshot().phase, "Up to date") << app->status_snapshot().detail;
    EXPECT_GT(service.requests_to("/api/upload").size(), 2u) << "queued and sent at that pass";
  } else {
    EXPECT_GT(outbox_list(ctx->outbox).size(), 2u) << "queued at that pass";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Durability, ReadEverythingAgain,
    ::testing::Values(
        ReadAgain{"upload_now",
                  [](Durability& t) {
                    ASSERT_TRUE(handle_engine_command(*t.ctx, EngineCommand::of(EngineCommand::Kind::UploadNow)));
                  },
                  true},
        ReadAgain{"settings_changed",
                  [](Durability& t) {
                    ASSERT_TRUE(t.app->update_settings([](Settings& s) { s.log_retention_days += 1; }));
                    ASSERT_TRUE(handle_engine_command(*t.ctx, EngineCommand::of(EngineCommand::Kind::SettingsChanged)));
                  },
                  false},
        ReadAgain{"site_settings",
                  [](Durability& t) {
                    t.service.set_site_settings(Json{{"rev", 5}, {"defaults", {{"levelling", true}}}});
                    ASSERT_TRUE(handle_engine_command(*t.ctx, EngineCommand::of(EngineCommand::Kind::SyncSiteSettings)));
                  },
                  false}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace kv
