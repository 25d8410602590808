// Fetching the release manifest and downloading packages from the test service's download area:
// the sequence floor, the guards that act before any request, the read limit, and the size and
// checksum of every package.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <fstream>
#include <thread>

#include "crypto/codec.hpp"
#include "release/download.hpp"
#include "release/verify.hpp"
#include "state/state.hpp"
#include "support/app_home.hpp"
#include "support/expected.hpp"
#include "support/manifest_signer.hpp"
#include "support/test_service.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using testing::ManifestSigner;
using testing::Reply;
using testing::TestService;

// The test service and the client talk over real HTTP, while AppHomeTest supplies the home folder
// that save_state and load_state work in. Members are built in the order they are declared, so
// service has to stay above client, which takes its base address.
class Downloads : public ::testing::Test, protected testing::AppHomeTest {
 protected:
  std::string url(std::string_view rel) const { return service.base() + "/downloads/" + std::string(rel); }

  // Serves a manifest signed by the test signer under /downloads/manifest.json.
  void serve_manifest(const Json& payload) {
    // The signature covers the payload as text. This helper signs pretty-printed JSON and other
    // tests sign compact JSON; both verify because the text is not reformatted before the check.
    service.set_download("manifest.json", signer.envelope_text(dump_pretty(payload)), "application/json");
  }
  Result<Manifest> fetch(State& state) { return fetch_verified_manifest(client, url("manifest.json"), state, signer.key()); }
  // Serving comes first, and replaces the manifest that an earlier call put at the same address. A
  // test can thus walk through several sequences with one State.
  Result<Manifest> fetch_sequence(State& state, uint64_t sequence) {
    serve_manifest(testing::sample_manifest(service.base(), sequence));
    return fetch(state);
  }
  // Gives the full display text of a network error, so that tests compare the message without
  // repeating its fixed wording.
  std::string network(std::string_view text) const { return ApiError::network(std::string(text)).display(); }

  TestService service;
  ApiClient client{service.base()};
  ManifestSigner signer;
};

// The floor is the larger of 9 and the sequence in the State. A fresh State holds 0, so 8 is
// refused against 9; with 12 stored, 9 and 11 are refused against 12. Equal is accepted, which
// lets the same manifest be fetched again, and only an accepted manifest changes the State.
TEST_F(Downloads, TheSequenceFloorAndTheStoredSequence) {
  State fresh;
  ASSERT_FAILS_WITH(fetch_sequence(fresh, 8), "refusing an older manifest (sequence 8 < 9)");
  EXPECT_EQ(fresh.manifest_sequence, 0u) << "nothing stored on a refusal";
  auto nine = fetch_sequence(fresh, 9);
  ASSERT_TRUE(nine) << nine.error();
  EXPECT_EQ(nine->sequence, 9u);
  EXPECT_EQ(fresh.manifest_sequence, 9u);

  // The engine keeps the sequence in state.json; read back, it sets the floor.
  State stored;
  stored.manifest_sequence = 12;
  ASSERT_TRUE(save_state(stored));
  State loaded = load_state();
  ASSERT_EQ(loaded.manifest_sequence, 12u);
  EXPECT_TRUE(fetch_sequence(loaded, 12)) << "the same sequence is accepted again";
  ASSERT_FAILS_WITH(fetch_sequence(loaded, 11), "refusing an older manifest (sequence 11 < 12)");
  ASSERT_FAILS_WITH(fetch_sequence(loaded, 9), "refusing an older manifest (sequence 9 < 12)");
  EXPECT_EQ(loaded.manifest_sequence, 12u);
  // The largest 64-bit value must arrive exactly. Read through a double it would round up to 2^64,
  // which no longer fits.
  auto newer = fetch_sequence(loaded, 18446744073709551615u);
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_EQ(loaded.manifest_sequence, 18446744073709551615u);
  const auto sample = manifest_from_value(testing::sample_manifest(service.base(), 18446744073709551615u));
  ASSERT_TRUE(sample) << sample.error();
  // Signing, serving and fetching must give the same manifest as parsing the sample directly.
  EXPECT_EQ(*newer, *sample);
}

