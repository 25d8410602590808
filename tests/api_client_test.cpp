/*
 * These tests pin down how the API client sends requests and turns replies into results or
 * ApiError values. Most run a real client against a local TestService: a test scripts a reply,
 * makes a call, then checks both the result and the requests the service recorded. The protocol
 * tests put a wrapped transport library between the two, which notes and can refuse options
 * through two globals, so only one wrapper may be in use at a time. The last tests use no network
 * and feed hand-made replies and JSON straight to the parsing functions.
 */
#include "api/client.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <set>
#include <string>
#include <vector>

#include "api/whoami.hpp"
#include "core/constants.hpp"
#include "platform/curl_library.hpp"
#include "support/app_home.hpp"
#include "support/test_service.hpp"

namespace {

using kv::ApiError;
using kv::testing::Reply;
using kv::testing::TestService;
using namespace std::chrono_literals;

// The service accepts this key without any scripting, which is why a plain whoami succeeds;
// another key such as "kvu_other" is turned away as unauthorized.
constexpr std::string_view kKey = kv::testing::kTestUploadKey;
constexpr std::string_view kWhoami = "/api/upload/whoami";

// A port on which nothing listens: bound by the system, then released.
int dead_port() {
  // A separate service is started and stopped here, so the fixture's own one keeps running. The
  // port has to be read while this one is still up.
  TestService s;
  const int port = s.port();
  s.stop();
  return port;
}

// GoogleTest builds a new fixture for every test, so each starts with its own service and an empty
// request record. AppHomeTest supplies the fake environment that the proxy test changes.
class ApiClientTest : public ::testing::Test, protected kv::testing::AppHomeTest {
 protected:
  // A request through each kind of base over the library: plain http passes only for a loopback
  // base with a port; `set_https` and `set_both` are the protocol options set for the two kinds.
  void plain_http_only_for_a_loopback_base(const kv::platform::CurlLibrary* library,
                                           const std::vector<std::string>& set_https,
                                           const std::vector<std::string>& set_both);

