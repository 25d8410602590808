// The upload drain against the test service: headers, limits, outcomes and the back-off.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "core/constants.hpp"
#include "core/fs.hpp"
#include "core/time.hpp"
#include "outbox/gzip.hpp"
#include "settings/log.hpp"
#include "support/engine_fixture.hpp"

namespace kv {
namespace {

using testing::EngineFixture;
using testing::Reply;

// Calls drain_upload_queue directly, without the pass around it, so that the queue, the clock and
// the service's replies alone decide what happens. A key is stored first, and the service accepts
// uploads unless a test scripts another reply.
class Drain : public ::testing::Test, public EngineFixture {
 protected:
  void SetUp() override {
    store_upload_key();
    start();
  }
  // Queues a small document of that kind and subject; gives its digest.
  std::string enqueue(const std::string& kind, const std::string& subject) {
    // The serial number as 32 hex digits, e.g. 26 gives 30 zeros and "1a". Digests are thus unique
    // and, being of one width, compare as text in the order they were queued.
    const std::string digest = fmt::format("{:032x}", ++serial_);
    const Json payload{{"n", serial_}};
    auto queued = outbox_enqueue(ctx->outbox, ctx->state.sent, kind, subject, digest,
                                 build_upload_envelope(kind, subject, digest, {}, std::nullopt, payload));
    // Two things are checked: that queueing did not fail, and that a file was really added.
    EXPECT_TRUE(queued && *queued);
    return digest;
  }
  // Goes up with each document, so queueing the same subject twice still gives two different
  // digests.
  int serial_ = 0;
};

TEST_F(Drain, SendsOldestFirstWithEveryHeaderAndMovesAccepted) {
  const std::string a = enqueue("character", "Ann-Realm");
  const std::string b = enqueue("guildbank", "Guild-Realm");
  drain_upload_queue(*ctx, clock);

  const auto sent = service.requests_to("/api/upload");
  ASSERT_EQ(sent.size(), 2u);
  // The digest serves as the idempotency key, which lets a test recognise a document in the
  // service's list of requests.
  EXPECT_EQ(sent[0].header("Idempotency-Key"), a);
  EXPECT_EQ(sent[0].header("X-KV-Kind"), "character");
  EXPECT_EQ(sent[1].header("Idempotency-Key"), b);
  EXPECT_EQ(sent[1].header("X-KV-Kind"), "guildbank");
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("Authorization"), fmt::format("Bearer {}", testing::kTestUploadKey));
    EXPECT_EQ(r.header("Content-Encoding"), "gzip");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(r.gzip);
  }
  EXPECT_EQ(sent[0].json()["subject"], "Ann-Realm");
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(files_in("sent"), 2u);
  // The last accepted digest is kept under "kind:subject", and outbox_enqueue is handed this same
  // map.
  EXPECT_EQ(ctx->state.sent.at("character:Ann-Realm"), a);
  const Status s = app->status_snapshot();
  EXPECT_EQ(s.sent_this_run, 2u);
  EXPECT_EQ(s.last_upload_at, format_local(clock, "%H:%M"));
}