TEST_F(Downloads, FetchRefusals) {
  const std::string manifest_url = url("manifest.json");
  Json schema2 = testing::sample_manifest(service.base(), 20);
  schema2["schema"] = 2;
  Json no_url = testing::sample_manifest(service.base(), 20);
  // A missing addon url is not a shape error. It gets as far as the download guard, whose message
  // then has nothing after the colon.
  no_url["addons"][0].erase("url");
  Json bad_shape = testing::sample_manifest(service.base(), 20);
  // A whole number written with a fraction is still refused, since the size has to be an integer
  // in the JSON text.
  bad_shape["app"]["packages"]["macos-universal"]["size"] = 43420.0;
  const ManifestSigner foreign;
  // Read last-wins, this would be sequence 40 and pass.
  std::string twice = dump_compact(testing::sample_manifest(service.base(), 1));
  // With the first key at position p, the insert puts a 13-character copy in front, so the
  // original moves to p + 13. The search from p + 1 skips the copy and finds the original, which
  // becomes 40. Adding 10, the length of the quoted key, gives p + 23: counted from 1, that is the
  // column of the key's closing quote, where the parser reports the duplicate.
  const std::size_t sequence_at = twice.find("\"sequence\":1");
  ASSERT_NE(sequence_at, std::string::npos);
  twice.insert(sequence_at, "\"sequence\":1,");
  twice.replace(twice.find("\"sequence\":1", sequence_at + 1), 12, "\"sequence\":40");
  const std::size_t second_key_end = twice.find("\"sequence\":40") + 10;

  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"a key given twice", signer.envelope_text(twice),
       fmt::format("manifest payload is not JSON: duplicate field `sequence` at line 1 column {}", second_key_end)},
      {"schema 2", signer.envelope_text(dump_compact(schema2)),
       "manifest schema 2 (this app reads 1): download the new version from the website"},
      {"an addon without url", signer.envelope_text(dump_compact(no_url)),
       fmt::format("refusing a download from outside {}/downloads/: ", service.base())},
      {"payload shape", signer.envelope_text(dump_compact(bad_shape)),
       "manifest has an unexpected shape: invalid type: floating point `43420.0`, expected u64"},
      {"a foreign key", foreign.envelope_text(dump_compact(testing::sample_manifest(service.base(), 20))),
       "manifest signature does not verify"},
      {"envelope", "{\"payload\":\"{}\",\n\"signature\":\"\"}",
       "manifest is not valid JSON: missing field `key_id` at line 2 column 15"},
      {"not JSON at all", "<html>", "manifest is not valid JSON: expected value at line 1 column 1"},
  };
  // Each case gets a new State holding 3, so finding 3 afterwards shows that the refusal left it
  // alone. A manifest accepted by mistake would appear as "ok" in place of the expected error.
  for (const auto& c : cases) {
    service.set_download("manifest.json", c.body);
    State state;
    state.manifest_sequence = 3;
    auto r = fetch_verified_manifest(client, manifest_url, state, signer.key());
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.error) << c.name;
    EXPECT_EQ(state.manifest_sequence, 3u) << c.name;
  }

  State state;
  service.clear_requests();
  // Even a 404 is reported as busy with a retry after an hour; the code and message in the reply's
  // body don't reach the error text.
  service.script("GET", "/downloads/missing.json", Reply::error(404, "not_found", "no"));
  ASSERT_FAILS_WITH(fetch_verified_manifest(client, url("missing.json"), state, signer.key()),
                    fmt::format("busy 404, retry in 3600s: GET {}", url("missing.json")));
  // The built-in key is not the signer's.
  serve_manifest(testing::sample_manifest(service.base(), 20));
  ASSERT_FAILS_WITH(fetch_verified_manifest(client, manifest_url, state), "manifest signature does not verify");
  EXPECT_EQ(state.manifest_sequence, 0u);
}

TEST_F(Downloads, GuardsActBeforeAnyRequest) {
  State state;
  const std::string prefix = service.base() + "/downloads/";
  // The second and third addresses do begin with the downloads prefix, so comparing the start is
  // not enough: a path that climbs out with ".." and one containing "@" must be refused as well.
  // The message repeats the address as it was given.
  for (const std::string& bad : std::vector<std::string>{service.base() + "/api/upload/whoami", prefix + "../api/upload/whoami",
                                 prefix + "x@127.0.0.1/manifest.json", "http://127.0.0.2:1/downloads/manifest.json"}) {
    ASSERT_FAILS_WITH(fetch_verified_manifest(client, bad, state, signer.key()),
                      fmt::format("refusing a download from outside {}: {}", prefix, bad));
  }
  // A package download needs at least the client's base and a "/".
  for (const std::string& bad : std::vector<std::string>{"http://127.0.0.2:1/downloads/x", service.base() + "0/downloads/x", service.base(),
                                 "file:///etc/passwd"}) {
    ASSERT_FAILS_WITH(download_checked(client, bad, 1, std::string(64, '0')),
                      network(fmt::format("refusing a download from outside {}", service.base())));
  }
  // A localhost base serves requests but no downloads.
  const std::string localhost = fmt::format("http://localhost:{}", service.port());
  ASSERT_FAILS_WITH(fetch_verified_manifest(ApiClient(localhost), localhost + "/downloads/manifest.json", state, signer.key()),
                    fmt::format("refusing a download from outside {0}/downloads/: {0}/downloads/manifest.json", localhost));
  // The request list is not cleared during this test, so this covers all the refusals above.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Downloads, TheManifestReadLimit) {
  // A body has to stay below the limit: 524287 bytes are accepted and 524288 are refused, although
  // both files hold the same valid envelope. The parser has to allow white space after the closing
  // brace for the first one to pass.
  const std::string envelope = signer.envelope_text(dump_compact(testing::sample_manifest(service.base(), 20)));
  // White space after the envelope brings the file to the size wanted.
  service.set_download("largest.json", envelope + std::string(kManifestReadLimit - 1 - envelope.size(), ' '));
  service.set_download("too-large.json", envelope + std::string(kManifestReadLimit - envelope.size(), ' '));
  State state;
  EXPECT_TRUE(fetch_verified_manifest(client, url("largest.json"), state, signer.key()));
  ASSERT_FAILS_WITH(fetch_verified_manifest(client, url("too-large.json"), state, signer.key()),
                    network("the response body is larger than request limit: 524288"));
}

