// The work pass: the stats-addon step, the installed-addons report, the order of the steps and
// the status snapshot, with an injected clock and the test service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "addon_data/stats.hpp"
#include "combatlog/log_files.hpp"
#include "combatlog/parser.hpp"
#include "combatlog/pull_documents.hpp"
#include "core/constants.hpp"
#include "core/fault.hpp"
#include "core/fs.hpp"
#include "core/time.hpp"
#include "crypto/private_key.hpp"
#include "outbox/gzip.hpp"
#include "settings/log.hpp"
#include "support/engine_fixture.hpp"
#include "support/raid_log.hpp"

namespace kv {
namespace {

using testing::EngineFixture;
using testing::Reply;
using testing::TempDir;

const std::string kFixture = KV_TEST_FIXTURES_DIR "/stats/VI-Divav.lua";

// A small table with one character and the given encounter ids in one session.
std::string small_db(const std::string& who, std::vector<int> encounter_ids = {}) {
  std::string encounters;
  for (int id : encounter_ids)
    encounters += fmt::format(R"({{ ["encounterID"] = {}, ["startedAt"] = 1000, ["serverStartedAt"] = 990, ["difficultyID"] = 9 }},)", id);
  return fmt::format(R"(KorvaneDB = {{
  ["schema"] = 2,
  ["client"] = {{ ["savedAt"] = 5000, ["serverSavedAt"] = 4990 }},
  ["chars"] = {{ ["{0}-Realm"] = {{ ["name"] = "{0}", ["realm"] = "Realm", ["level"] = 60, ["class"] = "MAGE" }} }},
  ["sessions"] = {{ {{ ["id"] = "s1", ["encounters"] = {{ {1} }} }} }},
}}
)",
                     who, encounters);
}

class WorkPass : public ::testing::Test, public EngineFixture {};

TEST_F(WorkPass, ReadsAFileOnlyOnceItHasSettled) {
  store_upload_key();
  write_saved(stats_file(), TempDir::read(kFixture), 4);
  start();
  service.stop();  // keep everything queued
  work_pass(*ctx);
  EXPECT_EQ(queued(), 0u);
  EXPECT_TRUE(ctx->state.sv_mtimes.empty());

  clock += 1;
  work_pass(*ctx);
  EXPECT_GT(queued(), 0u);
  EXPECT_EQ(ctx->state.sv_mtimes.at(stats_file().string()), clock - 5);
  EXPECT_EQ(log_count(fmt::format("queued {} upload(s) from VI-Divav data", queued())), 1u);
  EXPECT_FALSE(ctx->encounter_stamps.empty());
  EXPECT_TRUE(ctx->stats_chars.contains(stats_file().string()));

  // Unchanged: not read again, nothing new.
  const std::size_t before = queued();
  ctx->stats_chars.clear();
  clock += 60;
  work_pass(*ctx);
  EXPECT_EQ(queued(), before);
  EXPECT_TRUE(ctx->stats_chars.empty());
}

TEST_F(WorkPass, FirstPassOfARunReadsForStampsButBuildsOnlyChangedFiles) {
  write_saved(stats_file(), small_db("Ann", {1084}));
  start();
  ctx->state.sv_mtimes[stats_file().string()] = clock - 60;
  work_pass(*ctx);
  EXPECT_EQ(queued(), 0u);
  ASSERT_EQ(ctx->encounter_stamps.size(), 1u);
  EXPECT_EQ(ctx->encounter_stamps[0], (EncounterStamp{9, 1084, 1000, 990}));
  EXPECT_EQ(ctx->state.clock_skew_s, 10);
}

TEST_F(WorkPass, OlderFileNameOnlyWhenNoAccountHasTheNewOne) {
  write_saved(stats_file("A"), small_db("Ann"));
  write_saved(stats_file("B", "Korvane"), small_db("Bob"));
  start();
  work_pass(*ctx);
  EXPECT_EQ(ctx->state.sv_mtimes.size(), 1u);
  EXPECT_TRUE(ctx->state.sv_mtimes.contains(stats_file("A").string()));

  std::filesystem::remove(stats_file("A"));
  ctx->state.sv_mtimes.clear();
  work_pass(*ctx);
  EXPECT_TRUE(ctx->state.sv_mtimes.contains(stats_file("B", "Korvane").string()));
}

TEST_F(WorkPass, StampsAreThoseOfTheLastFileRead) {
  write_saved(stats_file("A"), small_db("Ann", {1, 2}));
  write_saved(stats_file("B"), small_db("Bob", {3}));
  start();
  work_pass(*ctx);
  ASSERT_EQ(ctx->encounter_stamps.size(), 1u);
  EXPECT_EQ(ctx->encounter_stamps[0].encounter_id, 3);
}

TEST_F(WorkPass, GuildBankHeldBackWhileDenied) {
  write_saved(stats_file(), TempDir::read(kFixture));
  start();
  ctx->state.guildbank_denied_until = clock + 1;
  work_pass(*ctx);
  std::size_t guild = 0, others = 0;
  for (const auto& e : outbox_list(ctx->outbox)) (e.kind == "guildbank" ? guild : others)++;
  EXPECT_EQ(guild, 0u);
  EXPECT_GT(others, 0u);

  // Once the day is over the next change of the file queues them.
  clock += 10;
  ctx->state.sv_mtimes.clear();
  work_pass(*ctx);
  for (const auto& e : outbox_list(ctx->outbox)) guild += e.kind == "guildbank";
  EXPECT_GT(guild, 0u);
}

TEST_F(WorkPass, UnreadableFileIsShownAndTriedAgain) {
  write_saved(stats_file(), "KorvaneDB = { [\"schema\"] = 2, ");
  start();
  work_pass(*ctx);
  ASSERT_TRUE(app->status_snapshot().last_error);
  EXPECT_TRUE(app->status_snapshot().last_error->starts_with("VI-Divav data: SavedVariables line"));
  EXPECT_TRUE(ctx->state.sv_mtimes.empty());
  write_saved(stats_file(), small_db("Ann"));
  work_pass(*ctx);
  EXPECT_FALSE(ctx->state.sv_mtimes.empty());
}

