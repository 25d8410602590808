// The test service itself: what later tests rely on when they start one.
#include "support/test_service.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "api/client.hpp"
#include "support/app_home.hpp"

namespace {

using kv::testing::Reply;
using kv::testing::TestService;

// The bearer key that `post` sends unless a test names another; the upload routes accept it until
// `set_upload_key` changes what they check.
const std::string kKey(kv::testing::kTestUploadKey);

// Compresses in one call: `deflateBound` gives the worst-case size, so a single `deflate` with
// `Z_FINISH` has room for the whole stream. Adding 16 to `MAX_WBITS` (15, so 31) asks zlib for a
// gzip header and trailer instead of its own wrapper, which is what Content-Encoding: gzip names.
std::string gzip(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The buffer is larger than the stream; without the cut its zero padding would be sent as part
  // of the body.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Each test gets a service of its own, so recorded requests, scripts and keys do not carry over.
// `service` must stay declared before `client`, whose initialiser reads the base address.
class TestServiceTest : public ::testing::Test, protected kv::testing::AppHomeTest {
 protected:
  TestService service;
  kv::ApiClient client{service.base()};

  // Passing `nullopt` as the key leaves the authorization out altogether, unlike a wrong key. A
  // failed send is a non-fatal failure and yields a default reply, so the test runs on to its own
  // checks.
  kv::HttpReply post(const std::string& path, std::string body, std::vector<std::pair<std::string, std::string>> headers,
                     std::optional<std::string> key = kKey) {
    kv::HttpRequest r;
    r.method = "POST";
    r.url = service.base() + path;
    r.headers = std::move(headers);
    if (key) kv::set_bearer_auth(r, "Bearer " + *key);
    r.body = std::move(body);
    auto reply = client.send(r);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : kv::HttpReply{};
  }
  // Sends no key, so a handler that checks it answers 401 unless the test turned the check off.
  kv::HttpReply get(const std::string& path_and_query) {
    kv::HttpRequest r;
    r.url = service.base() + path_and_query;
    auto reply = client.send(r);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : kv::HttpReply{};
  }
};

TEST_F(TestServiceTest, RecordsGzipBodiesDecoded) {
  const std::string envelope = R"({"kind":"character","payload":{"a":1}})";
  auto reply = post("/api/upload", gzip(envelope),
                    {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}, {"Idempotency-Key", "d1"},
                     {"X-KV-Kind", "character"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(kv::read_response_json(reply).body, (kv::Json{{"duplicate", false}}));
  const auto seen = service.requests_to("/api/upload");
  ASSERT_EQ(seen.size(), 1u);
  // `gzip` keeps how the body arrived, while `body` already holds the decoded text.
  EXPECT_TRUE(seen[0].gzip);
  EXPECT_EQ(seen[0].body, envelope);
  EXPECT_EQ(seen[0].json()["kind"], "character");
  EXPECT_EQ(seen[0].header("x-kv-kind"), "character");

  // The same idempotency key again is a duplicate; talents_rev is added when set.
  service.set_upload_talents_rev(12);
  // This repeat leaves out Content-Type and X-KV-Kind and still counts as a duplicate of d1.
  reply = post("/api/upload", gzip(envelope), {{"Content-Encoding", "gzip"}, {"Idempotency-Key", "d1"}});
  EXPECT_EQ(kv::read_response_json(reply).body, (kv::Json{{"duplicate", true}, {"talents_rev", 12}}));
}

TEST_F(TestServiceTest, ChecksTheBearerKeyOnUploadRoutes) {
  auto refused = post("/api/upload/installed", "{}", {{"Content-Type", "application/json"}}, "kvu_wrong");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(kv::api_error_code(kv::read_response_json(refused).body), "unauthorized");
  EXPECT_EQ(post("/api/upload/installed", "{}", {}, std::nullopt).status, 401);
  EXPECT_EQ(post("/api/upload/installed", "{}", {}).status, 200);
  // Without a key to compare with, the service takes any bearer value.
  service.set_upload_key(std::nullopt);
  EXPECT_EQ(post("/api/upload/installed", "{}", {}, "anything").status, 200);
}

TEST_F(TestServiceTest, ScriptsComeBeforeHandlersAndOnceBeforeAlways) {
  // Registered first yet answered last: one-time replies are used up in their order before the
  // lasting one. No request here carries a key, so a 500 or 503 instead of 401 also shows that
  // scripts run before the key check.
  service.script("GET", "/api/upload/talents", Reply::error(503, "", "always"));
  service.script_once("GET", "/api/upload/talents", Reply::error(500, "", "first"));
  service.script_once("GET", "/api/upload/talents", Reply::error(500, "", "second"));
  // Each call sends a new request and so uses up one scripted reply.
  auto msg = [&] { return kv::read_response_json(get("/api/upload/talents")).body["error"]["message"]; };
  EXPECT_EQ(msg(), "first");
  EXPECT_EQ(msg(), "second");
  EXPECT_EQ(msg(), "always");
  service.clear_scripts();
  // Back to the handler, which wants the key.
  EXPECT_EQ(get("/api/upload/talents").status, 401);
}

TEST_F(TestServiceTest, RoutesCanBeAddedOrReplaced) {
  service.on("GET", "/api/upload/new", [](const kv::testing::RecordedRequest& r) {
    return Reply::json(200, kv::Json{{"query", r.query}});
  });
  service.set_upload_key(std::nullopt);
  EXPECT_EQ(kv::read_response_json(get("/api/upload/new?a=1&b=2")).body, (kv::Json{{"query", "a=1&b=2"}}));
  // Requests are looked up by path alone; the query is kept apart, without its question mark.
  EXPECT_EQ(service.requests_to("/api/upload/new").at(0).query, "a=1&b=2");
  EXPECT_EQ(get("/api/nothing").status, 404);
}

TEST_F(TestServiceTest, ServesTheDownloadArea) {
  service.set_download("manifest.json", R"({"payload":"x"})", "application/json");
  auto manifest = get("/downloads/manifest.json");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.body, R"({"payload":"x"})");

  kv::testing::TempDir folder;
  kv::testing::TempDir::write(folder / "addons/VI-Divav-1.2.0.zip", "PK zip bytes");
  // A real file outside the served folder, so that the relative path built below has an existing
  // target.
  kv::testing::TempDir::write(dir / "secret.txt", "outside");
  service.serve_downloads_from(folder.path());
  EXPECT_EQ(get("/downloads/addons/VI-Divav-1.2.0.zip").body, "PK zip bytes");
  EXPECT_EQ(get("/downloads/missing.zip").status, 404);
  // Nothing outside the folder is served.
  const std::string up = std::filesystem::relative(dir / "secret.txt", folder.path()).string();
  EXPECT_EQ(get("/downloads/" + up).status, 404);
  EXPECT_EQ(get("/downloads/%2e%2e/secret.txt").status, 404);
}

TEST_F(TestServiceTest, SiteSettingsFollowTheAppChoice) {
  EXPECT_EQ(kv::upload_app_settings(client, kKey, true), kv::ApiResult<void>{});
  auto settings = client.call("/api/upload/settings", kKey);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->body["app"]["auto_update"], true);
  // The settings upload and the read after it make the two requests.
  EXPECT_TRUE(service.wait_for_requests(2));
}

}  // namespace
