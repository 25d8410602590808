// The upload envelope and the on-disk queue.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <set>

#include <fmt/core.h>

#include "core/constants.hpp"
#include "core/fs.hpp"
#include "outbox/gzip.hpp"
#include "outbox/installed_report.hpp"
#include "outbox/outbox.hpp"
#include "settings/home.hpp"
#include "support/expected.hpp"
#include "support/fake_platform.hpp"
#include "support/regex_match.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

// The compressed bytes; a failure to compress fails the test and gives none.
std::string gzipped(std::string_view data) {
  auto packed = gzip_compress(data);
  if (!packed) {
    // ADD_FAILURE marks the test failed but lets it run on, which a function that returns a value
    // needs: the ASSERT macros return without one and would not compile here.
    ADD_FAILURE() << "gzip_compress: " << packed.error();
    return {};
  }
  // The string lives inside the result object, so a plain return of *packed would copy it.
  return std::move(*packed);
}

namespace fs = std::filesystem;
using testing::TempDir;

// Both have 32 characters, the length the file name pattern in QueuesOnceAndDeduplicates asks for,
// and differ so that one document can stand beside another.
const std::string kDigestA(32, 'a'), kDigestB(32, 'b');

// The envelope is first built with an empty payload, so its base size already counts the two
// quotes around the text. Each x needs no escape and adds exactly one byte. The total must not be
// below the base size, because the unsigned subtraction would wrap round to a huge length.
Json envelope_with_payload_bytes(std::size_t total) {
  // Grows a text payload until the envelope's compact JSON has exactly `total` bytes.
  Json env = build_upload_envelope("character", "Mira-Stonehold", kDigestA, {"Mira-Stonehold"}, std::nullopt, "");
  const std::size_t base = dump_compact(env).size();
  env["payload"] = std::string(total - base, 'x');
  return env;
}

// Googletest builds a new fixture for each test, so each starts with its own temporary home and no
// queued files.
class Outbox : public ::testing::Test {
 protected:
  // The faults and the installed report are set through free functions and are not part of the
  // fixture, so they would carry over into the next test. Clearing them here also covers a test
  // that an ASSERT ends early.
  void TearDown() override {
    inject_write_fault(std::nullopt);
    inject_gzip_fault(std::nullopt);
    clear_installed_addons_report();
  }
  fs::path outbox() { return outbox_dir(home.path()); }
  // The payload is the same for all digests. Deduplication goes by the digest it is handed, so
  // kDigestA and kDigestB count as two documents although their contents match.
  QueueResult enqueue(std::string_view digest, const SentMap& sent = {}, std::string_view subject = "Mira-Stonehold") {
    return outbox_enqueue(outbox(), sent, "character", subject, digest,
                          build_upload_envelope("character", subject, digest, {std::string(subject)}, Json{{"v", "1"}},
                                                Json{{"level", 80}}));
  }
  TempDir home;
};