// A stats file whose handling throws, by what it throws and the text the log shows for it.
struct Throws {
  const char* what;
  void (*raise)();
  const char* text;
};
const Throws kThrows[] = {
    {"runtime_error", [] { throw std::runtime_error("table walk failed"); }, "table walk failed"},
    {"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
    {"not_a_std_exception", [] { throw 7; }, "unknown exception"},
};

void PrintTo(const Throws& t, std::ostream* os) { *os << t.what; }

class FailingStatsFile : public ::testing::TestWithParam<Throws>, public EngineFixture {};

TEST_P(FailingStatsFile, IsReportedOnceAndPassedOverWhileTheOthersUpload) {
  store_upload_key();
  // No encounters: every pass reads every file again for the stamps, the failing one included
  // unless it is passed over.
  write_saved(stats_file("A"), small_db("Ann"));
  write_saved(stats_file("B"), small_db("Bob"));
  start();
  const std::string bad = stats_file("A").string();
  std::map<std::string, int> reads;
  ctx->read_stats = [&](const std::filesystem::path& path) {
    ++reads[path.string()];
    if (path.string() == bad) GetParam().raise();
    return read_stats_saved_data(path);
  };
  const std::string line = fmt::format("ERROR VI-Divav data: {}: {}", bad, GetParam().text);
  const auto uploaded_characters = [&] {
    std::set<std::string> subjects;
    for (const auto& r : service.requests_to("/api/upload"))
      if (r.json()["kind"] == "character") subjects.insert(r.json()["subject"].get<std::string>());
    return subjects;
  };

  work_pass(*ctx);
  EXPECT_EQ(log_count(line), 1u);
  EXPECT_EQ(ctx->state.sv_mtimes.at(bad), clock - 60);
  EXPECT_EQ(uploaded_characters(), std::set<std::string>{"Bob-Realm"}) << "the good file's documents, in the same pass";
  EXPECT_EQ(queued(), 0u);

  // Unchanged, it is not tried again; a new file still goes up.
  clock += 60;
  write_saved(stats_file("C"), small_db("Cid"));
  work_pass(*ctx);
  EXPECT_EQ(reads[bad], 1);
  EXPECT_EQ(reads[stats_file("B").string()], 2) << "read again for the stamps";
  EXPECT_EQ(log_count(line), 1u);
  EXPECT_EQ(uploaded_characters(), (std::set<std::string>{"Bob-Realm", "Cid-Realm"}));

  // Changed, it is tried again.
  write_saved(stats_file("A"), small_db("Ann"), 30);
  clock += 60;
  work_pass(*ctx);
  EXPECT_EQ(reads[bad], 2);
  EXPECT_EQ(log_count(line), 2u);
  EXPECT_EQ(ctx->state.sv_mtimes.at(bad), clock - 90);
}

INSTANTIATE_TEST_SUITE_P(WorkPass, FailingStatsFile, ::testing::ValuesIn(kThrows),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(WorkPass, AStepThatKeepsFailingIsLoggedOnceUntilItRunsThrough) {
  start();
  int runs = 0;
  const auto step = [&](const char* fault) {
    run_step(*ctx, "test step", [&] {
      ++runs;
      if (fault) throw std::runtime_error(fault);
    });
  };
  step("broken");
  step("broken");
  EXPECT_EQ(log_count("ERROR test step failed: broken"), 1u);
  EXPECT_EQ(app->status_snapshot().last_error, "test step failed: broken");
  step("jammed");
  EXPECT_EQ(log_count("ERROR test step failed: jammed"), 1u);
  step(nullptr);
  step("broken");
  EXPECT_EQ(log_count("ERROR test step failed: broken"), 2u);
  EXPECT_EQ(runs, 5);
}

TEST_F(WorkPass, PausedQueuesNothingButRefreshesTheInstalledValue) {
  store_upload_key();
  write_saved(stats_file(), small_db("Ann"));
  TempDir::write(client_folder() / "Interface/AddOns/VI-Divav/VI-Divav.toc", "## Title: x\n## Version: 0.5.0\n");
  Settings s = settings();
  s.paused = true;
  start(s);
  work_pass(*ctx);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(service.count("POST", "/api/upload/installed"), 0u);
  const Json expected = Json::parse(R"([{"addons":{"VA-Dodov":null,"VI-Divav":"0.5.0"},"flavor":"forever"}])");
  EXPECT_EQ(installed_addons_report(), expected);
  EXPECT_EQ(app->status_snapshot().phase, "Paused");
}

// A short log: trash, then one kill of encounter 2902.
std::string small_log() {
  const auto hit = [](std::string_view time) {
    return fmt::format(
        "10/30/2026 {}  SPELL_DAMAGE,Player-1403-0A000001,\"Ana-Kazzak-EU\",0x514,0x0,"
        "Creature-0-3891-2657-12345-220277-951A58A5CA,\"Nerubian Webspinner\",0xa48,0x0,116,\"Frostbolt\",0x10,"
        "Creature-0-3891-2657-12345-220277-951A58A5CA,0000000000000000,39992068,40000000,40511,111987,22457,0,0,0,"
        "0,59,100,500,-2809.53,1058.14,2292,5.1233,82,53348,48013,-1,16,0,0,0,1,nil,nil,ST\n",
        time);
  };
  return "10/30/2026 19:30:00.0003  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.2.5,PROJECT_ID,1\n"
         "10/30/2026 19:30:00.0007  ZONE_CHANGE,2657,\"Nerub-ar Palace\",16\n" +
         hit("19:30:01.0000") +
         "10/30/2026 19:31:00.0000  ENCOUNTER_START,2902,\"Ulgrax the Devourer\",16,20,2657\n" + hit("19:31:05.0000") +
         "10/30/2026 19:35:00.0000  ENCOUNTER_END,2902,\"Ulgrax the Devourer\",16,20,1,240000\n";
}

TEST_F(WorkPass, CombatLogPullsAreQueuedWithTheAddonsStamps) {
  const std::string text = small_log();
  CombatLogParser reference(ParserData::from_file(builtin_parser_data_file()), computer_local_offset());
  const auto summaries = parse_combat_log_text(reference, text);
  ASSERT_EQ(summaries.size(), 2u);
  const int64_t pull_start = summaries[1].pull()->started_ms / 1000;

  // The addon saw the pull start 30 s later by this computer's clock and 1000 s earlier by the
  // server's; its save times give a skew of 10 s.
  write_saved(stats_file(), fmt::format(R"(KorvaneDB = {{
  ["schema"] = 2,
  ["client"] = {{ ["savedAt"] = 5000, ["serverSavedAt"] = 4990 }},
  ["sessions"] = {{ {{ ["encounters"] = {{
    {{ ["encounterID"] = 2902, ["startedAt"] = {}, ["serverStartedAt"] = {}, ["difficultyID"] = 16 }},
  }} }} }},
}}
)",
                                        pull_start + 30, pull_start - 1000));
  const auto log = client_folder() / "Logs" / "WoWCombatLog-103026_193000.txt";
  write_saved(log, text, 5);
  store_upload_key();
  start();
  service.stop();  // keep everything queued
  work_pass(*ctx);

  const auto pull_documents = [&] {
    std::vector<Json> docs;
    for (const auto& item : outbox_preview_items(ctx->outbox))
      if (item.envelope["kind"] == "pull-summaries") docs.push_back(item.envelope);
    return docs;
  };
  const auto docs = pull_documents();
  ASSERT_EQ(docs.size(), 1u);
  const Json& env = docs[0];
  EXPECT_EQ(env["subject"], fmt::format("WoWCombatLog-103026_193000.txt#p:2902:16:{}", (pull_start - 1000) / 60));
  EXPECT_EQ(env["characters"], Json::array());
  EXPECT_TRUE(env["client"]["addon"].is_null());
  EXPECT_EQ(env["payload"]["pulls"][0]["server_started_at"], pull_start - 1000);
  // Trash has no stamp: the computer's start less the skew.
  const int64_t trash_start = summaries[0].trash()->started_ms / 1000;
  EXPECT_EQ(env["payload"]["trash"][0]["trash_key"], fmt::format("t:2657:{}", (trash_start - 10) / 60));
  const auto& rec = ctx->state.logs.at(log.string());
  EXPECT_EQ(rec.size, text.size());
  EXPECT_FALSE(rec.finished);

  // A second pass finds nothing new; switched off, the logs are not even looked at.
  clock += 10;
  work_pass(*ctx);
  EXPECT_EQ(pull_documents().size(), 1u);
  const std::size_t before = queued();
  Settings off = settings();
  off.upload_combat_logs = false;
  app->update_settings([&](Settings& s) { s = off; });
  std::filesystem::remove(log);
  clock += 10;
  work_pass(*ctx);
  EXPECT_EQ(queued(), before);
  EXPECT_TRUE(ctx->state.logs.contains(log.string()));
}