// 30 files against a limit of 25 per drain: the first call sends serials 1 to 25, the second the
// remaining 5. The clock does not move in between, so reaching the limit is no reason to wait.
TEST_F(Drain, TwentyFivePerPass) {
  for (int i = 0; i < 30; ++i) enqueue("character", fmt::format("C{:02}-R", i));
  drain_upload_queue(*ctx, clock);
  EXPECT_EQ(service.count("POST", "/api/upload"), 25u);
  EXPECT_EQ(queued(), 5u);
  // The five left are the newest.
  for (const auto& e : outbox_list(ctx->outbox)) EXPECT_GE(e.digest, fmt::format("{:032x}", 26));
  drain_upload_queue(*ctx, clock);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(Drain, RepliesThatCountAsAcceptedOrRefused) {
  // Each reply settles the file for good, in sent or in rejected. uploaded is what it adds to
  // sent_this_run: a duplicate goes to sent but adds 0, because the site already had the document.
  struct Case {
    const char* what;
    Reply reply;
    bool to_sent;
    uint32_t uploaded;
  } cases[] = {
      {"409 duplicate", Reply::error(409, "duplicate", "seen"), true, 0},
      {"202 without body", Reply::empty(202), true, 1},
      {"200 duplicate flag", Reply::json(200, Json{{"duplicate", true}}), true, 0},
      {"other 409", Reply::error(409, "conflict", "nope"), false, 0},
      {"400", Reply::error(400, "bad_doc", ""), false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.script_once("POST", "/api/upload", c.reply);
    // Counts and folders carry on from row to row, so the checks compare differences and not
    // totals.
    const uint32_t before = app->status_snapshot().sent_this_run;
    const std::size_t sent_before = files_in("sent"), rejected_before = files_in("rejected");
    enqueue("character", "X-R");
    drain_upload_queue(*ctx, clock);
    EXPECT_EQ(files_in("sent"), sent_before + (c.to_sent ? 1 : 0));
    EXPECT_EQ(files_in("rejected"), rejected_before + (c.to_sent ? 0 : 1));
    EXPECT_EQ(app->status_snapshot().sent_this_run - before, c.uploaded);
    // A refusal is an answer about the document, not a failure to reach the site, so it must not
    // lengthen the back-off.
    EXPECT_EQ(ctx->backoff_s, kFirstBackoffSecs);
  }
  const Status s = app->status_snapshot();
  ASSERT_EQ(s.rejected.size(), 2u);
  EXPECT_EQ(s.rejected[0], "character X-R: nope");
  EXPECT_EQ(s.rejected[1], "character X-R: bad_doc");  // the code when the message is empty
}

TEST_F(Drain, RefusalsKeepTheNewestTenLinesAndGuildBankDenial) {
  // Unlike script_once, this reply holds for every upload of the test.
  service.script("POST", "/api/upload", Reply::error(403, "not_officer", "officers only"));
  enqueue("character", "Ann-R");
  drain_upload_queue(*ctx, clock);
  EXPECT_EQ(ctx->state.guildbank_denied_until, 0) << "a character refusal leaves the guild bank alone";
  // With Ann's refusal before them these make 12. Ten lines are kept, so Ann-R and G00-R fall out
  // and the list starts at G01-R.
  for (int i = 0; i < 11; ++i) enqueue("guildbank", fmt::format("G{:02}-R", i));
  drain_upload_queue(*ctx, clock);
  // The denial is noted for later, but the guild bank files already queued still run through: all
  // 11 end in rejected.
  EXPECT_EQ(ctx->state.guildbank_denied_until, clock + kGuildBankDeniedSecs);
  const Status s = app->status_snapshot();
  ASSERT_EQ(s.rejected.size(), 10u);
  EXPECT_EQ(s.rejected.front(), "guildbank G01-R: officers only");
  EXPECT_EQ(s.rejected.back(), "guildbank G10-R: officers only");
  EXPECT_EQ(files_in("rejected"), 12u);
}

TEST_F(Drain, OversizedFileIsRefusedUnreadWithoutARequest) {
  // Sparse files: the second could not be read into memory at all.
  const uint64_t sizes[] = {kUploadFileLimit + 1, uint64_t(1) << 41};
  for (const uint64_t size : sizes) {
    SCOPED_TRACE(size);
    // Follows the queue's own naming, a 20-digit number, the kind and the digest, so that the
    // drain takes the file for one of its own.
    const std::string name = fmt::format("{:020}_character_{:032x}.json.gz", size, 99);
    testing::TempDir::write(ctx->outbox / name, "");
    // Sets the length without writing any data, so the huge file takes up almost no disk space.
    std::filesystem::resize_file(ctx->outbox / name, size);
    testing::TempDir::write(ctx->outbox / (name + ".subject"), "Big-R");
    drain_upload_queue(*ctx, clock);
    EXPECT_EQ(service.count("POST", "/api/upload"), 0u);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(app->status_snapshot().rejected.back(), fmt::format("character Big-R: {} bytes compressed", size));
  }
  EXPECT_EQ(files_in("rejected"), 2u);
}

// The kind is in the file's name but the subject is only in the .subject file beside it. Without
// that, the document can still go, yet there is no "kind:subject" to record it under.
TEST_F(Drain, MissingSubjectStillSendsButRecordsNothing) {
  enqueue("character", "Ann-R");
  for (const auto& e : outbox_list(ctx->outbox)) std::filesystem::remove(ctx->outbox / (e.file_name + ".subject"));
  drain_upload_queue(*ctx, clock);
  EXPECT_EQ(files_in("sent"), 1u);
  EXPECT_TRUE(ctx->state.sent.empty());
}

TEST_F(Drain, BusyWaitsTheRetryTimeWithinBounds) {
  // The site's retry time is held between 10 and 3600 seconds: 5 becomes 10, 120 stays, 7200
  // becomes 3600.
  struct Case {
    uint64_t retry;
    int64_t wait;
  } cases[] = {{5, 10}, {120, 120}, {7200, 3600}};
  enqueue("character", "Ann-R");
  for (const auto& c : cases) {
    service.script_once("POST", "/api/upload", Reply::error(503, "busy", "later", c.retry));
    // Called again at the same clock although next_upload_at lies ahead: the drain itself does not
    // check that time, so each row gets its request.
    drain_upload_queue(*ctx, clock);
    EXPECT_EQ(ctx->next_upload_at, clock + c.wait) << c.retry;
    // A busy reply uses the wait the site gave and leaves the doubling back-off at its first step.
    EXPECT_EQ(ctx->backoff_s, kFirstBackoffSecs);
    EXPECT_EQ(queued(), 1u);
  }
  EXPECT_GE(log_count("site busy, retrying in 7200s later"), 1u);
}

TEST_F(Drain, ARedirectKeepsTheFileQueuedAndIsNotFollowed) {
  const std::string a = enqueue("character", "Ann-R");
  enqueue("character", "Bob-R");
  // The target would accept the upload, so following the redirect would show as a request there
  // and a file in sent.
  service.script("POST", "/moved/api/upload", Reply::json(200, Json::object()));
  service.script_once("POST", "/api/upload", Reply::redirect(service.base() + "/moved/api/upload", 301));
  drain_upload_queue(*ctx, clock);
  EXPECT_EQ(service.count("POST", "/api/upload"), 1u) << "the drain stops at the redirect";
  EXPECT_EQ(service.requests_to("/moved/api/upload").size(), 0u) << "never followed";
  EXPECT_EQ(queued(), 2u);
  EXPECT_EQ(files_in("rejected"), 0u);
  EXPECT_TRUE(app->status_snapshot().rejected.empty());
  // A fixed wait of 300 seconds, without raising the back-off.
  EXPECT_EQ(ctx->next_upload_at, clock + 300);
  EXPECT_EQ(ctx->backoff_s, kFirstBackoffSecs);
  EXPECT_EQ(log_count("site busy, retrying in 300s (redirect 301, not followed) "), 1u);

  clock = ctx->next_upload_at;
  drain_upload_queue(*ctx, clock);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(files_in("sent"), 2u);
  const auto sent = service.requests_to("/api/upload");
  // Three requests for two files: Ann's redirected one, Ann's again, then Bob's.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].header("Idempotency-Key"), a) << "the redirected file goes first";
}

TEST_F(Drain, AnAcceptedFileThatCannotLeaveTheQueueStopsTheDrain) {
  const std::string a = enqueue("character", "Ann-R");
  enqueue("character", "Bob-R");
  enqueue("character", "Cat-R");
  // Renames into the sent folder fail as on a read-only disk, so the site has the document but the
  // file cannot be moved out of the queue.
  fake.rename_errors[ctx->outbox / "sent"] = EROFS;
  const std::string shown = fmt::format("upload character Ann-R was accepted but cannot leave the queue: {}",
                                        errno_text(EROFS));
  // The wait doubles as for a network failure. Without it, every pass would send the same accepted
  // file again.
  const int64_t waits[] = {30, 60};
  for (const int64_t wait : waits) {
    SCOPED_TRACE(wait);
    const std::size_t before = service.count("POST", "/api/upload");
    drain_upload_queue(*ctx, clock);
    EXPECT_EQ(service.count("POST", "/api/upload"), before + 1) << "one request per drain, not the queue again";
    EXPECT_EQ(service.requests_to("/api/upload").back().header("Idempotency-Key"), a);
    EXPECT_EQ(queued(), 3u) << "nothing is deleted";
    EXPECT_TRUE(std::filesystem::exists(ctx->outbox / (outbox_list(ctx->outbox)[0].file_name + ".subject")));
    EXPECT_EQ(app->status_snapshot().last_error, shown);
    EXPECT_EQ(ctx->next_upload_at, clock + wait);
    clock = ctx->next_upload_at;
  }
  EXPECT_EQ(log_count(shown), 2u);
  // The acceptance is recorded even though the file is still queued.
  EXPECT_EQ(ctx->state.sent.at("character:Ann-R"), a);

  fake.rename_errors.clear();
  drain_upload_queue(*ctx, clock);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(files_in("sent"), 3u);
  EXPECT_EQ(ctx->backoff_s, kFirstBackoffSecs);
  const Status s = app->status_snapshot();
  EXPECT_FALSE(s.last_error);
  // Ann's file was accepted three times in all, twice with the move failing, and still adds only
  // one to the count.
  EXPECT_EQ(s.sent_this_run, 3u) << "the first file counted once, when it was first accepted";
}

// The same for refused files: a full window of them that cannot be moved aside is sent once per
// drain, not at every pass, and holds up nothing once moves work.
TEST_F(Drain, RefusedFilesThatCannotLeaveTheQueueStopTheDrain) {
  std::vector<std::string> refused;
  // 26 refused files are one more than a drain handles, and the guild bank document stands behind
  // them, so it can go only once refused files leave the queue.
  for (int i = 0; i < 26; ++i) refused.push_back(enqueue("character", fmt::format("C{:02}-R", i)));
  const std::string bank = enqueue("guildbank", "Guild-R");
  // The reply depends on the kind: character documents are refused for good, the guild bank one is
  // accepted.
  service.on("POST", "/api/upload", [](const testing::RecordedRequest& r) {
    return r.header("X-KV-Kind") == "character" ? Reply::error(422, "invalid", "bad document")
                                                : Reply::json(200, Json::object());
  });
  fake.rename_errors[ctx->outbox / "rejected"] = EROFS;
  const std::string shown =
      fmt::format("upload character C00-R was refused but cannot leave the queue: {}", errno_text(EROFS));
  for (const int64_t wait : {30, 60, 120}) {
    SCOPED_TRACE(wait);
    const std::size_t before = service.count("POST", "/api/upload");
    drain_upload_queue(*ctx, clock);
    EXPECT_EQ(service.count("POST", "/api/upload"), before + 1) << "one request per drain";
    EXPECT_EQ(service.requests_to("/api/upload").back().header("Idempotency-Key"), refused[0]);
    EXPECT_EQ(queued(), 27u) << "nothing is deleted";
    EXPECT_EQ(app->status_snapshot().last_error, shown);
    EXPECT_TRUE(app->status_snapshot().rejected.empty()) << "listed once it has left the queue";
    EXPECT_EQ(ctx->next_upload_at, clock + wait);
    clock = ctx->next_upload_at;
  }

  // The folder itself gone meanwhile: made again, not a wait without end.
  fake.rename_errors.clear();
  std::filesystem::remove_all(ctx->outbox / "rejected");
  // 27 files at 25 per drain need two rounds; the third is to spare. The bound makes a stuck queue
  // fail the test instead of hanging it.
  for (int i = 0; i < 3 && queued() > 0; ++i) drain_upload_queue(*ctx, clock);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(files_in("rejected"), 26u);
  EXPECT_EQ(files_in("sent"), 1u);
  EXPECT_EQ(ctx->backoff_s, kFirstBackoffSecs);
  std::map<std::string, int> requests;
  for (const auto& r : service.requests_to("/api/upload")) ++requests[r.header("Idempotency-Key").value_or("")];
  // Three drains in which the move failed and the one that worked. The files behind it were not
  // sent at all until then.
  EXPECT_EQ(requests[refused[0]], 4) << "once per drain";
  for (std::size_t i = 1; i < refused.size(); ++i) EXPECT_EQ(requests[refused[i]], 1) << i;
  EXPECT_EQ(requests[bank], 1);
  // Refused four times but logged once, when the file had left the queue.
  EXPECT_EQ(log_count("upload character C00-R refused: 422"), 1u);
  const auto lines = app->status_snapshot().rejected;
  // A set drops repeats, so equal sizes mean that no refusal is listed twice.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
}

TEST_F(Drain, NetworkFailuresDoubleTheBackOffToHalfAnHour) {
  enqueue("character", "Ann-R");
  // With the service down, each drain fails to connect, and the file stays queued.
  service.stop();
  // Doubling from 30 would give 1920 after 960, so the limit of 1800 takes over and stays.
  const int64_t expected[] = {30, 60, 120, 240, 480, 960, 1800, 1800};
  for (int64_t wait : expected) {
    drain_upload_queue(*ctx, clock);
    EXPECT_EQ(ctx->next_upload_at - clock, wait);
    clock = ctx->next_upload_at;
  }
  EXPECT_EQ(queued(), 1u);
  ASSERT_TRUE(app->status_snapshot().last_error);
  EXPECT_NE(app->status_snapshot().last_error->find("can't reach"), std::string::npos);
}

TEST_F(Drain, RefusedKeyWaitsAnHourAndShowsTheText) {
  enqueue("character", "Ann-R");
  enqueue("character", "Bob-R");
  // Only the first upload is refused, and Bob's would be accepted. A single request therefore
  // shows that the drain stopped by itself.
  service.script_once("POST", "/api/upload", Reply::error(401, "revoked", "key revoked"));
  drain_upload_queue(*ctx, clock);
  EXPECT_EQ(service.count("POST", "/api/upload"), 1u) << "the drain stops at the refused key";
  EXPECT_EQ(ctx->next_upload_at, clock + kKeyRefusedWaitSecs);
  EXPECT_EQ(app->status_snapshot().last_error, key_refused_text("key revoked"));
  // Ann's file stays queued as well: the key was refused, not the document, so nothing goes to
  // rejected.
  EXPECT_EQ(queued(), 2u);
}

TEST_F(Drain, FinishedLogsCountAsUploadedOnlyWhenTheQueueEmptied) {
  ctx->state.logs["a.txt"].finished = true;
  ctx->state.logs["b.txt"].finished = false;
  enqueue("character", "Ann-R");
  // The connection breaks once, which leaves the file in the queue, so even the finished log may
  // not be marked yet.
  service.script_once("POST", "/api/upload", Reply::dropped());
  drain_upload_queue(*ctx, clock);
  EXPECT_FALSE(ctx->state.logs["a.txt"].uploaded);
  // Now the queue empties. Only the finished log is marked, since the other can still bring more
  // to send, and the success puts the back-off at its first step again.
  drain_upload_queue(*ctx, clock);
  EXPECT_TRUE(ctx->state.logs["a.txt"].uploaded);
  EXPECT_FALSE(ctx->state.logs["b.txt"].uploaded);
  EXPECT_EQ(ctx->backoff_s, kFirstBackoffSecs);
}

}  // namespace
}  // namespace kv