  TestService service;
};

// --- every ApiError from a real reply -----------------------------------------------------

struct ReplyCase {
  // Shown by SCOPED_TRACE, so a failure inside the loop tells which row of the table it belongs
  // to.
  const char* name;
  Reply reply;
  ApiError expected;
};

// The message of a JSON error body of exactly `size` bytes.
std::string message_for_body_size(std::size_t size) {
  // The JSON around the message takes 24 bytes, so a size of 100 gives 76 letters. The size must
  // be at least 24, as the unsigned subtraction would wrap below that.
  return std::string(size - std::string_view(R"({"error":{"message":""}})").size(), 'x');
}
// The message is pasted in without escaping, so it must hold no quotes, backslashes or control
// characters. The runs of "x" made above meet this.
std::string error_body(const std::string& message) { return R"({"error":{"message":")" + message + R"("}})"; }

// The expected kinds follow the status. 401 is unauthorized, with the message preferred over the
// code. The 3xx codes, 408, 429 and 5xx are busy and carry a wait. The remaining 4xx rows are
// rejected, with "http_" and the status standing in for an absent code.
TEST_F(ApiClientTest, EveryReplyKindFromTheService) {
  const std::string fits = message_for_body_size(kv::kMaxReplyBytes);
  const std::string at_limit = error_body(fits);
  const std::string over_limit = error_body(message_for_body_size(kv::kMaxReplyBytes + 1));
  // Guards the helper's arithmetic: if the wrapper text in the two helpers drifted apart, the two
  // limit rows would no longer sit exactly on either side of the limit.
  ASSERT_EQ(at_limit.size(), kv::kMaxReplyBytes);
  // Without a usable retry time the wait is 120 seconds for 429, 60 for 408 and 300 otherwise. A
  // number in the body beats the header. The header counts only when the body is not a JSON object
  // or its retry time is null: with "5" as text in the body and 30 in the header, the text blocks
  // the header and is then ignored, leaving 120.
  const std::vector<ReplyCase> cases = {
      {"401 code only", Reply::error(401, "revoked", ""), ApiError::unauthorized("revoked")},
      {"401 message wins", Reply::error(401, "revoked", "key was revoked"), ApiError::unauthorized("key was revoked")},
      {"401 empty body", Reply::empty(401), ApiError::unauthorized("")},
      {"404 empty body", Reply::empty(404), ApiError::rejected("http_404", "", 404)},
      {"400 with code", Reply::error(400, "bad_kind", "no such kind"), ApiError::rejected("bad_kind", "no such kind", 400)},
      {"400 message without code", Reply::error(400, "", "odd"), ApiError::rejected("http_400", "odd", 400)},
      {"422 non-JSON body", Reply::text(422, "nope"), ApiError::rejected("http_422", "", 422)},
      {"redirect not followed", Reply::redirect("/api/upload/elsewhere"), ApiError::busy(302, 300, "")},
      {"301 with a retry time", Reply::redirect("/api/upload/elsewhere", 301).with_header("Retry-After", "20"),
       ApiError::busy(301, 20, "")},
      {"300", Reply::empty(300), ApiError::busy(300, 300, "")},
      {"399", Reply::error(399, "moved", "moving house"), ApiError::busy(399, 300, "moving house")},
      {"400 after the redirects", Reply::empty(400), ApiError::rejected("http_400", "", 400)},
      {"429 no body no header", Reply::empty(429), ApiError::busy(429, 120, "")},
      {"429 body beats header", Reply::error(429, "slow", "slow down", 7).with_header("Retry-After", "30"),
       ApiError::busy(429, 7, "slow down")},
      {"429 fraction ignored",
       Reply::json(429, kv::Json::parse(R"({"error":{"retry_after_s":7.5}})")), ApiError::busy(429, 120, "")},
      {"429 negative ignored",
       Reply::json(429, kv::Json::parse(R"({"error":{"retry_after_s":-1}})")), ApiError::busy(429, 120, "")},
      {"429 null takes the header",
       Reply::json(429, kv::Json::parse(R"({"error":{"retry_after_s":null,"message":"m"}})"))
           .with_header("retry-after", "30"),
       ApiError::busy(429, 30, "m")},
      {"429 text stays and is no number",
       Reply::json(429, kv::Json::parse(R"({"error":{"retry_after_s":"5"}})")).with_header("Retry-After", "30"),
       ApiError::busy(429, 120, "")},
      {"429 array body replaced", Reply::text(429, "[1,2]", "application/json").with_header("Retry-After", "9"),
       ApiError::busy(429, 9, "")},
      {"429 object without error unchanged",
       Reply::json(429, kv::Json{{"detail", "x"}}).with_header("Retry-After", "9"), ApiError::busy(429, 120, "")},
      {"503 header, body not JSON", Reply::text(503, "<html>down</html>", "text/html").with_header("Retry-After", "30"),
       ApiError::busy(503, 30, "")},
      {"503 date header", Reply::empty(503).with_header("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"),
       ApiError::busy(503, 300, "")},
      {"500 message", Reply::error(500, "oops", "database down"), ApiError::busy(500, 300, "database down")},
      {"502", Reply::empty(502), ApiError::busy(502, 300, "")},
      {"408", Reply::error(408, "", "took too long"), ApiError::busy(408, 60, "took too long")},
      {"body at the limit is read", Reply::text(500, at_limit, "application/json"),
       ApiError::busy(500, 300, fits)},
      {"body over the limit is empty", Reply::text(500, over_limit, "application/json"), ApiError::busy(500, 300, "")},
      {"body cut after headers is empty", Reply::cut_after_headers(500), ApiError::busy(500, 300, "")},
  };
  // One client serves the whole table, so a row also shows that the failure before it left nothing
  // behind that changes the next reply.
  const kv::ApiClient client(service.base());
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted reply serves a single request, so a second request within a row would not get
    // it again, and would also upset the final count.
    service.script_once("GET", std::string(kWhoami), c.reply);
    auto r = client.whoami(kKey);
    // This has to stop the test rather than just record a failure, because the next line reads the
    // error, which exists only when there is no value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected) << r.error().display();
  }
  // The redirect's target was never asked.
  EXPECT_EQ(service.requests_to("/api/upload/elsewhere").size(), 0u);
  // One request per row proves that busy replies are handed to the caller and not retried inside
  // the client.
  EXPECT_EQ(service.count("GET", kWhoami), cases.size());
}

