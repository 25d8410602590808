// The combat-log archive step: which logs it compresses or deletes, the archive files it writes
// (checked with the zstd tool and our own reader), its failures, old archives, and its gate in
// the work pass.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <random>
#include <ostream>
#include <sstream>

#include "combatlog/log_files.hpp"
#include "core/fs.hpp"
#include "core/home_gate.hpp"
#include "engine/archive.hpp"
#include "support/child.hpp"
#include "support/engine_fixture.hpp"
#include "support/find_program.hpp"
#include "support/raid_log.hpp"
#include "wow/installations.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::EngineFixture;
using testing::TempDir;

// Runs the archive step over real files in a temporary installation, with a clock that the tests
// move by hand. `begin` builds the context and finds the installation, `write_log` then adds a log
// together with its record, and `run` calls the step directly; the last test goes through
// `work_pass` instead, to check the timer and the running-game gate. Failures are forced through
// three switches outside the fixture: the write fault, the hook called on the written temporary
// archive, and the home gate. Each must be reset after use, or it would leak into a later run.
constexpr int64_t kDay = 86400;
const std::string kLogName = "WoWCombatLog-103026_193000.txt";

// Text that compresses well, then random bytes that do not, so that both the read and the write
// side of the stream cross their buffers many times and end off their edges.
std::string multi_megabyte_log() {
  std::string text = testing::generate_raid_log(std::size_t{3} << 20);
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i < (std::size_t{1} << 20) + 4321; ++i) text.push_back(static_cast<char>(rng()));
  return text;
}

// Decodes with our own reader and checks that the count it returns equals the bytes it handed
// over. On an error the test is marked failed and the pieces received so far are returned.
std::string read_archive(const fs::path& archive) {
  std::string out;
  auto count = zstd_decompress_file(archive, [&](std::string_view piece) { out.append(piece); });
  if (!count) {
    ADD_FAILURE() << count.error();
  } else {
    EXPECT_EQ(*count, out.size());
  }
  return out;
}

class Archive : public ::testing::Test, public EngineFixture {
 protected:
  // A failed ASSERT leaves a test before its own cleanup, and the hooks capture that test's locals
  // by reference. Clearing both here keeps a later test from calling into variables that are gone.
  ~Archive() override {
    inject_write_fault(std::nullopt);
    set_archive_check_hook({});
  }

  fs::path logs() const { return client_folder() / "Logs"; }
  fs::path archive_folder() const { return logs() / std::string(kArchiveFolderName); }
  fs::path archive_of(const std::string& name) const { return archive_folder() / (name + ".zst"); }
  fs::path temp_of(const std::string& name) const { return archive_folder() / (name + ".zst.tmp"); }

  // Builds the context with the one installation found, as the rescan would.
  void begin(Settings s) {
    fs::create_directories(client_folder() / "WTF");
    start(s);
    ctx->installs = discover_wow_clients(s);
    // A failed ASSERT in a helper returns from the helper only; the test that called it goes on.
    ASSERT_EQ(ctx->installs.size(), 1u);
  }
  void begin() { begin(settings()); }

  // A combat log last written `age` seconds ago, with the tailer's record as given.
  fs::path write_log(const std::string& name, std::string_view bytes, int64_t age, bool finished = true,
                     bool uploaded = true) {
    const fs::path path = logs() / name;
    TempDir::write(path, bytes);
    // Must follow the write, which sets the time to now. The record below gets the same size and
    // time as the file.
    set_mtime(path, clock - age);
    // Without a context there is nowhere to put a record, so call this after `begin` or `start`
    // when the log should be eligible.
    if (ctx) {
      LogFileState& rec = ctx->state.logs[path.string()];
      rec.size = bytes.size();
      rec.mtime = clock - age;
      rec.finished = finished;
      rec.uploaded = uploaded;
    }
    return path;
  }
  void write_old_archive(const std::string& name, int64_t age) {
    TempDir::write(archive_folder() / name, "x");
    set_mtime(archive_folder() / name, clock - age);
  }