TEST_F(WorkPass, InstalledReportSentWhenChangedAndRetriedAfterHalfAnHour) {
  store_upload_key();
  std::filesystem::create_directories(client_folder() / "WTF");
  start();
  service.script_once("POST", "/api/upload/installed", Reply::empty(202));
  work_pass(*ctx);
  EXPECT_EQ(service.count("POST", "/api/upload/installed"), 1u);
  EXPECT_EQ(ctx->state.installed_failed_at, clock);
  EXPECT_FALSE(ctx->state.installed_reported);

  clock += kInstalledRetrySecs - 1;
  work_pass(*ctx);
  EXPECT_EQ(service.count("POST", "/api/upload/installed"), 1u);
  clock += 1;
  work_pass(*ctx);
  ASSERT_EQ(service.count("POST", "/api/upload/installed"), 2u);
  const Json body = service.requests_to("/api/upload/installed").back().json();
  EXPECT_EQ(body["app"], std::string(kAppVersion));
  EXPECT_EQ(dump_compact(body["installed"]), ctx->state.installed_reported.value());
  clock += 10;
  work_pass(*ctx);
  EXPECT_EQ(service.count("POST", "/api/upload/installed"), 2u) << "an unchanged report is not sent again";
}

TEST_F(WorkPass, RescanEvery601Seconds) {
  start();
  work_pass(*ctx);
  EXPECT_TRUE(ctx->installs.empty());
  std::filesystem::create_directories(client_folder() / "WTF");
  clock += kRescanEverySecs - 1;
  work_pass(*ctx);
  EXPECT_TRUE(ctx->installs.empty());
  clock += 1;
  work_pass(*ctx);
  EXPECT_EQ(ctx->installs.size(), 1u);
}

TEST_F(WorkPass, UploadsAndIsBusyOnlyWhileFilesWait) {
  store_upload_key();
  write_saved(stats_file(), small_db("Ann"));
  start();
  service.script_once("POST", "/api/upload", Reply::dropped());
  EXPECT_TRUE(work_pass(*ctx)) << "the files are still queued after the failure";
  const std::size_t documents = queued();
  EXPECT_EQ(app->status_snapshot().phase, "Waiting");
  clock = ctx->next_upload_at;
  EXPECT_FALSE(work_pass(*ctx));
  EXPECT_EQ(queued(), 0u);
  const Status s = app->status_snapshot();
  EXPECT_EQ(s.phase, "Up to date");
  EXPECT_EQ(s.sent_this_run, documents);
  EXPECT_FALSE(s.last_error);
}

TEST_F(WorkPass, FaultsThenRecoveryDeliverEachDocumentOnce) {
  store_upload_key();
  write_saved(stats_file(), TempDir::read(kFixture));
  start();
  // Down: the network back-off.
  service.script_once("POST", "/api/upload", Reply::dropped());
  work_pass(*ctx);
  const std::size_t documents = queued();
  ASSERT_GT(documents, 3u);
  EXPECT_EQ(ctx->next_upload_at, clock + 30);
  EXPECT_EQ(app->status_snapshot().phase, "Waiting");
  EXPECT_NE(app->status_snapshot().last_error->find("can't reach"), std::string::npos);
  clock += 29;
  work_pass(*ctx);
  EXPECT_EQ(service.count("POST", "/api/upload"), 1u) << "no drain before the back-off time";

  // Busy with a retry time.
  clock += 1;
  service.script_once("POST", "/api/upload", Reply::error(503, "maintenance", "back soon", 40));
  work_pass(*ctx);
  EXPECT_EQ(ctx->next_upload_at, clock + 40);
  EXPECT_EQ(ctx->backoff_s, 60) << "a busy reply leaves the network back-off alone";

  // The key refused.
  clock += 40;
  service.script_once("POST", "/api/upload", Reply::error(401, "revoked", "key revoked"));
  work_pass(*ctx);
  EXPECT_EQ(ctx->next_upload_at, clock + 3600);
  EXPECT_EQ(app->status_snapshot().last_error, key_refused_text("key revoked"));
  EXPECT_EQ(queued(), documents) << "every file still queued";

  // Back: everything goes, once per digest, over as many passes as it takes.
  clock += 3600;
  for (int i = 0; i < 5 && queued() > 0; ++i) work_pass(*ctx);
  EXPECT_EQ(queued(), 0u);
  std::map<std::string, int> accepted;
  const auto requests = service.requests_to("/api/upload");
  ASSERT_EQ(requests.size(), documents + 3);
  for (std::size_t i = 3; i < requests.size(); ++i) ++accepted[requests[i].header("Idempotency-Key").value_or("")];
  EXPECT_EQ(accepted.size(), documents);
  for (const auto& [key, n] : accepted) EXPECT_EQ(n, 1) << key;
  const Status st = app->status_snapshot();
  EXPECT_EQ(st.sent_this_run, documents);
  EXPECT_FALSE(st.last_error);
  EXPECT_EQ(ctx->backoff_s, 30);
}