TEST_F(Outbox, EnvelopeFields) {
  Json env = build_upload_envelope("session", "s1", kDigestA, {"A", "B"}, std::nullopt, Json{{"x", 1}});
  EXPECT_EQ(env["v"], 1);
  // Comparing the whole object also shows that there is no "installed" member until a report has
  // been set. A missing addon is written as null and not left out.
  EXPECT_EQ(env["client"], (Json{{"addon", nullptr}, {"app", kAppId}, {"version", kAppVersion}}));
  EXPECT_TRUE(testing::full_match(env["created_at"].get<std::string>(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
  // The prefix is exactly 33 characters long. It pins that the compact form has no spaces and that
  // "characters" comes before "client".
  EXPECT_EQ(dump_compact(env).substr(0, 33), R"({"characters":["A","B"],"client":)");
  set_installed_addons_report(Json{{"addons", Json::array()}});
  env = build_upload_envelope("session", "s1", kDigestA, {}, Json{{"v", "2"}}, Json::object());
  EXPECT_EQ(env["client"]["installed"], (Json{{"addons", Json::array()}}));
  EXPECT_EQ(env["client"]["addon"], (Json{{"v", "2"}}));
}

TEST_F(Outbox, QueuesOnceAndDeduplicates) {
  // The result is true for queued, false for skipped as a duplicate, or an error. It is compared
  // with the value because a bare truth test only tells that there was no error.
  ASSERT_EQ(enqueue(kDigestA), true);
  EXPECT_EQ(enqueue(kDigestA), false) << "already queued";
  auto list = outbox_list(outbox());
  ASSERT_EQ(list.size(), 1u);
  // The number is padded to 20 digits, so sorting the names as text gives the same order as
  // sorting by number.
  EXPECT_TRUE(testing::full_match(list[0].file_name, R"(\d{20}_character_a{32}\.json\.gz)"));
  EXPECT_EQ(list[0].kind, "character");
  EXPECT_EQ(list[0].digest, kDigestA);
  EXPECT_EQ(list[0].size, fs::file_size(outbox() / list[0].file_name));
  EXPECT_EQ(TempDir::read(outbox() / (list[0].file_name + ".subject")), "Mira-Stonehold");
  auto text = gunzip_capped(TempDir::read(outbox() / list[0].file_name), kEnvelopeLimit);
  ASSERT_TRUE(text);
  EXPECT_EQ(Json::parse(*text)["payload"], (Json{{"level", 80}}));
  // The gzip header: no name, time 0, operating system 255.
  const std::string head = TempDir::read(outbox() / list[0].file_name).substr(0, 10);
  // The length is given because the literal holds zero bytes. Without it the string would end
  // after the third byte.
  EXPECT_EQ(head, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));

  // A changed document of the same kind and subject waits beside the older one, oldest first.
  ASSERT_EQ(enqueue(kDigestB), true);
  list = outbox_list(outbox());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].digest, kDigestA);
  EXPECT_EQ(list[1].digest, kDigestB);

  // Once the service has it, the same digest is skipped even with an empty queue.
  TempDir other;
  SentMap sent{{dedup_key("character", "Mira-Stonehold"), kDigestA}};
  // This queue is new and empty, so only the sent map can cause the skip.
  EXPECT_EQ(outbox_enqueue(outbox_dir(other.path()), sent, "character", "Mira-Stonehold", kDigestA, Json::object()),
            false);
  // The sent map is keyed by kind and subject together, so the same digest under another subject
  // is still queued.
  EXPECT_EQ(outbox_enqueue(outbox_dir(other.path()), sent, "character", "Other-Realm", kDigestA, Json::object()),
            true);
}

TEST_F(Outbox, SizeLimits) {
  Json exact = envelope_with_payload_bytes(kEnvelopeLimit);
  ASSERT_EQ(dump_compact(exact).size(), kEnvelopeLimit);
  // The limit is inclusive: 524288 bytes are accepted and 524289 are refused below.
  EXPECT_EQ(outbox_enqueue(outbox(), {}, "character", "Mira-Stonehold", kDigestA, exact), true);
  Json over = envelope_with_payload_bytes(kEnvelopeLimit + 1);
  // A second digest is used so that the size check decides. With kDigestA the call could be
  // skipped as a duplicate of the document just queued.
  auto r = outbox_enqueue(outbox(), {}, "character", "Mira-Stonehold", kDigestB, over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "character Mira-Stonehold is 524289 bytes, over the 524288 limit");
  EXPECT_FALSE(r.error().will_pass) << "the same document is refused again";

  // The whole queue: what is listed plus the new compressed file.
  TempDir full;
  const fs::path q = outbox_dir(full.path());
  const Json small = Json::object();
  const std::size_t packed = gzipped(dump_compact(small)).size();
  // The filler leaves room for exactly one more file: kQueueLimit - packed + packed is the limit
  // itself, which is still allowed, and the next file goes over it. Its name has the form of a
  // queued file, so the listing counts it.
  TempDir::write(q / "1_character_filler.json.gz", std::string(kQueueLimit - packed, '\0'));
  EXPECT_EQ(outbox_enqueue(q, {}, "character", "s", kDigestA, small), true);
  auto full_error = outbox_enqueue(q, {}, "character", "s", kDigestB, small);
  ASSERT_FALSE(full_error);
  EXPECT_EQ(full_error.error().text, "the upload queue is full (the site has been unreachable for a long time)");
  EXPECT_TRUE(full_error.error().will_pass);
}