// The target lies in the downloads area too, so it is the redirect itself that is refused, not the
// address. Both 301 and 302 come back as busy errors.
TEST_F(Downloads, ARedirectIsNotFollowed) {
  service.set_download("real.zip", "zip");
  service.script("GET", "/downloads/moved.zip", Reply::redirect(url("real.zip")));
  service.script("GET", "/downloads/manifest.json", Reply::redirect(url("real.zip"), 301));
  // The last argument is a read limit that the body must stay below, so 4 leaves room for the 3
  // bytes of the real file.
  auto r = download_from_site(client, url("moved.zip"), 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError::busy(302, 3600, "GET " + url("moved.zip")));
  // Size and digest are those of real.zip, so this call would succeed if the redirect were
  // followed.
  ASSERT_FAILS_WITH(download_checked(client, url("moved.zip"), 3, sha256_hex("zip")),
                    fmt::format("busy 302, retry in 3600s: GET {}", url("moved.zip")));
  State state;
  ASSERT_FAILS_WITH(fetch_verified_manifest(client, url("manifest.json"), state, signer.key()),
                    fmt::format("busy 301, retry in 3600s: GET {}", url("manifest.json")));
  EXPECT_EQ(service.count("GET", "/downloads/real.zip"), 0u);
}

TEST_F(Downloads, TransferFailuresAreNetworkErrors) {
  service.script("GET", "/downloads/cut.zip", Reply::cut_after_headers(200, 100));
  service.script("GET", "/downloads/dropped.zip", Reply::dropped());
  // Going over the read limit is also a network error, so the kind alone doesn't tell the two
  // apart. The text is searched to make sure these failures aren't reported as an oversized body.
  for (const char* rel : {"cut.zip", "dropped.zip"}) {
    auto r = download_from_site(client, url(rel), 1000);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().kind, ApiError::Kind::Network) << rel;
    EXPECT_FALSE(r.error().text.empty()) << rel;
    EXPECT_EQ(r.error().text.find("larger than request limit"), std::string::npos) << rel;
  }
  TestService gone;
  // The base is read while the service is still running; after stop() nothing answers at that
  // address.
  const std::string base = gone.base();
  gone.stop();
  auto r = download_checked(ApiClient(base), base + "/downloads/x.zip", 3, sha256_hex("abc"));
  ASSERT_FALSE(r);
  // The system's own wording varies, so only the start is compared. The display text has one
  // character after the message; dropping it from an empty network error leaves the lead-in that
  // such errors share.
  EXPECT_TRUE(r.error().starts_with(network("").substr(0, network("").size() - 1))) << r.error();
}

// The checks run in a fixed order: read limit, then size, then digest. The short file has the
// wrong digest as well, yet its size is what gets reported.
TEST_F(Downloads, PackagesAreCheckedBySizeAndDigest) {
  const std::string body(1000, 'p');
  const std::string digest = sha256_hex(body);
  std::string off_by_one = digest;
  // Changes just the last digit, whichever it is, so the digest keeps its length and differs in
  // one place.
  off_by_one.back() = off_by_one.back() == '0' ? '1' : '0';
  std::string upper = digest;
  // toupper is undefined for negative values, hence the cast to unsigned char. The upper-case
  // digest must be accepted like the lower-case one.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  service.set_download("p.zip", body);
  service.set_download("p-short.zip", body.substr(1));
  service.set_download("p-long.zip", body + "p");
  service.set_download("empty.zip", "");
  // The read limit is the expected size plus 1. For 1000 it is 1001: a body of 999 bytes is read
  // to its end and then fails on size, while one of 1001 reaches the limit and stops there. With
  // 999 expected, the 1000-byte file hits the limit of 1000 in the same way.
  struct Case {
    std::string rel;
    uint64_t size;
    std::string sha256;
    std::string result;
  } cases[] = {
      {"p.zip", 1000, digest, "ok"},
      {"p.zip", 1000, upper, "ok"},
      {"p.zip", 1000, off_by_one, "download failed its checksum"},
      {"p.zip", 1000, digest.substr(1), "download failed its checksum"},
      {"p.zip", 1001, digest, "download is 1000 bytes, expected 1001"},
      {"p-short.zip", 1000, digest, "download is 999 bytes, expected 1000"},
      {"p-long.zip", 1000, digest, network("the response body is larger than request limit: 1001")},
      {"p.zip", 999, digest, network("the response body is larger than request limit: 1000")},
      {"empty.zip", 0, sha256_hex(""), "ok"},
      {"none.zip", 1000, digest, fmt::format("busy 404, retry in 3600s: GET {}", url("none.zip"))},
  };
  for (const auto& c : cases) {
    auto r = download_checked(client, url(c.rel), c.size, c.sha256);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.result) << c.rel << " " << c.size;
    if (r) {
      EXPECT_EQ(*r, c.rel == "p.zip" ? body : "");
    }
  }
  for (const auto& req : service.requests()) EXPECT_FALSE(req.header("Authorization")) << "downloads carry no key";
}