// The stats documents the queue could not take: when the cause passes (no room on the disk or in
// the queue, a write or rename refused), the file's time stays unstored and the passes after build
// its documents again, each going up once in the end; one too large for the queue waits for the
// next change of the file, as every document did before.
TEST_F(WorkPass, DocumentsTheQueueCouldNotTakeAreBuiltAgainOnceItCan) {
  store_upload_key();
  const std::string fixture = TempDir::read(kFixture);
  // A guild name that makes Ann's character document too large to queue.
  std::string oversized = small_db("Ann");
  oversized.replace(oversized.find("[\"level\"]"), 0, fmt::format(R"(["guild"] = "{}", )", std::string(kEnvelopeLimit, 'g')));
  const std::string queue_full = "the upload queue is full (the site has been unreachable for a long time)";
  const auto filler = [this] { return ctx->outbox / fmt::format("{:020}_character_{}.json.gz", 1, std::string(32, 'f')); };
  struct Case {
    const char* what;
    const std::string& db;
    std::function<void()> fault, mend;
    std::string error;
    bool some_fit;  // the smaller documents are queued in spite of the fault
    bool waits;
  };
  const auto write_fault = [](std::size_t after, int error) {
    return [=] { inject_write_fault(WriteFault{after, error}); };
  };
  const auto no_write_fault = [] { inject_write_fault(std::nullopt); };
  const auto rename_fault = [this](int error) { return [=, this] { fake.rename_errors[ctx->outbox] = error; }; };
  const auto no_rename_fault = [this] { fake.rename_errors.clear(); };
  const Case cases[] = {
      {"no space for any write", fixture, write_fault(0, ENOSPC), no_write_fault, errno_text(ENOSPC), false, true},
      {"no space for the larger documents", fixture, write_fault(700, ENOSPC), no_write_fault, errno_text(ENOSPC), true,
       true},
      {"write not permitted", fixture, write_fault(0, EACCES), no_write_fault, errno_text(EACCES), false, true},
      {"rename not permitted", fixture, rename_fault(EACCES), no_rename_fault, errno_text(EACCES), false, true},
      {"rename on a read-only disk", fixture, rename_fault(EROFS), no_rename_fault, errno_text(EROFS), false, true},
      {"queue full", fixture,
       [&] {
         TempDir::write(filler(), "");
         std::filesystem::resize_file(filler(), kQueueLimit);
       },
       [&] { std::filesystem::remove(filler()); }, queue_full, false, true},
      {"a document over the size limit", oversized, [] {}, [] {}, "character Ann-Realm is ", true, false},
  };
  struct ClearFaults {
    ~ClearFaults() { inject_write_fault(std::nullopt); }
  } clear_faults;
  const std::string key = stats_file().string();
  int level = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir.path() / "outbox");
    std::filesystem::remove(dir.path() / "state.json");
    service.clear_requests();
    // A level of its own for each case, so the service takes a new upload from each.
    std::string db = c.db;
    db.replace(db.find("[\"level\"] = 60"), 14, fmt::format("[\"level\"] = {}", ++level));
    write_saved(stats_file(), db);
    const int64_t mtime = clock - 60;
    start();
    ctx->next_upload_at = clock + 1000;  // nothing goes up while the fault lasts
    c.fault();
    work_pass(*ctx);
    const std::size_t fitted = queued() - (std::filesystem::exists(filler()) ? 1 : 0);
    if (c.some_fit) {
      EXPECT_GT(fitted, 0u);
    } else {
      EXPECT_EQ(fitted, 0u);
    }
    const auto warnings = [&] {
      std::size_t n = 0;
      for (const auto& line : log_lines()) n += line.find(" WARN ") != std::string::npos && line.find(c.error) != std::string::npos;
      return n;
    };
    const std::size_t logged = warnings();
    EXPECT_GT(logged, 0u);
    ASSERT_TRUE(app->status_snapshot().last_error);
    EXPECT_NE(app->status_snapshot().last_error->find(c.error), std::string::npos) << *app->status_snapshot().last_error;
    if (c.waits) {
      // Shown in the queue's own words; the log names the document that met them.
      EXPECT_EQ(app->status_snapshot().last_error, c.error);
      const auto lines = log_lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(" WARN  ") != std::string::npos &&
               line.ends_with(fmt::format(" could not be queued: {}", c.error));
      }));
      EXPECT_FALSE(ctx->state.sv_mtimes.contains(key));
      const Status s = app->status_snapshot();
      EXPECT_EQ(s.phase, "Waiting");
      EXPECT_EQ(s.detail, "VI-Divav data waiting to be queued");
    } else {
      EXPECT_EQ(ctx->state.sv_mtimes.at(key), mtime);
    }

    // The fault lasts: built again and shown again, but logged once; nothing is queued twice.
    clock += 10;
    app->update_status([](Status& s) { s.last_error.reset(); });
    work_pass(*ctx);
    EXPECT_EQ(queued(), fitted + (std::filesystem::exists(filler()) ? 1 : 0));
    EXPECT_EQ(warnings(), logged);
    EXPECT_EQ(app->status_snapshot().last_error.has_value(), c.waits);

    // Gone: every document goes up, once.
    c.mend();
    ctx->next_upload_at = 0;
    for (int i = 0; i < 8 && (i == 0 || queued() > 0 || !ctx->waiting.empty()); ++i) {
      clock += 10;
      work_pass(*ctx);
    }
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(ctx->state.sv_mtimes.at(key), mtime);
    std::map<std::string, int> sent;
    for (const auto& r : service.requests_to("/api/upload")) ++sent[r.header("Idempotency-Key").value_or("")];
    if (c.waits) {
      EXPECT_GT(sent.size(), fitted) << "the documents that waited went up";
    } else {
      EXPECT_EQ(sent.size(), fitted);
    }
    for (const auto& [digest, n] : sent) EXPECT_EQ(n, 1) << digest;
    const Status s = app->status_snapshot();
    EXPECT_EQ(s.phase, "Up to date");
    EXPECT_FALSE(s.last_error) << *s.last_error;
    c.mend();
  }
}

// One document waits for room and a later one is refused for its size: the file still waits, and
// once there is room the one that waited goes up.
TEST_F(WorkPass, AFileWaitsForADocumentThatWillFitWhateverIsRefusedAfterIt) {
  store_upload_key();
  // Ann's guild name barely compresses; Bob's makes his document too large to queue.
  std::string noise;
  for (uint32_t x = 1; noise.size() < 3000; x = x * 1103515245u + 12345u) noise += static_cast<char>('a' + (x >> 16) % 26);
  write_saved(stats_file(), fmt::format(R"(KorvaneDB = {{
  ["schema"] = 2,
  ["chars"] = {{
    ["Ann-Realm"] = {{ ["name"] = "Ann", ["realm"] = "Realm", ["level"] = 60, ["guild"] = "{}" }},
    ["Bob-Realm"] = {{ ["name"] = "Bob", ["realm"] = "Realm", ["level"] = 60, ["guild"] = "{}" }},
  }},
}}
)",
                                        noise, std::string(kEnvelopeLimit, 'g')));
  start();
  ctx->next_upload_at = clock + 1000;
  struct ClearFault {
    ~ClearFault() { inject_write_fault(std::nullopt); }
  } clear_fault;
  inject_write_fault(WriteFault{700, ENOSPC});
  work_pass(*ctx);
  const std::string key = stats_file().string();
  EXPECT_FALSE(ctx->state.sv_mtimes.contains(key));
  EXPECT_EQ(log_count("character Bob-Realm is "), 1u);
  EXPECT_EQ(app->status_snapshot().phase, "Waiting");

  inject_write_fault(std::nullopt);
  ctx->next_upload_at = 0;
  clock += 10;
  work_pass(*ctx);
  EXPECT_TRUE(ctx->state.sv_mtimes.contains(key));
  ASSERT_EQ(service.count("POST", "/api/upload"), 1u);
  EXPECT_EQ(service.requests_to("/api/upload")[0].json()["subject"], "Ann-Realm");
  EXPECT_EQ(log_count("character Bob-Realm is "), 1u) << "a refusal it met before is not logged again";
}