  // Skips the interval and running-game checks of the work pass, so each call is one archive step
  // at the current `clock`.
  void run() { archive_combat_logs(*ctx, app->settings_snapshot(), clock); }
  // The app.log lines after the first `skip`.
  std::vector<std::string> lines_after(std::size_t skip) const {
    auto lines = log_lines();
    // The clamp keeps the erase within the list when the log holds fewer lines than `skip`.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(skip, lines.size())));
    return lines;
  }
};

TEST_F(Archive, RoundTripOfAMultiMegabyteLog) {
  begin();
  const std::string bytes = multi_megabyte_log();
  const fs::path log = write_log(kLogName, bytes, 2 * 3600);
  const int64_t mtime = file_mtime_unix_secs(log);
  // Cleared so that the check after the run shows that the archive step itself marked the state as
  // changed.
  ctx->state_dirty = false;
  run();

  const fs::path archive = archive_of(kLogName);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(temp_of(kLogName)));
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_EQ(file_mtime_unix_secs(archive), mtime);
  EXPECT_LT(fs::file_size(archive), bytes.size());
  EXPECT_EQ(ctx->last_archive_at, clock);
  EXPECT_TRUE(ctx->state_dirty);
  EXPECT_FALSE(ctx->state.logs.contains(log.string())) << "the vanished log's record goes";
  EXPECT_EQ(log_count(fmt::format("compressed {}", kLogName)), 1u);
  // Flushed to the disk while it still had its temporary name.
  EXPECT_NE(std::find(fake.fsynced.begin(), fake.fsynced.end(), temp_of(kLogName)), fake.fsynced.end());

  // One frame holding the whole log.
  const std::string compressed = TempDir::read(archive);
  // The function measures the first frame only; when that equals the file's size, there is no
  // second frame and nothing trails it.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(compressed.data(), compressed.size()), compressed.size());
  // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of binary text.
  EXPECT_TRUE(read_archive(archive) == bytes);

  const auto tool = kv::testing::find_program("zstd");
  // The skip returns here, after all checks that do not need the tool have already run.
  if (!tool) GTEST_SKIP() << "the zstd tool is not installed; the check with it is skipped";
  const fs::path out = dir.path() / "decompressed.txt";
  testing::Child zstd(*tool, {"-d", "-q", "-f", archive.string(), "-o", out.string()});
  ASSERT_TRUE(zstd.started());
  ASSERT_EQ(zstd.wait_for(std::chrono::seconds(60)), 0) << zstd.err();
  EXPECT_TRUE(TempDir::read(out) == bytes);
}

// A log of zero bytes is still archived: the result must be a readable frame that decodes to
// nothing, not a missing or empty file.
TEST_F(Archive, EmptyLogGivesAnArchiveOfNothing) {
  begin();
  write_log(kLogName, "", 2 * 3600);
  run();
  EXPECT_EQ(read_archive(archive_of(kLogName)), "");
  EXPECT_FALSE(fs::exists(logs() / kLogName));
}

struct Failure {
  const char* what;
  // Runs from the check hook, when the archive is written under its temporary name but the log has
  // not been deleted, so it can spoil either file at the last moment.
  std::function<void(Archive&, const fs::path& log, const fs::path& temp)> during_check;
  std::optional<WriteFault> fault;
};

// Makes a failing case print its name instead of the raw bytes of the struct.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.what; }

class ArchiveFailure : public Archive, public ::testing::WithParamInterface<Failure> {};