TEST_F(Outbox, ABatchQueuesEachDigestOnceAgainstTheFolderAndItself) {
  const fs::path q = outbox();
  // Pads the number to 32 hexadecimal digits, so 250 becomes 30 zeros followed by "fa".
  const auto digest = [](int i) { return fmt::format("{:032x}", i); };
  for (int i = 0; i < 300; ++i)
    TempDir::write(q / fmt::format("{:020}_character_{}.json.gz", i, digest(i)), gzipped("queued earlier"));
  // 200 documents: 50 already in the folder, 100 new, then 50 of those new ones again.
  std::vector<int> documents;
  // Numbers 250 to 299 are in the folder already and 300 to 399 are new. The next loop repeats 300
  // to 349, which only the batch itself has queued.
  for (int i = 250; i < 400; ++i) documents.push_back(i);
  for (int i = 300; i < 350; ++i) documents.push_back(i);
  const SentMap sent{{dedup_key("character", "Sent-R"), digest(999)}};
  OutboxBatch batch(q, sent);
  std::size_t queued = 0, skipped = 0;
  for (int i : documents) {
    auto r = batch.enqueue("character", fmt::format("C{}-R", i), digest(i), Json{{"n", i}});
    ASSERT_TRUE(r) << r.error().text;
    (*r ? queued : skipped)++;
  }
  EXPECT_EQ(queued, 100u);
  EXPECT_EQ(skipped, 100u);
  EXPECT_EQ(batch.enqueue("character", "Sent-R", digest(999), Json::object()), false) << "already sent";
  const auto list = outbox_list(q);
  EXPECT_EQ(list.size(), 400u);
  // 300 earlier files and 100 new ones make 400. As many distinct digests as files means that none
  // was queued twice.
  std::set<std::string> digests;
  for (const auto& e : list) digests.insert(e.digest);
  EXPECT_EQ(digests.size(), 400u);

  // The folder is listed once per batch: a file another writer adds meanwhile is seen only by
  // the next batch.
  TempDir::write(q / fmt::format("{:020}_character_{}.json.gz", 1, digest(500)), gzipped("queued by another"));
  // The temporary batch runs first and skips the document, so it adds no file that could affect
  // the older batch's answer on the next line.
  EXPECT_EQ(OutboxBatch(q, sent).enqueue("character", "X-R", digest(500), Json::object()), false);
  EXPECT_EQ(batch.enqueue("character", "X-R", digest(500), Json::object()), true);
}

TEST_F(Outbox, ABatchCountsItsOwnFilesTowardsTheQueueLimit) {
  const fs::path q = outbox();
  const Json small = Json::object();
  const std::size_t packed = gzipped(dump_compact(small)).size();
  const fs::path filler = q / "1_character_filler.json.gz";
  TempDir::write(filler, "");
  // Growing the file by its size alone avoids building a string of nearly kQueueLimit bytes. The
  // room left is three compressed documents, so a, b and c bring the total to exactly the limit
  // and d goes over it.
  fs::resize_file(filler, kQueueLimit - 3 * packed);
  const SentMap none;
  OutboxBatch batch(q, none);
  // The digests differ so that no call is skipped as a duplicate. The batch has to add up the
  // sizes of its own files, because it does not list the folder again.
  for (char c : {'a', 'b', 'c'}) EXPECT_EQ(batch.enqueue("character", "s", std::string(32, c), small), true);
  auto full = batch.enqueue("character", "s", std::string(32, 'd'), small);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text, "the upload queue is full (the site has been unreachable for a long time)");
}