// A fault that lasts does not have a waiting file read and its documents made at every pass: it
// is tried again 10 s after, then twice as long each time, up to two minutes; its error shows at
// every pass, and once the fault has gone the next try queues it.
TEST_F(WorkPass, AWaitingSourceIsTriedEverMoreRarely) {
  store_upload_key();
  write_saved(stats_file(), small_db("Ann"));
  start();
  ctx->next_upload_at = clock + 100000;
  std::vector<int64_t> read_at;
  ctx->read_stats = [&](const std::filesystem::path& path) {
    read_at.push_back(clock);
    return read_stats_saved_tree(path);
  };
  struct ClearFault {
    ~ClearFault() { inject_gzip_fault(std::nullopt); }
  } clear_fault;
  inject_gzip_fault(0);
  const int64_t t0 = clock;
  for (; clock <= t0 + 600; clock += 10) {
    app->update_status([](Status& s) { s.last_error.reset(); });
    work_pass(*ctx);
    ASSERT_TRUE(app->status_snapshot().last_error) << clock - t0;
  }
  std::vector<int64_t> expected;
  for (int64_t at : {0, 10, 30, 70, 150, 270, 390, 510}) expected.push_back(t0 + at);
  EXPECT_EQ(read_at, expected);
  inject_gzip_fault(std::nullopt);
  clock = t0 + 630;
  work_pass(*ctx);
  EXPECT_GT(queued(), 0u);
  EXPECT_EQ(log_count(fmt::format("queued {} upload(s) from VI-Divav data", queued())), 1u);
  EXPECT_EQ(ctx->state.sv_mtimes.at(stats_file().string()), t0 - 60);
}