// Each case breaks one archive step and expects the log and its record to survive with neither
// archive nor temporary file left. With the fault and the hook cleared, a second step must then
// succeed, which shows that the failure left nothing behind that blocks a retry.
TEST_P(ArchiveFailure, KeepsTheLogLeavesNoArchiveAndTriesAgainNextTime) {
  begin();
  std::string bytes = multi_megabyte_log();
  const fs::path log = write_log(kLogName, bytes, 2 * 3600);
  const Failure& f = GetParam();
  set_archive_check_hook([&](const fs::path& temp) { f.during_check(*this, log, temp); });
  if (f.fault) inject_write_fault(f.fault);
  run();
  inject_write_fault(std::nullopt);
  set_archive_check_hook({});

  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(fs::exists(archive_of(kLogName)));
  EXPECT_FALSE(fs::exists(temp_of(kLogName)));
  EXPECT_TRUE(ctx->state.logs.contains(log.string()));
  EXPECT_EQ(log_count("compressed"), 0u) << "a failure is silent";

  // The next archive step takes the log as it is then.
  const std::string now_bytes = TempDir::read(log);
  clock += kArchiveEverySecs;
  run();
  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(read_archive(archive_of(kLogName)) == now_bytes);
}

// The first three cases spoil a file once the archive is written; the last fails during writing,
// so its hook reports an error if the check is ever reached.
const Failure kFailures[] = {
    {"ArchiveDecodesShort",
     [](Archive&, const fs::path&, const fs::path& temp) {
       // A complete, valid frame that decodes to 5 bytes: the decoder finds no fault in it, so
       // only comparison with the log can reject it. The buffer starts at the worst-case size and
       // shrinks to what was really written.
       std::string frame(ZSTD_compressBound(5), '\0');
       frame.resize(ZSTD_compress(frame.data(), frame.size(), "short", 5, 1));
       TempDir::write(temp, frame);
     },
     std::nullopt},
    {"LogGrewMeanwhile",
     [](Archive& a, const fs::path& log, const fs::path&) {
       const std::string more = TempDir::read(log) + "one more line\n";
       TempDir::write(log, more);
       // Puts the time back to what it was before the append, so the size is what gives the change
       // away.
       Archive::set_mtime(log, a.clock - 2 * 3600);
     },
     std::nullopt},
    {"ArchiveCutOff",
     [](Archive&, const fs::path&, const fs::path& temp) { fs::resize_file(temp, fs::file_size(temp) / 2); },
     std::nullopt},
    // A full disk part-way through the archive, past several of the stream's writes.
    {"DiskFullPartWay", [](Archive&, const fs::path&, const fs::path&) { ADD_FAILURE() << "not checked"; },
     WriteFault{700000, ENOSPC}},
};
// The names become part of the test names, so `what` must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Archive, ArchiveFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.what); });

struct Eligibility {
  const char* what;
  LogArchive policy;
  uint32_t retention_days;
  bool has_record, finished, uploaded;
  int64_t age;
  // Exactly one outcome per case; the presence of the log, the presence of the archive and the log
  // line are all derived from it.
  enum { Kept, Compressed, Deleted } outcome;
};

void PrintTo(const Eligibility& c, std::ostream* os) { *os << c.what; }

class ArchiveEligibility : public Archive, public ::testing::WithParamInterface<Eligibility> {};

TEST_P(ArchiveEligibility, OnlyFinishedUploadedAndOldEnough) {
  const Eligibility& c = GetParam();
  Settings s = settings();
  s.log_archive = c.policy;
  s.log_retention_days = c.retention_days;
  begin(s);
  const fs::path log = write_log(kLogName, "a line\n", c.age, c.finished, c.uploaded);
  // `write_log` has just added a record, so the case without one has to remove it afterwards.
  if (!c.has_record) ctx->state.logs.clear();
  run();

  EXPECT_EQ(fs::exists(log), c.outcome == Eligibility::Kept);
  EXPECT_EQ(fs::exists(archive_of(kLogName)), c.outcome == Eligibility::Compressed);
  EXPECT_EQ(log_count(fmt::format("compressed {}", kLogName)), c.outcome == Eligibility::Compressed ? 1u : 0u);
  EXPECT_EQ(log_count(fmt::format("deleted {}", kLogName)), c.outcome == Eligibility::Deleted ? 1u : 0u);
}