// The peak resident memory of this process can be reset and read back (Linux).
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
// VmHWM is the highest resident size since the last reset. The kernel gives it in units of 1024
// bytes; stoull skips the blanks before the number and stops at the unit behind it. Without the
// file or the line the result is 0.
uint64_t peak_memory_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
// The resident size at this moment, read in the same way. It is the starting point from which the
// tests measure growth.
uint64_t resident_memory_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// The package is expected to be 1 MiB but the service offers 1 GiB. The download has to end at
// 1048577 bytes, with neither the announced length reserved in memory nor the rest of the body
// transferred.
TEST_F(Downloads, ABodyOverTheLimitIsCutNotReadWhole) {
  constexpr uint64_t kServed = uint64_t{1} << 30;  // 1 GiB, announced as such
  constexpr uint64_t kSize = uint64_t{1} << 20;
  service.set_generated_download("huge.zip", kServed);
  reset_peak_memory();
  // Taken after the reset and before the download. Without the reset, a higher peak from an
  // earlier test would count as growth here.
  const uint64_t before = resident_memory_bytes();
  auto r = download_checked(client, url("huge.zip"), kSize, std::string(64, '0'));
  const uint64_t growth = peak_memory_bytes() - before;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), network(fmt::format("the response body is larger than request limit: {}", kSize + 1)));
  // The service may still be writing for a moment after the client has given up, so its counter
  // gets time to settle.
  std::this_thread::sleep_for(200ms);
  // What the service got out is what the socket buffers took before the client hung up.
  EXPECT_LT(service.generated_bytes_sent(), kServed / 16);
  EXPECT_LT(growth, 16u << 20) << "the reply's announced length reserves nothing";
  std::printf("[ figures  ] cut at %llu bytes of a 1 GiB body; service sent %llu bytes; peak growth %llu KiB\n",
              static_cast<unsigned long long>(kSize + 1), static_cast<unsigned long long>(service.generated_bytes_sent()),
              static_cast<unsigned long long>(growth / 1024));
}

TEST_F(Downloads, TheLargestAppPackageIsReadIntoOneBuffer) {
  constexpr uint64_t kSize = kMaxAppPackageSize;  // 256 MiB
  service.set_generated_download("Korvane.zip", kSize);
  // The digest is computed before the reset, so that memory used for it doesn't count towards the
  // download.
  const std::string digest = TestService::generated_sha256(kSize);
  reset_peak_memory();
  const uint64_t before = resident_memory_bytes();
  auto r = download_checked(client, url("Korvane.zip"), kSize, digest);
  const uint64_t growth = peak_memory_bytes() - before;
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), kSize);
  // The spare byte matches the read limit of size + 1: an overlong body can be noticed without the
  // buffer having to grow.
  EXPECT_EQ(r->capacity(), kSize + 1) << "the buffer was set aside once, at size + 1";
  // One buffer of size + 1; a buffer that doubled while reading would need 1.5 to 2 times that.
  // The margin covers the sanitizer's shadow memory (an eighth).
  EXPECT_LT(growth, kSize + kSize / 8 + (24u << 20));
  // The whole body has to be in memory at the end, so a smaller growth would mean that the peak
  // was not measured properly.
  EXPECT_GE(growth, kSize);
  // The casts make the arguments match %llu on platforms where uint64_t is unsigned long.
  std::printf("[ figures  ] 256 MiB download: peak growth %llu KiB (size + 1 = %llu KiB)\n",
              static_cast<unsigned long long>(growth / 1024), static_cast<unsigned long long>((kSize + 1) / 1024));
}

}  // namespace
}  // namespace kv