TEST_F(WorkPass, StatusPhases) {
  struct Case {
    const char* what;
    bool key;
    bool paused;
    bool queued;
    int64_t next_upload_in;
    const char* phase;
    const char* detail;
    bool documents_wait = false;
  } cases[] = {
      {"no key wins", false, true, true, 0, "Not paired", "Make an upload key on korvane.gg/me/app and press Open in Korvane"},
      {"paused", true, true, true, 0, "Paused", "Uploads are paused"},
      {"due", true, false, true, 0, "Uploading", "1 upload(s) to send"},
      {"later", true, false, true, 100, "Waiting", "1 upload(s) waiting for the site"},
      {"documents wait while uploads are due", true, false, true, 0, "Waiting", "VI-Divav data waiting to be queued", true},
      {"documents wait, paused", true, true, true, 0, "Paused", "Uploads are paused", true},
      {"idle", true, false, false, 0, "Up to date", "Sleeping until WoW starts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s = settings();
    s.paused = c.paused;
    if (c.key) store_upload_key();
    else std::filesystem::remove(dir.path() / "secrets.json");
    start(s);
    for (const auto& e : outbox_list(ctx->outbox)) std::filesystem::remove(ctx->outbox / e.file_name);
    if (c.queued) {
      ASSERT_TRUE(outbox_enqueue(ctx->outbox, {}, "character", "A-R", std::string(32, 'a'),
                                 build_upload_envelope("character", "A-R", std::string(32, 'a'), {}, std::nullopt, Json{})));
    }
    ctx->next_upload_at = clock + c.next_upload_in;
    ctx->waiting.clear();
    if (c.documents_wait) ctx->waiting[stats_file().string()] = WaitingSource{};
    status_step(*ctx, s, RunningClients{});
    const Status st = app->status_snapshot();
    EXPECT_EQ(st.phase, c.phase);
    EXPECT_EQ(st.detail, c.detail);
    EXPECT_EQ(st.paired, c.key);
    EXPECT_EQ(st.version, kAppVersion);
  }
  RunningClients running;
  running.any_running = true;
  status_step(*ctx, settings(), running);
  EXPECT_EQ(app->status_snapshot().phase, "Watching");
  EXPECT_TRUE(app->status_snapshot().wow_running);
}

TEST_F(WorkPass, StatusRowsNotesKeyIdAndNextCheck) {
  std::filesystem::create_directories(dir.path() / "games/_classic_era_/WTF");
  std::filesystem::create_directories(client_folder() / "WTF");
  TempDir::write(client_folder() / "Interface/AddOns/VA-Dodov/Other.toc", "  ## Version:  2.1.1  \n");
  Settings s = settings();
  s.client_overrides[(dir.path() / "games/_classic_era_").string()] = "ignore";
  s.auto_updates = true;
  start(s);
  ctx->state.pending_addon_updates[client_folder().string()] = {"VI-Divav", "VA-Dodov"};
  RunningClients running;
  running.unknown_client = true;
  running.any_running = true;
  ctx->installs = discover_wow_clients(s);
  ctx->next_update_check_at = clock + 3600;
  status_step(*ctx, s, running);
  Status st = app->status_snapshot();
  ASSERT_EQ(st.clients.size(), 2u);
  EXPECT_EQ(st.clients[0].folder, "_classic_era_");
  EXPECT_EQ(st.clients[0].flavor, "classic_era");
  EXPECT_TRUE(st.clients[0].ignored);
  EXPECT_TRUE(st.clients[0].running) << "an unknown client counts for every row";
  EXPECT_EQ(st.clients[1].flavor, "forever");
  EXPECT_EQ(st.clients[1].dir, client_folder().string());
  EXPECT_EQ(st.clients[1].addons.at("VA-Dodov"), "2.1.1");
  EXPECT_EQ(st.clients[1].addons.at("VI-Divav"), std::nullopt);
  ASSERT_EQ(st.notes.size(), 1u);
  EXPECT_EQ(st.notes[0],
            "VI-Divav and VA-Dodov update ready for _forever_: it installs when that WoW closes, then restart WoW to load it.");
  EXPECT_EQ(st.auto_next, format_local(clock + 3600, "%H:%M"));
  EXPECT_FALSE(st.key_id) << "the status never makes a key";

  auto key = load_or_create_private_key();
  ASSERT_TRUE(key);
  ctx->installs.erase(ctx->installs.begin() + 1);
  s.auto_updates = false;
  status_step(*ctx, s, RunningClients{});
  st = app->status_snapshot();
  EXPECT_EQ(st.key_id, key_id_of(*key));
  EXPECT_FALSE(st.auto_next);
  ASSERT_EQ(st.notes.size(), 2u);
  EXPECT_EQ(st.notes[1], "No WoW: Forever folder found yet. Add your WoW folder in Settings if it lives somewhere unusual.");
}

// ---- every kind of document against the faults that pass --------------------------------------

// The summaries of one whole parse of the log.
std::vector<PullSummary> reference_summaries(std::string_view log) {
  CombatLogParser reference(ParserData::from_file(builtin_parser_data_file()), computer_local_offset());
  return parse_combat_log_text(reference, log);
}
// How many pulls and trash fights one whole parse of the log gives.
std::pair<std::size_t, std::size_t> pulls_and_trash(std::string_view log) {
  std::pair<std::size_t, std::size_t> n;
  for (const PullSummary& s : reference_summaries(log)) (s.pull() ? n.first : n.second) += 1;
  return n;
}

// A fault that passes, how it is made and lifted, and the cause its documents' errors name.
class DocumentsThatWait;
struct PassingFault {
  const char* what;
  void (*set)(DocumentsThatWait&);
  void (*lift)(DocumentsThatWait&);
  int error;          // the errno the error's text comes from, or 0
  const char* cause;  // else this text
  bool drains;        // the queue is drained while the fault lasts
  bool at_once = true;  // it strikes the stats file's documents at the first pass
  bool stats_file_waits = true;  // it strikes the stats file's documents at all
};
void PrintTo(const PassingFault& f, std::ostream* os) { *os << f.what; }

// A stats file with private sections, three levelling files and a raid log that grows from 4 to
// 10 pulls while a fault lasts; the stats file is rewritten meanwhile.
class DocumentsThatWait : public ::testing::TestWithParam<PassingFault>, public EngineFixture {
 public:
  DocumentsThatWait() {
    // A folder of its own, so a refused key store leaves the home writable.
    fake.set_env("KV_SECRETS_FILE", secrets().string());
    TempDir::write(secrets(), fmt::format(R"({{"upload-key":"{}"}})", testing::kTestUploadKey));
  }
  ~DocumentsThatWait() override {
    inject_write_fault(std::nullopt);
    inject_gzip_fault(std::nullopt);
    inject_alloc_fault(AllocFaultSite::Queueing, std::nullopt);
    inject_alloc_fault(AllocFaultSite::PullDocuments, std::nullopt);
  }
  std::filesystem::path secrets() const { return dir.path() / "keys" / "secrets.json"; }
  std::filesystem::path raid_log() const { return client_folder() / "Logs" / "WoWCombatLog-103026_193000.txt"; }
  std::filesystem::path filler() const {
    return client_folder().parent_path().parent_path() / "outbox" / fmt::format("{:020}_character_{}.json.gz", 1, std::string(32, 'f'));
  }
  std::filesystem::path speed_file(const std::string& name) const {
    return client_folder() / "WTF/Account/ACC/Firemaw" / name / "SavedVariables/VA-Dodov.lua";
  }
  // The log's first bytes as the game writes them: past the app's own writers and their faults.
  void write_log(std::string_view bytes, int64_t age) const {
    std::filesystem::create_directories(raid_log().parent_path());
    std::ofstream(raid_log(), std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    set_mtime(raid_log(), clock - age);
  }
  std::vector<testing::RecordedRequest> uploads() const { return service.requests_to("/api/upload"); }
  // How many documents the stats file and the three levelling files give before the log's.
  std::size_t documents_before_the_log() const {
    auto tree = read_stats_saved_tree(stats_file());
    EXPECT_TRUE(tree);
    return build_stats_documents(tree->root(), settings_character_policy(sharing_levelling()), 3, generate_private_key()).size() + 3;
  }
  bool temporary_file_in_queue() const {
    for (const auto& entry : std::filesystem::directory_iterator(ctx->outbox))
      if (entry.path().filename().string().ends_with(".tmp")) return true;
    return false;
  }
};

const PassingFault kPassingFaults[] = {
    {"none", [](DocumentsThatWait&) {}, [](DocumentsThatWait&) {}, 0, "", true},
    {"no_space_for_any_write", [](DocumentsThatWait&) { inject_write_fault(WriteFault{0, ENOSPC}); },
     [](DocumentsThatWait&) { inject_write_fault(std::nullopt); }, ENOSPC, nullptr, true},
    {"no_space_for_the_larger_documents", [](DocumentsThatWait&) { inject_write_fault(WriteFault{700, ENOSPC}); },
     [](DocumentsThatWait&) { inject_write_fault(std::nullopt); }, ENOSPC, nullptr, true},
    {"write_refused", [](DocumentsThatWait&) { inject_write_fault(WriteFault{0, EACCES}); },
     [](DocumentsThatWait&) { inject_write_fault(std::nullopt); }, EACCES, nullptr, true},
    {"rename_refused", [](DocumentsThatWait& t) { t.fake.rename_errors[t.ctx->outbox] = EROFS; },
     [](DocumentsThatWait& t) { t.fake.rename_errors.clear(); }, EROFS, nullptr, true},
    {"queue_full",
     [](DocumentsThatWait& t) {
       TempDir::write(t.filler(), "");
       std::filesystem::resize_file(t.filler(), kQueueLimit);
     },
     [](DocumentsThatWait& t) { std::filesystem::remove(t.filler()); }, 0,
     "the upload queue is full (the site has been unreachable for a long time)", false},
    {"compression_failing", [](DocumentsThatWait&) { inject_gzip_fault(0); },
     [](DocumentsThatWait&) { inject_gzip_fault(std::nullopt); }, 0, "could not start gzip", true},
    // Part-way through the log's documents: its first goes, the next waits.
    {"compression_failing_after_the_first_pulls",
     [](DocumentsThatWait& t) { inject_gzip_fault(t.documents_before_the_log() + 1); },
     [](DocumentsThatWait&) { inject_gzip_fault(std::nullopt); }, 0, "could not start gzip", true, false},
    {"key_store_refused", [](DocumentsThatWait& t) { t.fake.rename_errors[t.secrets().parent_path()] = ENOSPC; },
     [](DocumentsThatWait& t) { t.fake.rename_errors.clear(); }, ENOSPC, nullptr, true},
    {"memory_short_while_queueing", [](DocumentsThatWait&) { inject_alloc_fault(AllocFaultSite::Queueing, 0); },
     [](DocumentsThatWait&) { inject_alloc_fault(AllocFaultSite::Queueing, std::nullopt); }, 0, "not enough memory", true},
    // Only the log's documents: the stats file's go.
    {"memory_short_while_making_pull_documents",
     [](DocumentsThatWait&) { inject_alloc_fault(AllocFaultSite::PullDocuments, 0); },
     [](DocumentsThatWait&) { inject_alloc_fault(AllocFaultSite::PullDocuments, std::nullopt); }, 0, "not enough memory",
     true, true, false},
};

TEST_P(DocumentsThatWait, EveryDocumentArrivesOnceAfterTheFault) {
  const PassingFault& fault = GetParam();
  const bool faulty = fault.set != kPassingFaults[0].set;
  const std::string cause = fault.error != 0 ? errno_text(fault.error) : std::string(fault.cause);
  std::string stats = TempDir::read(kFixture);
  write_saved(stats_file(), stats);
  for (const char* name : {"Aelwyn", "Brannoc", "Cyrene"}) {
    std::string splits;
    for (int l = 1; l <= 12; ++l) splits += fmt::format("[{}] = {{ [\"played\"] = {}, [\"total\"] = {} }}, ", l, 60 * l, 600 * l);
    write_saved(speed_file(name), fmt::format("TarnwickDB = {{ [\"splits\"] = {{ {} }} }}\n", splits));
  }
  // The raid's log as it grows: cut after the 6th, 8th and 10th ENCOUNTER_END.
  const std::string raid = testing::generate_raid_log(1'500'000, 7, 2000);
  const std::vector<std::size_t> cuts = testing::pull_ends(raid);
  ASSERT_GE(cuts.size(), 10u);
  const Settings settings = sharing_levelling();
  start(settings);
  if (!fault.drains) ctx->next_upload_at = clock + 100000;
  fault.set(*this);

  const std::string key = stats_file().string();
  for (const std::size_t pulls : {6, 8, 10}) {
    SCOPED_TRACE(pulls);
    write_log(std::string_view(raid).substr(0, cuts[pulls - 1]), 5);
    if (pulls == 10) {
      // Rewritten meanwhile, as at a reload: a new level, a new clock skew and the addon's own
      // records of the raid's pulls, which give them other keys. It waits on with its new content.
      stats.replace(stats.find("[\"level\"] = 60"), 14, "[\"level\"] = 61");
      stats.replace(stats.find("[\"client\"] = {") + 14, 0, R"( ["savedAt"] = 5007, ["serverSavedAt"] = 5000, )");
      std::string stamps;
      for (const PullSummary& summary : reference_summaries(raid))
        if (const auto* pull = summary.pull())
          stamps += fmt::format(R"({{ ["encounterID"] = {}, ["startedAt"] = {}, ["serverStartedAt"] = {} }}, )",
                                pull->encounter_id, pull->started_ms / 1000 + 30, pull->started_ms / 1000 - 1000);
      stats.replace(stats.find("[\"sessions\"] = {") + 16, 0,
                    fmt::format(R"( {{ ["id"] = "raid", ["encounters"] = {{ {} }} }}, )", stamps));
      write_saved(stats_file(), stats, 30);
    }
    clock += 10;
    app->update_status([](Status& s) { s.last_error.reset(); });
    work_pass(*ctx);
    if (!faulty) continue;
    const Status s = app->status_snapshot();
    EXPECT_EQ(s.phase, "Waiting");
    ASSERT_TRUE(s.last_error) << "shown at every pass";
    EXPECT_NE(s.last_error->find(cause), std::string::npos) << *s.last_error;
    if (fault.stats_file_waits && (fault.at_once || pulls == 10)) {
      const auto stored = ctx->state.sv_mtimes.find(key);
      EXPECT_TRUE(stored == ctx->state.sv_mtimes.end() || stored->second != file_mtime_unix_secs(stats_file()))
          << "the stats file waits";
    }
    EXPECT_FALSE(ctx->state.logs[raid_log().string()].uploaded);
    EXPECT_FALSE(temporary_file_in_queue());
  }
  if (faulty) {
    // Each error names its document and is logged once, however often it is shown.
    std::map<std::string, int> warned;
    for (const auto& line : log_lines())
      if (line.find(" WARN ") != std::string::npos && line.find(cause) != std::string::npos &&
          line.find("cannot save state") == std::string::npos)
        ++warned[line.substr(20)];
    EXPECT_FALSE(warned.empty());
    for (const auto& [text, n] : warned) EXPECT_EQ(n, 1) << text;
  }

  // Lifted: the rest of the log, idle at last, and passes until nothing waits.
  fault.lift(*this);
  ctx->next_upload_at = 0;
  write_log(raid, 5);
  for (int i = 0; i < 12; ++i) {
    clock += i < 6 ? 40 : 400;
    work_pass(*ctx);
  }
  const Status done = app->status_snapshot();
  EXPECT_EQ(done.phase, "Up to date") << done.detail;
  EXPECT_FALSE(done.last_error) << *done.last_error;
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(ctx->state.sv_mtimes.at(key), file_mtime_unix_secs(stats_file()));
  const LogFileState& rec = ctx->state.logs.at(raid_log().string());
  EXPECT_TRUE(rec.finished && rec.uploaded);

  // Every document once, the stats file's by its last content.
  std::map<std::string, int> by_digest;
  std::multiset<std::string> levelling;
  std::multiset<std::string> pulls, trash;
  for (const auto& r : uploads()) {
    ++by_digest[r.header("Idempotency-Key").value_or("")];
    const Json env = r.json();
    if (env["kind"] == "levelling") levelling.insert(env["subject"].get<std::string>());
    if (env["kind"] != "pull-summaries") continue;
    for (const Json& p : env["payload"]["pulls"]) pulls.insert(p["pull_key"].get<std::string>());
    for (const Json& p : env["payload"]["trash"]) trash.insert(p["trash_key"].get<std::string>());
  }
  for (const auto& [digest, n] : by_digest) EXPECT_EQ(n, 1) << digest;
  auto private_key = load_or_create_private_key();
  ASSERT_TRUE(private_key);
  auto tree = read_stats_saved_tree(stats_file());
  ASSERT_TRUE(tree);
  std::size_t private_blobs = 0;
  for (const DocumentItem& doc : build_stats_documents(tree->root(), settings_character_policy(settings), 3, *private_key)) {
    EXPECT_TRUE(by_digest.contains(doc.digest)) << doc.kind << " " << doc.subject;
    private_blobs += doc.kind == kKindPrivateBlob;
  }
  EXPECT_GT(private_blobs, 0u);
  EXPECT_EQ(levelling, (std::multiset<std::string>{"Aelwyn-Firemaw", "Brannoc-Firemaw", "Cyrene-Firemaw"}));
  // No pull in two documents, and none missing.
  const auto [reference_pulls, reference_trash] = pulls_and_trash(raid);
  EXPECT_EQ(pulls.size(), reference_pulls);
  EXPECT_EQ(std::set<std::string>(pulls.begin(), pulls.end()).size(), pulls.size());
  EXPECT_EQ(trash.size(), reference_trash);
  EXPECT_EQ(std::set<std::string>(trash.begin(), trash.end()).size(), trash.size());
}

// A log's first document queued and the next one waiting, then a restart while the log grows:
// read again from the stored checkpoint to where it was read, the log gives the same first
// document, which is not queued again, and no pull goes up in two documents.
TEST_F(WorkPass, ALogsWaitingDocumentsOutlastARestart) {
  const std::string raid = testing::generate_raid_log(1'500'000, 7, 2000);
  const std::vector<std::size_t> cuts = testing::pull_ends(raid);
  ASSERT_GE(cuts.size(), 10u);
  const auto log = client_folder() / "Logs" / "WoWCombatLog-103026_193000.txt";
  write_saved(log, std::string_view(raid).substr(0, cuts[5]), 5);
  store_upload_key();
  start();
  ctx->next_upload_at = clock + 100000;
  struct ClearFault {
    ~ClearFault() { inject_gzip_fault(std::nullopt); }
  } clear_fault;
  inject_gzip_fault(1);
  work_pass(*ctx);
  ASSERT_EQ(queued(), 1u) << "the log's first document";
  const auto rec = ctx->state.logs.at(log.string());
  ASSERT_TRUE(rec.replay);
  EXPECT_EQ(rec.replay->to, cuts[5]);
  EXPECT_EQ(app->status_snapshot().phase, "Waiting");
  EXPECT_EQ(app->status_snapshot().detail, "combat-log summaries waiting to be queued") << "whatever the queue holds";

  // A new run, the log grown meanwhile; the fault lasts a pass longer.
  start();
  ctx->next_upload_at = clock + 100000;
  write_saved(log, std::string_view(raid).substr(0, cuts[9]), 5);
  EXPECT_EQ(ctx->state.logs.at(log.string()), rec) << "as state.json kept it";
  work_pass(*ctx);
  EXPECT_EQ(queued(), 1u);
  inject_gzip_fault(std::nullopt);
  ctx->next_upload_at = 0;
  write_saved(log, raid, 500);
  for (int i = 0; i < 6; ++i) {
    clock += 40;
    work_pass(*ctx);
  }
  EXPECT_EQ(queued(), 0u);
  EXPECT_TRUE(ctx->state.logs.at(log.string()).uploaded);
  std::multiset<std::string> pulls;
  std::map<std::string, int> by_digest;
  for (const auto& r : service.requests_to("/api/upload")) {
    ++by_digest[r.header("Idempotency-Key").value_or("")];
    const Json env = r.json();
    for (const Json& p : env["payload"]["pulls"]) pulls.insert(p["pull_key"].get<std::string>());
  }
  for (const auto& [digest, n] : by_digest) EXPECT_EQ(n, 1) << digest;
  EXPECT_EQ(pulls.size(), pulls_and_trash(raid).first);
  EXPECT_EQ(std::set<std::string>(pulls.begin(), pulls.end()).size(), pulls.size()) << "no pull in two documents";
}

// A log's documents are queued in order and no further than the first that waits: a later one
// that would fit is not queued before it.
TEST_F(WorkPass, ALogsDocumentsStopAtTheFirstThatWaits) {
  const std::string raid = testing::generate_raid_log(1'500'000, 7, 2000);
  const auto ends = testing::pull_ends(raid);
  ASSERT_GE(ends.size(), 9u);
  const auto log = client_folder() / "Logs" / "WoWCombatLog-103026_193000.txt";
  write_saved(log, std::string_view(raid).substr(0, ends[8]), 5);
  store_upload_key();
  start();
  ctx->next_upload_at = clock + 100000;
  work_pass(*ctx);
  // Nine pulls: four with the trash, four, one.
  std::vector<std::uint64_t> sizes;
  for (const OutboxEntry& e : outbox_list(ctx->outbox)) sizes.push_back(e.size);
  ASSERT_EQ(sizes.size(), 3u);
  ASSERT_GT(sizes[1], sizes[2] + 1000);

  // The same again with room for the first and the last but not the second.
  std::filesystem::remove_all(dir.path() / "outbox");
  std::filesystem::remove(dir.path() / "state.json");
  start();
  ctx->next_upload_at = clock + 100000;
  const auto filler = ctx->outbox / fmt::format("{:020}_character_{}.json.gz", 1, std::string(32, 'f'));
  TempDir::write(filler, "");
  std::filesystem::resize_file(filler, kQueueLimit - sizes[0] - (sizes[1] + sizes[2]) / 2);
  work_pass(*ctx);
  EXPECT_EQ(queued(), 2u) << "the first, not the last";
  EXPECT_TRUE(ctx->state.logs.at(log.string()).replay);
  std::filesystem::remove(filler);
  clock += 40;
  work_pass(*ctx);
  EXPECT_EQ(queued(), 3u);
  EXPECT_FALSE(ctx->state.logs.at(log.string()).replay);
}

// A log that waits for the queue waits no longer once it cannot be read to its mark again: it was
// cut shorter, its folder is no longer walked, or combat logs are no longer uploaded.
TEST_F(WorkPass, ALogThatCanNoLongerBeReadAgainWaitsNoLonger) {
  const std::string raid = testing::generate_raid_log(1'500'000, 7, 2000);
  const auto ends = testing::pull_ends(raid);
  const auto log = client_folder() / "Logs" / "WoWCombatLog-103026_193000.txt";
  const std::pair<const char*, std::function<void(Settings&)>> cases[] = {
      {"cut below its mark", [&](Settings&) { TempDir::write(log, ""); }},
      {"its installation ignored", [&](Settings&) { ctx->installs[0].ignored = true; }},
      {"combat logs not uploaded", [](Settings& s) { s.upload_combat_logs = false; }},
  };
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(dir.path() / "outbox");
    std::filesystem::remove(dir.path() / "state.json");
    write_saved(log, std::string_view(raid).substr(0, ends[5]), 5);
    store_upload_key();
    start();
    ctx->next_upload_at = clock + 100000;
    const auto filler = ctx->outbox / fmt::format("{:020}_character_{}.json.gz", 1, std::string(32, 'f'));
    TempDir::write(filler, "");
    std::filesystem::resize_file(filler, kQueueLimit);
    work_pass(*ctx);
    ASSERT_EQ(app->status_snapshot().detail, "combat-log summaries waiting to be queued");

    Settings s = settings();
    change(s);
    app->update_settings([&](Settings& now) { now = s; });
    clock += kLongestSourceRetrySecs;
    work_pass(*ctx);
    EXPECT_TRUE(ctx->waiting.empty());
    EXPECT_EQ(app->status_snapshot().phase, "Waiting") << "the queue still holds the filler";
    EXPECT_EQ(app->status_snapshot().detail, "1 upload(s) waiting for the site");
  }
}

INSTANTIATE_TEST_SUITE_P(WorkPass, DocumentsThatWait, ::testing::ValuesIn(kPassingFaults),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(InstalledAddonVersion, TocCandidatesAndVersionLines) {
  // Contents that stand for a named pipe and for a link to /dev/zero.
  const std::string kPipe = "<named pipe>", kZero = "<link to /dev/zero>";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // relative to the addon folder
    std::optional<std::string> version;
  } cases[] = {
      {"own toc", {{"VI-Divav.toc", "## Title: x\n## Version: 0.5.0\n"}}, "0.5.0"},
      {"blanks around", {{"VI-Divav.toc", "\t  ## Version:   2.1.1 \r\n"}}, "2.1.1"},
      {"lower case word", {{"VI-Divav.toc", "## version: 2.1.1\n"}}, "unknown"},
      {"empty version", {{"VI-Divav.toc", "## Version:\n"}}, ""},
      {"other toc", {{"Other.toc", "## Version: 3\n"}}, "3"},
      {"own toc first", {{"A.toc", "## Version: 1\n"}, {"VI-Divav.toc", "## Version: 2\n"}}, "2"},
      {"not utf-8 passed over", {{"VI-Divav.toc", "## Version: \xff\n"}, {"B.toc", "## Version: 4\n"}}, "4"},
      {"named pipe passed over", {{"VI-Divav.toc", kPipe}, {"B.toc", "## Version: 4\n"}}, "4"},
      {"link to a device passed over", {{"VI-Divav.toc", kZero}, {"B.toc", "## Version: 4\n"}}, "4"},
      {"only a named pipe", {{"VI-Divav.toc", kPipe}}, std::nullopt},
      {"no toc", {{"readme.txt", "## Version: 1\n"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const auto folder = addons_folder(d.path()) / "VI-Divav";
    std::filesystem::create_directories(folder);
    for (const auto& [name, text] : c.files) {
      if (text == kPipe)
        ASSERT_EQ(::mkfifo((folder / name).c_str(), 0644), 0);
      else if (text == kZero)
        std::filesystem::create_symlink("/dev/zero", folder / name);
      else
        TempDir::write(folder / name, text);
    }
    EXPECT_EQ(read_installed_addon_version(d.path(), "VI-Divav"), c.version);
  }
}

}  // namespace
}  // namespace kv