// The rows come in pairs around each limit. The waiting time before compression is inclusive: 3599
// s keeps the log, 3600 s compresses it. The retention time is exclusive: with a retention of 0,
// read as one day, an age of 86400 s keeps the log and 86401 s deletes it.
const Eligibility kEligibility[] = {
    {"FiftyNineMinutes", LogArchive::Compress, 14, true, true, true, 3599, Eligibility::Kept},
    {"SixtyMinutes", LogArchive::Compress, 14, true, true, true, 3600, Eligibility::Compressed},
    {"NotUploaded", LogArchive::Compress, 14, true, true, false, 30 * kDay, Eligibility::Kept},
    {"NotFinished", LogArchive::Compress, 14, true, false, false, 30 * kDay, Eligibility::Kept},
    {"NoRecord", LogArchive::Compress, 14, false, false, false, 30 * kDay, Eligibility::Kept},
    {"DeleteAtTenDays", LogArchive::Delete, 14, true, true, true, 10 * kDay, Eligibility::Kept},
    {"DeleteAtFifteenDays", LogArchive::Delete, 14, true, true, true, 15 * kDay, Eligibility::Deleted},
    {"DeleteNotUploaded", LogArchive::Delete, 14, true, true, false, 30 * kDay, Eligibility::Kept},
    {"RetentionZeroIsOneDay", LogArchive::Delete, 0, true, true, true, kDay, Eligibility::Kept},
    {"RetentionZeroPastOneDay", LogArchive::Delete, 0, true, true, true, kDay + 1, Eligibility::Deleted},
    // Days times seconds would wrap in 32 bits to less than an hour.
    {"LongestRetention", LogArchive::Delete, UINT32_MAX, true, true, true, 400 * kDay, Eligibility::Kept},
    {"Keep", LogArchive::Keep, 14, true, true, true, 30 * kDay, Eligibility::Kept},
};
INSTANTIATE_TEST_SUITE_P(Archive, ArchiveEligibility, ::testing::ValuesIn(kEligibility),
                         [](const auto& info) { return std::string(info.param.what); });

// A home that looks this copy's for a number of looks, then another copy's.
class LooksOpenFor : public HomeGate {
 public:
  // Installs itself as the gate on construction and clears the gate on destruction, so its scope
  // decides how long it applies. Only one may live at a time: the end of one would remove the gate
  // of another.
  explicit LooksOpenFor(int looks) : looks_(looks) { set_home_gate(this); }
  ~LooksOpenFor() override { set_home_gate(nullptr); }
  bool looks_open() override {
    // Refused looks are counted too, so `seen` goes past `looks_` and shows how often the code
    // asked after the home was lost.
    ++seen;
    return seen <= looks_;
  }
  std::string closed_text() override { return "another Korvane now runs this home"; }
  int seen = 0;

 private:
  int looks_;
};

// A home lost while a big log is compressed: the archive stops where it is, between two pieces
// or before its name goes in, and the log stays for the copy that runs the home now.
TEST_F(Archive, HomeLostMidwayLeavesTheLogAndNoArchive) {
  begin();
  const std::string bytes = multi_megabyte_log();
  const fs::path log = write_log(kLogName, bytes, 2 * 3600);
  // The looks up to the check of the written archive: the pass's, then one before each piece.
  int looks_to_check = 0;
  {
    LooksOpenFor counting(std::numeric_limits<int>::max());
    set_archive_check_hook([&](const fs::path&) { looks_to_check = counting.seen; });
    run();
    // The hook refers to `counting`, which ends with this block, so it must be cleared here.
    set_archive_check_hook({});
  }
  // More than 3 looks means that losing the home after the third falls inside the compression, and
  // that the two cases below differ.
  ASSERT_GT(looks_to_check, 3);
  ASSERT_TRUE(fs::exists(archive_of(kLogName)));
  fs::remove(archive_of(kLogName));
  // The measuring run removed the log and its record; both are put back for the runs that lose the
  // home.
  write_log(kLogName, bytes, 2 * 3600);

  // Lost after the pass and two pieces; lost at the look before the name goes in.
  for (const int open_looks : {3, looks_to_check}) {
    SCOPED_TRACE(open_looks);
    {
      const LooksOpenFor lost(open_looks);
      run();
      // For 3 open looks: the fourth is refused and stops the archive, the fifth refuses the pass
      // over old archives, so 3 + 2 = 5.
      EXPECT_EQ(lost.seen, open_looks + 2) << "the look that finds it lost, then the old archives' pass refused";
    }
    EXPECT_TRUE(TempDir::read(log) == bytes);
    EXPECT_FALSE(fs::exists(archive_of(kLogName)));
    EXPECT_FALSE(fs::exists(temp_of(kLogName)));
    EXPECT_EQ(log_count("compressed"), 1u) << "only the first, whole run's line";
  }
}