// A write, a rename or a compression that fails: nothing half-made is left in the queue, and the
// document can be queued once the cause has passed.
TEST_F(Outbox, AFailureThatWillPassKeepsTheQueueWhole) {
  testing::FakePlatform fake;
  // The fake is declared before the scope, so it is destroyed after it and stays valid for as long
  // as it is installed.
  const platform::ScopedPlatform scope(fake);
  struct Case {
    const char* what;
    // Called with true to switch the fault on and with false to remove it.
    std::function<void(bool)> fault;
    std::string text;
  } cases[] = {
      {"no space", [](bool on) { inject_write_fault(on ? std::optional(WriteFault{10, ENOSPC}) : std::nullopt); },
       errno_text(ENOSPC)},
      {"rename refused",
       [&](bool on) {
         // The error is keyed by folder. Here that is the queue folder itself, where a new file
         // gets its final name.
         if (on) fake.rename_errors[outbox()] = EROFS;
         else fake.rename_errors.clear();
       },
       errno_text(EROFS)},
      {"compression failing", [](bool on) { inject_gzip_fault(on ? std::optional<std::size_t>(0) : std::nullopt); },
       "could not start gzip"},
  };
  // One document is queued before any fault, so that each case can show that it survives.
  ASSERT_EQ(enqueue(kDigestA), true);
  const auto before = outbox_list(outbox());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.fault(true);
    auto r = enqueue(kDigestB);
    // The fault is removed before the assertions, so it cannot disturb the listing or stay on when
    // an ASSERT leaves the test.
    c.fault(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_TRUE(r.error().will_pass);
    const auto after = outbox_list(outbox());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].file_name, before[0].file_name);
    // The folder is read directly because outbox_list passes over names that end in .tmp and would
    // hide a leftover.
    for (const auto& e : fs::directory_iterator(outbox()))
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
  // True, and not false, shows that the three failed attempts did not leave the digest recorded as
  // queued.
  EXPECT_EQ(enqueue(kDigestB), true) << "queued once the cause has passed";
  // An unwritable queue folder gives the system's text too.
  TempDir::write(home.path() / "plain", "x");
  auto blocked = outbox_enqueue(home.path() / "plain", {}, "character", "s", kDigestB, Json::object());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, errno_text(ENOTDIR));
  EXPECT_TRUE(blocked.error().will_pass);
}

TEST_F(Outbox, ListingNamesAndHiddenFiles) {
  const fs::path q = outbox();
  // A listed name has a number, a kind and a digest before .json.gz. The first two names have too
  // few parts, and the .tmp and .subject names have the wrong ending. Only the first two
  // underscores separate parts, so 1_character_ab_cd gives the digest ab_cd.
  for (const char* name : {"x.json.gz", "1_2.json.gz", "1_character_ab_cd.json.gz", ".1_a_b.json.gz.tmp",
                           "2_session_ff.json.gz.subject", "0_levelling_ee.json.gz"})
    TempDir::write(q / name, "zz");
  // A folder is left out even when its name fits, while a symbolic link is listed.
  fs::create_directories(q / "3_dir_x.json.gz");
  fs::create_symlink(q / "0_levelling_ee.json.gz", q / "4_link_l.json.gz");
  const auto list = outbox_list(q);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.kind + "/" + e.digest);
  EXPECT_EQ(names, (std::vector<std::string>{"levelling/ee", "character/ab_cd", "link/l"}));
  // The target holds 2 bytes, but a link's own size is the length of the path stored in it.
  EXPECT_EQ(list[2].size, (q / "0_levelling_ee.json.gz").string().size()) << "the link's own size";
}