TEST_F(ApiClientTest, NoReplyIsNetwork) {
  {
    SCOPED_TRACE("connection dropped before a reply");
    service.script_once("GET", std::string(kWhoami), Reply::dropped());
    auto r = kv::ApiClient(service.base()).whoami(kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiError::Kind::Network);
    // The wording comes from the transport and may vary, so only its presence is checked.
    EXPECT_FALSE(r.error().text.empty());
    EXPECT_EQ(service.count("GET", kWhoami), 1u);  // asked once, no retry
  }
  {
    SCOPED_TRACE("nothing listening");
    auto r = kv::ApiClient("http://127.0.0.1:" + std::to_string(dead_port())).whoami(kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiError::Kind::Network);
    // The text names the service's public host even though the client was pointed at a loopback
    // address, so the expected string is built from the constant and not from the base.
    EXPECT_EQ(r.error().display(), fmt::format("can't reach {} ({})", kv::kServiceHost, r.error().text));
  }
}

TEST_F(ApiClientTest, TheWholeCallHasATimeLimit) {
  // The three times work together: the reply is held for 5 s, the client gives up after 300 ms,
  // and the check allows 3 s. A client that ignored its limit would wait the full 5 s and fail,
  // while a slow machine still has ample room.
  service.script("GET", std::string(kWhoami), Reply::json(200, kv::Json::object()).with_delay(5s));
  kv::HttpLimits limits;
  limits.total = 300ms;
  const kv::ApiClient client(service.base(), limits);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.whoami(kKey);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::Network);
  EXPECT_LT(took, 3s);
}

// Nothing is sent, so no service is needed. The ".invalid" ending is reserved and never resolves.
TEST(ApiClientLimits, DefaultsAreTheAgentsSettings) {
  const kv::ApiClient client("https://example.invalid");
  EXPECT_EQ(client.limits().total, 90s);
  EXPECT_EQ(client.limits().connect, 15s);
}

// --- the request itself ------------------------------------------------------------------

TEST_F(ApiClientTest, WhoamiRequestCarriesAgentAndBearer) {
  // The extra slashes must be trimmed before the path is added. Otherwise the service would see
  // "////api/upload/whoami", and the lookup by exact path below would find no request.
  auto r = kv::ApiClient(service.base() + "///").whoami(kKey);
  ASSERT_TRUE(r) << r.error().display();
  const auto seen = service.requests_to(kWhoami);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(seen[0].header("User-Agent"), std::string(kv::kUserAgent));
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(r->name, "Tester");
}

TEST_F(ApiClientTest, UploadAppSettings) {
  const kv::ApiClient client(service.base());
  ASSERT_TRUE(kv::upload_app_settings(client, kKey, true));
  auto seen = service.requests_to("/api/upload/settings/app");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(kKey));
  // The raw text is compared, not parsed JSON, so the value must be a real boolean and the body
  // must hold no spaces or further members.
  EXPECT_EQ(seen[0].body, R"({"auto_update":true})");
  EXPECT_EQ(service.site_settings()["app"]["auto_update"], true);

  ASSERT_TRUE(kv::upload_app_settings(client, kKey, false));
  // Both uploads are on record by now, so the latest one is taken.
  EXPECT_EQ(service.requests_to("/api/upload/settings/app").back().body, R"({"auto_update":false})");

  // Only 200 is success.
  service.script_once("POST", "/api/upload/settings/app", Reply::json(201, kv::Json::object()));
  // The scripted body is an empty object with no error code, so the code is made from the status,
  // giving "http_201", and the message stays empty.
  auto created = kv::upload_app_settings(client, kKey, true);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), ApiError::rejected("http_201", "", 201));

  // The service refuses a wrong key.
  auto refused = kv::upload_app_settings(client, "kvu_other", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ApiError::Kind::Unauthorized);

  auto down = kv::upload_app_settings(kv::ApiClient("http://127.0.0.1:" + std::to_string(dead_port())), kKey, true);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, ApiError::Kind::Network);
}