TEST(ArchiveRetention, DaysInSixtyFourBits) {
  EXPECT_EQ(log_retention_secs(0), kDay);
  EXPECT_EQ(log_retention_secs(14), 14 * kDay);
  // The product is about 3.7e14 seconds, far beyond 32 bits, where it would wrap to -86400 as a
  // signed value.
  EXPECT_EQ(log_retention_secs(UINT32_MAX), int64_t{UINT32_MAX} * kDay);
}

// Retention is the 14 days that the ages around it assume: 15 days goes, 13 stays. Only files
// ending in exactly ".zst" count as archives, so the temporary file and the uppercase ending stay
// although they are 30 days old.
TEST_F(Archive, OldArchivesGoRecordsOfVanishedFilesGoLinesInOrder) {
  begin();
  write_old_archive("WoWCombatLog-old.txt.zst", 15 * kDay);
  write_old_archive("WoWCombatLog-recent.txt.zst", 13 * kDay);
  write_old_archive("WoWCombatLog-stale.txt.zst.tmp", 30 * kDay);
  write_old_archive("WoWCombatLog-upper.txt.ZST", 30 * kDay);
  fs::create_directories(archive_folder() / "folder.zst");
  // A log past the retention time: compressed, and its archive, dated like the log, is as old.
  write_log("WoWCombatLog-ancient.txt", "a line\n", 20 * kDay);
  // Finished but not uploaded, so it stays despite its age, and its record must stay with it.
  const fs::path waiting = write_log(kLogName, "a line\n", 20 * kDay, true, false);
  // Indexing creates the record. Its file does not exist and its path lies outside the
  // installation, yet the clean-up must still drop it.
  ctx->state.logs[(dir.path() / "elsewhere" / "WoWCombatLog-gone.txt").string()].finished = true;
  const std::size_t before = log_lines().size();
  run();

  EXPECT_FALSE(fs::exists(archive_folder() / "WoWCombatLog-old.txt.zst"));
  EXPECT_TRUE(fs::exists(archive_folder() / "WoWCombatLog-recent.txt.zst"));
  EXPECT_TRUE(fs::exists(archive_folder() / "WoWCombatLog-stale.txt.zst.tmp"));
  EXPECT_TRUE(fs::exists(archive_folder() / "WoWCombatLog-upper.txt.ZST"));
  EXPECT_TRUE(fs::exists(archive_folder() / "folder.zst"));
  EXPECT_TRUE(fs::exists(waiting));
  std::vector<std::string> records;
  for (const auto& [path, rec] : ctx->state.logs) records.push_back(path);
  EXPECT_EQ(records, std::vector<std::string>{waiting.string()}) << "records of files that are gone are removed";

  // Compression runs before the pass over old archives, which is why the new archive of the
  // ancient log is deleted in the same step. The two deletions are expected in name order.
  const auto lines = lines_after(before);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("INFO  compressed WoWCombatLog-ancient.txt")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("INFO  deleted old archive WoWCombatLog-ancient.txt.zst")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("INFO  deleted old archive WoWCombatLog-old.txt.zst")) << lines[2];
}