TEST_F(Outbox, MovedFilesKeepTheNewest30) {
  const fs::path q = outbox();
  // Numbers 0 to 30 make 31 moves, one more than is kept, so the last move pushes out number 0
  // together with its subject file.
  for (int i = 0; i < 31; ++i) {
    const std::string name = fmt::format("{:020}_character_{}.json.gz", i, i);
    TempDir::write(q / name, "x");
    TempDir::write(q / (name + ".subject"), "s");
    outbox_move_aside(q, name, "sent");
  }
  const auto kept = file_names_in(q / "sent");
  EXPECT_EQ(kept.size(), 30u);
  EXPECT_FALSE(fs::exists(q / "sent" / fmt::format("{:020}_character_0.json.gz", 0)));
  EXPECT_FALSE(fs::exists(q / "sent" / fmt::format("{:020}_character_0.json.gz.subject", 0)));
  EXPECT_TRUE(fs::exists(q / "sent" / fmt::format("{:020}_character_1.json.gz.subject", 1)));
  EXPECT_TRUE(outbox_list(q).empty());
  outbox_move_aside(q, "missing.json.gz", "rejected");  // nothing to move: no failure
}

TEST_F(Outbox, AMoveTheDiskRefusesKeepsTheFileQueuedWithItsSubject) {
  testing::FakePlatform fake;
  const platform::ScopedPlatform scope(fake);
  ASSERT_EQ(enqueue(kDigestA), true);
  const std::string name = outbox_list(outbox())[0].file_name;
  // Only renames involving the "sent" folder are refused, and the document was queued before this
  // was set.
  fake.rename_errors[outbox() / "sent"] = EROFS;
  auto moved = outbox_move_aside(outbox(), name, "sent");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), errno_text(EROFS));
  EXPECT_EQ(outbox_list(outbox()).size(), 1u);
  EXPECT_EQ(TempDir::read(outbox() / (name + ".subject")), "Mira-Stonehold");
  fake.rename_errors.clear();
  // The same call succeeds once the error is gone, so the refused move left the document and its
  // subject ready for another try.
  EXPECT_TRUE(outbox_move_aside(outbox(), name, "sent"));
  EXPECT_TRUE(outbox_list(outbox()).empty());
  EXPECT_EQ(TempDir::read(outbox() / "sent" / (name + ".subject")), "Mira-Stonehold");
}

TEST_F(Outbox, PreviewRows) {
  const fs::path q = outbox();
  for (int i = 0; i < 14; ++i) {
    const std::string name = fmt::format("{:020}_character_{}.json.gz", i, i);
    TempDir::write(q / name, gzipped(Json{{"n", i}}.dump()));
    // Numbers 0 to 10 stay queued, 11 and 12 go to "sent" and 13 to "rejected".
    if (i >= 11) outbox_move_aside(q, name, i == 13 ? "rejected" : "sent");
  }
  // The text alone fills kEnvelopeLimit, so the JSON around it takes the unpacked size over the
  // cap. The file itself is small because repeated text compresses well.
  TempDir::write(q / "00000000000000000005_character_big.json.gz",
                 gzipped(Json{{"p", std::string(kEnvelopeLimit, 'x')}}.dump()));
  TempDir::write(q / "00000000000000000006_character_bad.json.gz", "not gzip");
  const auto rows = outbox_preview_items(q);
  std::vector<std::string> seen;
  for (const auto& r : rows) seen.push_back(r.state + ":" + std::to_string(r.envelope["n"].get<int>()));
  // 13 queued names: the first 12 are looked at, two of which cannot be shown.
  EXPECT_EQ(seen, (std::vector<std::string>{"queued:0", "queued:1", "queued:2", "queued:3", "queued:4", "queued:5",
                                            "queued:6", "queued:7", "queued:8", "queued:9", "sent:12", "sent:11",
                                            "rejected:13"}));
}

TEST(Gzip, CappedUnpacking) {
  const std::string data(100000, 'k');
  const std::string packed = gzipped(data);
  // The cap is inclusive: 100000 bytes fit a cap of 100000 and fail with 99999.
  ASSERT_SUCCEEDS_WITH(gunzip_capped(packed, data.size()), data);
  ASSERT_FAILS_WITH(gunzip_capped(packed, data.size() - 1), "too large");
  // Half a stream is an error and does not give the part that could be unpacked.
  EXPECT_FALSE(gunzip_capped(packed.substr(0, packed.size() / 2), data.size()));
  EXPECT_FALSE(gunzip_capped("plain text", 100));
}

}  // namespace
}  // namespace kv