TEST_F(ApiClientTest, GenericCallGivesEveryStatusBack) {
  const kv::ApiClient client(service.base());
  service.script_once("POST", "/api/upload/installed", Reply::json(409, kv::Json{{"error", {{"code", "duplicate"}}}}));
  // The keys are given as b, then a, so that the check on the sent body can show the sorting.
  auto r = client.call("/api/upload/installed", kKey, kv::Json{{"b", 1}, {"a", "x"}});
  ASSERT_TRUE(r);
  // The same status from whoami would be an error; here the result holds a value for it, and the
  // caller has to look at the status itself.
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(kv::api_error_code(r->body), "duplicate");
  // Compact JSON, keys sorted.
  EXPECT_EQ(service.requests_to("/api/upload/installed").back().body, R"({"a":"x","b":1})");
}

// --- plain http only on a loopback base ------------------------------------------------------

// The real transport library, with the options of `g_refused` refused as a library that does not
// know them refuses them; the protocols set, by either option, are kept.
std::set<CURLoption> g_refused;
// Holds attempts in the order they were made, refused ones included: the text as given for the
// newer option, "mask" and the number for the older one.
std::vector<std::string> g_protocols_set;

// Stands in for the library's easy_setopt, so it must be variadic like it. The arguments of such a
// call can't be handed on as they are; the one value has to be read with its exact type and passed
// again. As a plain function pointer carries no state, the refused options and the record are
// globals.
CURLcode setopt_refusing(CURL* handle, CURLoption option, ...) {
  std::va_list args;
  va_start(args, option);
  // The pointer is taken from the shared library, not from the altered copy in RefusingLibrary,
  // whose easy_setopt is this very function and would call itself without end.
  const kv::platform::CurlLibrary& real = *kv::platform::curl_library();
  // Stays as the answer for a refused option, which is what libcurl returns for an option it
  // doesn't know.
  CURLcode rc = CURLE_UNKNOWN_OPTION;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool protocols = option == CURLOPT_PROTOCOLS_STR || option == CURLOPT_PROTOCOLS;
#pragma GCC diagnostic pop
  // The argument's type follows from the option's number.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    // libcurl numbers its options in bands of 10000 by argument type. CURLOPT_PROTOCOLS is 181 and
    // so lands here as a long, while CURLOPT_PROTOCOLS_STR is 10318 and lands in the pointer
    // branch.
    const long value = va_arg(args, long);
    // Recorded before the refusal is checked, so a test can see that an option was tried even when
    // the library turned it down.
    if (protocols) g_protocols_set.push_back(fmt::format("mask {}", value));
    if (!g_refused.contains(option)) rc = real.easy_setopt(handle, option, value);
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    void* value = va_arg(args, void*);
    if (protocols) g_protocols_set.push_back(static_cast<const char*>(value));
    if (!g_refused.contains(option)) rc = real.easy_setopt(handle, option, value);
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Function = void (*)();
    // The callback's true signature doesn't matter, as the pointer is only passed on and never
    // called here. It is read as a function pointer because object pointers need not have the same
    // form.
    const Function value = va_arg(args, Function);
    if (!g_refused.contains(option)) rc = real.easy_setopt(handle, option, value);
  } else if (option < CURLOPTTYPE_BLOB) {
    // This type can be wider than long on some platforms, so reading it as a long could lose part
    // of the value.
    const curl_off_t value = va_arg(args, curl_off_t);
    if (!g_refused.contains(option)) rc = real.easy_setopt(handle, option, value);
  } else {
    void* value = va_arg(args, void*);
    if (!g_refused.contains(option)) rc = real.easy_setopt(handle, option, value);
  }
  va_end(args);
  return rc;
}