TEST_F(Archive, RetentionZeroRemovesArchivesPastOneDay) {
  Settings s = settings();
  s.log_retention_days = 0;
  begin(s);
  write_old_archive("WoWCombatLog-a.txt.zst", kDay + 1);
  write_old_archive("WoWCombatLog-b.txt.zst", kDay);
  run();
  EXPECT_FALSE(fs::exists(archive_folder() / "WoWCombatLog-a.txt.zst"));
  EXPECT_TRUE(fs::exists(archive_folder() / "WoWCombatLog-b.txt.zst"));
}

// This policy also switches off the removal of old archives and of records whose files are gone.
// The timer still moves, so the step counts as done for this interval.
TEST_F(Archive, KeepDoesNothingAtAll) {
  Settings s = settings();
  s.log_archive = LogArchive::Keep;
  begin(s);
  write_old_archive("WoWCombatLog-old.txt.zst", 30 * kDay);
  const fs::path log = write_log(kLogName, "a line\n", 30 * kDay);
  const std::string gone = (dir.path() / "WoWCombatLog-gone.txt").string();
  ctx->state.logs[gone].finished = true;
  const auto before = log_lines().size();
  run();
  EXPECT_TRUE(fs::exists(log));
  EXPECT_TRUE(fs::exists(archive_folder() / "WoWCombatLog-old.txt.zst"));
  EXPECT_TRUE(ctx->state.logs.contains(gone));
  EXPECT_EQ(log_lines().size(), before);
  EXPECT_EQ(ctx->last_archive_at, clock);
}

TEST_F(Archive, IgnoredInstallationIsLeftAlone) {
  begin();
  const fs::path log = write_log(kLogName, "a line\n", 30 * kDay);
  ctx->installs[0].ignored = true;
  run();
  EXPECT_TRUE(fs::exists(log));
  // Not even the archive folder is created for an ignored installation.
  EXPECT_FALSE(fs::exists(archive_folder()));
}

TEST_F(Archive, SkippedWhileAGameRunsThenRunsOnceItEnds) {
  Settings s = settings();
  s.upload_combat_logs = false;  // the records below stand for the tailer's
  fs::create_directories(client_folder() / "WTF");
  start(s);
  const fs::path log = write_log(kLogName, "a line\n", 2 * 3600);
  // The game runs from a folder outside the installation under test, and still holds the archive
  // step back.
  fake.processes = {{100, dir.path() / "Elsewhere" / "World of Warcraft.app" / "Contents" / "MacOS" / "World of Warcraft"}};
  work_pass(*ctx);
  // Two full intervals pass, so the timer alone would allow the step and only the running game can
  // be what stops it.
  clock += 2 * kArchiveEverySecs;
  work_pass(*ctx);
  EXPECT_TRUE(fs::exists(log));
  EXPECT_EQ(ctx->last_archive_at, 0) << "the timer does not move while the game runs";

  fake.processes.clear();
  // Ten seconds are enough: a skipped step stays due and runs on the first pass after the game
  // ends, not one interval later.
  clock += 10;
  work_pass(*ctx);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(fs::exists(archive_of(kLogName)));
  EXPECT_EQ(ctx->last_archive_at, clock);

  // Then at most once per interval.
  const fs::path next = write_log("WoWCombatLog-next.txt", "a line\n", 2 * 3600);
  // One second short of the interval nothing happens; at exactly the interval the step runs. The
  // log is already two hours old, so its age is not what delays it.
  clock += kArchiveEverySecs - 1;
  work_pass(*ctx);
  EXPECT_TRUE(fs::exists(next));
  clock += 1;
  work_pass(*ctx);
  EXPECT_FALSE(fs::exists(next));
}

}  // namespace
}  // namespace kv