// The real library, with the options of `refused` unknown to it, as to an older libcurl.
struct RefusingLibrary {
  // Works on a copy of the function table, so the shared library stays as it is for other clients
  // and for the forwarding above.
  explicit RefusingLibrary(std::set<CURLoption> refused) : library(*kv::platform::curl_library()) {
    g_refused = std::move(refused);
    g_protocols_set.clear();
    library.easy_setopt = setopt_refusing;
  }
  // Only the refusals are dropped. The recorded protocols stay until the next wrapper is built or
  // a test clears them.
  ~RefusingLibrary() { g_refused.clear(); }
  // Clients are given a pointer to this member, so the wrapper has to outlive each client made
  // with it.
  kv::platform::CurlLibrary library;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
constexpr CURLoption kProtocolsMask = CURLOPT_PROTOCOLS;
#pragma GCC diagnostic pop

TEST_F(ApiClientTest, PlainHttpOnlyForALoopbackBaseWithAPort) {
  // The wrapper dereferences this pointer unchecked, so a missing library must end the test here
  // instead of crashing it.
  ASSERT_NE(kv::platform::curl_library(), nullptr);
  // The rule holds over the library as it is, and over one that knows only the older option (as
  // before libcurl 7.85), which then carries the same protocols.
  const struct {
    const char* name;
    std::set<CURLoption> refused;
    // The protocol options expected for one request, in order. Where the text option is refused,
    // the text is still listed first, followed by the mask: HTTPS alone is 2, HTTP with HTTPS is 1
    // | 2 = 3.
    std::vector<std::string> set_https, set_both;
  } libraries[] = {
      {"this libcurl", {}, {"https"}, {"http,https"}},
      {"a libcurl without the protocols as text", {CURLOPT_PROTOCOLS_STR},
       {"https", fmt::format("mask {}", CURLPROTO_HTTPS)},
       {"http,https", fmt::format("mask {}", CURLPROTO_HTTP | CURLPROTO_HTTPS)}},
  };
  for (const auto& l : libraries) {
    SCOPED_TRACE(l.name);
    // Built inside the loop so that the destructor clears the refusals before the next library
    // sets its own.
    RefusingLibrary library(l.refused);
    plain_http_only_for_a_loopback_base(&library.library, l.set_https, l.set_both);
  }
}

// Where the library takes neither option, nothing is sent at all.
TEST_F(ApiClientTest, NoRequestWithoutTheProtocolRule) {
  const std::string port = std::to_string(service.port());
  RefusingLibrary library({CURLOPT_PROTOCOLS_STR, kProtocolsMask});
  // One base of each kind: the first may use plain http, while the path after the port makes the
  // second https only. Both have to fail when neither option can be set.
  for (const std::string& base : {"http://127.0.0.1:" + port, "http://127.0.0.1:" + port + "/api"}) {
    SCOPED_TRACE(base);
    const kv::ApiClient client(base, {}, kv::ProxyUse::Never, &library.library);
    auto r = client.whoami(kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiError::Kind::Network);
    EXPECT_NE(r.error().display().find("cannot be held to"), std::string::npos) << r.error().display();
    kv::HttpRequest request;
    request.url = base + std::string(kWhoami);
    // The lower-level call is held to the same rule, so the check isn't tied to whoami.
    EXPECT_FALSE(client.send(request));
  }
  EXPECT_TRUE(service.requests().empty());
}

void ApiClientTest::plain_http_only_for_a_loopback_base(const kv::platform::CurlLibrary* library,
                                                        const std::vector<std::string>& set_https,
                                                        const std::vector<std::string>& set_both) {
  const std::string port = std::to_string(service.port());
  struct Case {
    std::string base;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port, true},
      {"http://127.0.0.1:" + port + "//", true},
      {"http://localhost:" + port, true},
      {"http://127.0.0.1:" + port + "/api", false},        // a path after the port
      {"http://127.0.0.1:" + port + "@127.0.0.1:" + port, false},  // an "@" after the prefix
      {"HTTP://127.0.0.1:" + port, false},                 // scheme in capitals
      {"http://LOCALHOST:" + port, false},                 // host in capitals
      {"http://user@127.0.0.1:" + port, false},
      {"http://127.0.0.2:" + port, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    service.clear_requests();
    // The wrapper is shared by all the bases, so the record is emptied for each one; otherwise the
    // options of earlier requests would pile up in the comparison.
    g_protocols_set.clear();
    const kv::ApiClient client(c.base, {}, kv::ProxyUse::FromEnvironment, library);
    EXPECT_EQ(client.https_only(), !c.allowed);
    auto r = client.whoami(kKey);
    // Checked for refused bases too: the client still sets the https-only protocols, and the http
    // address then fails against them as a network error.
    EXPECT_EQ(g_protocols_set, c.allowed ? set_both : set_https);
    if (c.allowed) {
      EXPECT_TRUE(r) << r.error().display();
      EXPECT_EQ(service.requests().size(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ApiError::Kind::Network);
      // Refused before anything reached the service.
      EXPECT_TRUE(service.requests().empty());
    }
  }
}

TEST(ApiBase, TrailingSlashesAndLoopbackRule) {
  EXPECT_EQ(kv::trim_trailing_slashes("https://korvane.gg"), "https://korvane.gg");
  EXPECT_EQ(kv::trim_trailing_slashes("https://korvane.gg/"), "https://korvane.gg");
  EXPECT_EQ(kv::trim_trailing_slashes("https://korvane.gg///"), "https://korvane.gg");
  // The trimming has no lower bound, so a base of nothing but slashes ends up empty.
  EXPECT_EQ(kv::trim_trailing_slashes("///"), "");
  EXPECT_EQ(kv::ApiClient("https://korvane.gg//").base(), "https://korvane.gg");

  EXPECT_TRUE(kv::is_loopback_http_base("http://127.0.0.1:"));  // an empty rest qualifies
  EXPECT_TRUE(kv::is_loopback_http_base("http://localhost:8080"));
  // The colon is part of the required prefix, so a loopback host without one does not qualify,
  // even though http has a default port.
  EXPECT_FALSE(kv::is_loopback_http_base("http://127.0.0.1"));
  EXPECT_FALSE(kv::is_loopback_http_base("http://localhost"));
  EXPECT_FALSE(kv::is_loopback_http_base("https://127.0.0.1:8080"));
  EXPECT_FALSE(kv::is_loopback_http_base("http://127.0.0.1:80/x"));
  EXPECT_TRUE(kv::ApiClient("https://korvane.gg").https_only());
}

TEST_F(ApiClientTest, ProxyFromTheEnvironment) {
  // The service stands in for a proxy: a request for a dead address reaches it in proxy form.
  const std::string target = "http://127.0.0.1:" + std::to_string(dead_port());
  // The target's port is dead, so a request can be recorded only if it went by way of the proxy.
  fake.set_env("HTTP_PROXY", service.base());
  {
    auto r = kv::ApiClient(target).whoami(kKey);
    const auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    // A request to a proxy carries the whole URL in its first line, so the path is searched for
    // instead of compared.
    EXPECT_NE(seen[0].path.find("/api/upload/whoami"), std::string::npos) << seen[0].path;
  }
  service.clear_requests();
  // HTTP_PROXY is still set. The exception for the target's host must win, which sends the request
  // straight to the dead port and leaves the service's record empty.
  fake.set_env("NO_PROXY", "127.0.0.1");
  auto r = kv::ApiClient(target).whoami(kKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::Network);
  EXPECT_TRUE(service.requests().empty());
}

// --- reading a reply --------------------------------------------------------------------------

kv::HttpReply reply_with(uint16_t status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  // The fields that mark a failed or oversized body keep their defaults; tests that need them set
  // them afterwards.
  kv::HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TEST(ReadResponseJson, RetryAfterHeaderSyntax) {
  struct Case {
    std::string value;
    // Empty means that the header is to be ignored altogether, not read as zero; "0" is a valid
    // value of its own.
    std::optional<uint64_t> seconds;
  };
  // Accepted are decimal digits with at most one leading plus and with spaces or tabs around them.
  // The two long numbers mark the edge: 2^64 - 1 still fits, one more is dropped and not clamped.
  const std::vector<Case> cases = {
      {"30", 30},
      {"+30", 30},
      {" \t30 \t", 30},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // beyond 64 bits
      {"++30", std::nullopt},
      {"+", std::nullopt},
      {"-5", std::nullopt},
      {"30s", std::nullopt},
      {"3 0", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"3\x7f", std::nullopt},   // not visible ASCII
      {"\xc3\xa9" "3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto out = kv::read_response_json(reply_with(429, "", {{"Retry-After", c.value}}));
    if (c.seconds) {
      // The body was empty, so this object is built from the header alone. It has the shape of the
      // service's own errors, with empty code and message, so later code can read the wait from
      // one place.
      EXPECT_EQ(out.body, (kv::Json{{"error", {{"code", ""}, {"message", ""}, {"retry_after_s", *c.seconds}}}}));
    } else {
      EXPECT_TRUE(out.body.is_null());
    }
  }
}

TEST(ReadResponseJson, BodyRules) {
  // The first retry-after counts, in any letter case.
  auto first = kv::read_response_json(reply_with(503, "null", {{"RETRY-AFTER", "4"}, {"retry-after", "9"}}));
  // The body "null" is valid JSON but not an object, so it is replaced by one made from the
  // header.
  EXPECT_EQ(first.body["error"]["retry_after_s"], 4u);
  // Only white space after the value; anything else is no JSON.
  EXPECT_EQ(kv::read_response_json(reply_with(200, " {\"a\":1}\r\n\t", {})).body, (kv::Json{{"a", 1}}));
  EXPECT_TRUE(kv::read_response_json(reply_with(200, "{\"a\":1} x", {})).body.is_null());
  EXPECT_TRUE(kv::read_response_json(reply_with(200, "", {})).body.is_null());
  // A body that failed to read counts as empty.
  auto failed = reply_with(200, "{\"a\":1}", {});
  // The text itself would parse, so a null result can only come from this mark. The size mark
  // below is tested in the same way.
  failed.body_error = "transfer closed";
  EXPECT_TRUE(kv::read_response_json(failed).body.is_null());
  auto big = reply_with(200, "{\"a\":1}", {});
  big.body_too_large = true;
  EXPECT_TRUE(kv::read_response_json(big).body.is_null());
  // A repeated key keeps its last value.
  EXPECT_EQ(kv::read_response_json(reply_with(200, R"({"a":1,"a":2})", {})).body, (kv::Json{{"a", 2}}));
}

TEST(ApiErrorText, DisplayTexts) {
  EXPECT_EQ(ApiError::network("Couldn't connect").display(), "can't reach korvane.gg (Couldn't connect)");
  EXPECT_EQ(ApiError::unauthorized("revoked").display(), "upload key not accepted (revoked)");
  // The colon and space stay even when the message is empty, so the text ends in a blank.
  EXPECT_EQ(ApiError::rejected("http_404", "", 404).display(), "refused 404 http_404: ");
  EXPECT_EQ(ApiError::rejected("bad", "why", 400).display(), "refused 400 bad: why");
  EXPECT_EQ(ApiError::busy(429, 120, "").display(), "busy 429, retry in 120s: ");
  EXPECT_EQ(ApiError::busy(500, 300, "down").display(), "busy 500, retry in 300s: down");
}

TEST(ApiErrorFromStatus, MembersOfOtherTypesCountAsAbsent) {
  // Each member is present but of the wrong type. The retry time is the text "7", so the 429 case
  // below falls back to 120 and not to 7.
  const kv::Json odd = kv::Json::parse(R"({"error":{"code":5,"message":["m"],"retry_after_s":"7"}})");
  EXPECT_EQ(ApiError::from_status(400, odd), ApiError::rejected("http_400", "", 400));
  EXPECT_EQ(ApiError::from_status(401, odd), ApiError::unauthorized(""));
  EXPECT_EQ(ApiError::from_status(429, odd), ApiError::busy(429, 120, ""));
  // Here "error" is itself a text, so looking for members inside it must give nothing rather than
  // fail.
  EXPECT_EQ(ApiError::from_status(400, kv::Json{{"error", "flat"}}), ApiError::rejected("http_400", "", 400));
  EXPECT_EQ(kv::api_error_code(kv::Json::array()), "");
  // 599 and 499 are the upper ends of their ranges: the first is still busy with the 300 second
  // wait, the second still rejected. A null body stands for a reply without usable JSON.
  EXPECT_EQ(ApiError::from_status(599, kv::Json()), ApiError::busy(599, 300, ""));
  EXPECT_EQ(ApiError::from_status(499, kv::Json()), ApiError::rejected("http_499", "", 499));
}

}  // namespace
