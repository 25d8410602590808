// The control server on a real socket: the request gate, the security headers, the body cap,
// and control.json, written again until it is.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/app_state.hpp"
#include "app/control_client.hpp"
#include "app/control_file.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "outbox/gzip.hpp"
#include "support/app_home.hpp"
#include "support/descriptors.hpp"
#include "support/file_mode.hpp"
#include "support/korvane_process.hpp"
#include "support/raw_http.hpp"
#include "support/regex_match.hpp"
#include "ui/control_server.hpp"
#include "ui/routes.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using testing::raw_exchange;
using testing::RawReply;

// Answers what reached it, so a test sees exactly what passed the gate.
RouteResult echo_router(std::string_view method, std::string_view path, const Json& body, AppState&) {
  // The path picks the failure, so a test chooses one just by its target. This one hands back an
  // error value instead of throwing; GateTable expects it as status 400 with the text wrapped as
  // {"error":"it failed"}.
  if (path == "/api/fail") return route_error_from_text("it failed");
  // An exception with a text of its own, so a test can tell whether that text leaks into the
  // reply.
  if (path == "/api/throw") throw std::runtime_error("the route failed");
  // An int is not derived from std::exception, so a handler for that type alone would let this one
  // through; the server has to catch it as well.
  if (path == "/api/throw-other") throw 56;
  // The expected strings in the tests list the keys as body, method, path: the reply has them
  // sorted by name, not in the order written here. A body of null means the route was given no
  // usable JSON.
  return Json{{"method", std::string(method)}, {"path", std::string(path)}, {"body", body}};
}

// Each test gets a server of its own on a port of its own, running inside the test process with
// echo_router behind the gate. That is why tests can compare its pid with getpid() and find its
// sockets among their own descriptors.
class ControlServerTest : public ::testing::Test, protected testing::AppHomeTest {
 protected:
  // A fatal failure in here makes GoogleTest skip the test body but still run TearDown, so the
  // members must be in a state that TearDown can handle from the first line on.
  void SetUp() override {
    auto started = start_control_server(app, echo_router);
    ASSERT_TRUE(started) << started.error();
    // The handle moves into the fixture, because TearDown and the tests need the server, port and
    // token after this function has returned.
    server = std::move(*started);
    // The port is kept as text too, since header lines are built by joining strings; server.port
    // stays the number for socket calls.
    port = std::to_string(server.port);
  }
  // The handle is still null when SetUp failed before the move, and then there is nothing to stop.
  void TearDown() override {
    if (server.server) stop_control_server(*server.server);
  }

  // A request with the right Host and token unless the test gives its own header lines.
  std::string request(std::string_view method, std::string_view target, std::string_view headers = "",
                      std::string_view body = "") const {
    // Header lines are pasted in as given and nothing is added for the caller: without a Host line
    // the request has none, which the "no host" case relies on. Each given line must bring its own
    // CRLF, or it would run into Content-Length. The length is sent even when it is 0.
    return fmt::format("{} {} HTTP/1.1\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", method, target,
                       headers, body.size(), body);
  }
  // The two lines the gate wants for an API route. The token differs from server to server, so
  // this reads the fixture's own instead of a constant.
  std::string good_headers() const {
    return fmt::format("Host: 127.0.0.1:{}\r\nX-KV-Token: {}\r\n", port, server.token);
  }
  RawReply send(std::string_view raw) const { return raw_exchange(server.port, raw); }

  // Declared before app because members are initialised in order of declaration and app's
  // initialiser reads channel.first. Holding the pair here also keeps the receiving end alive for
  // the whole test.
  std::pair<CommandChannel::Sender, CommandChannel::Receiver> channel = CommandChannel::make();
  std::shared_ptr<AppState> app = std::make_shared<AppState>(Settings::defaults(), channel.first);
  // Declared after app and so destroyed before it, though TearDown has normally stopped the server
  // by then.
  ControlServerStarted server;
  std::string port;
};

// Called for pages, API replies, refusals and failures alike: the headers belong to the reply
// whatever its status, so a new way of answering should be checked with this too.
void expect_security_headers(const RawReply& r) {
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("Content-Security-Policy"), std::string(kControlCsp));
  // The line above compares the reply with the very constant the server uses, so it would still
  // pass if the policy itself were edited. The fixed length makes such an edit fail here and ask
  // for a deliberate change.
  EXPECT_EQ(kControlCsp.size(), 176u);
  // The names are searched without regard to case and only at their start. A single Access-Control
  // header could tell a browser to let another origin's page read the reply, so none may appear,
  // not even on the answer to a preflight.
  for (const auto& [name, value] : r.headers)
    EXPECT_FALSE(testing::search_ignoring_case(name, "^access-control-")) << name;
}

// One request per row, each on the same running server. Rows that differ in a single detail from
// an accepted one show which detail the gate looks at, so keep the rest of a new row valid.
TEST_F(ControlServerTest, GateTable) {
  const std::string token = server.token;
  std::string off_by_one = token;
  // Swaps the last character for another hex digit: a token ending in 0 now ends in 1, and any
  // other ending becomes 0. Length and alphabet stay right, so only a comparison that reaches the
  // last character can refuse it.
  off_by_one.back() = off_by_one.back() == '0' ? '1' : '0';
  // The Host line alone, without the token, for rows that leave the token out or write it in some
  // other way.
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string api_ok = R"({"body":null,"method":"GET","path":"/api/x"})";
  // Thirty-two lower-case hex digits, the shape the gate accepts. The letters at its end matter:
  // they are what the row with capitals changes.
  const std::string kChallenge = "00112233445566778899aabbccddeeff";
  const std::string challenge = "X-KV-Challenge: " + kChallenge + "\r\n";
  const std::string proof_path(kInstanceProofPath);
  // The expected proof is computed from the token and the challenge by the same function, so a
  // caller who knows the token can check the answer without the token itself ever being sent.
  const std::string proof = dump_compact(Json{{"proof", instance_proof(token, kChallenge)}});
  const auto ascii_upper = [](std::string t) {
    // toupper takes an int that must fit an unsigned char; the cast keeps a negative char from
    // being passed, which would be undefined behaviour.
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  };
  // The rows also pin the order of the checks. A wrong Host gives 421 even with the right token,
  // and even on the proof path, so Host is judged first. A preflight with a foreign Origin and no
  // token gets the same 403 as any other refusal, with no special answer for OPTIONS.
  const struct {
    std::string name, method, target, headers;
    int status;
    std::string body;  // empty: the page
  } cases[] = {
      // Host: the first one, byte for byte, with the port.
      {"loopback host", "GET", "/", host, 200, ""},
      {"localhost", "GET", "/", "Host: localhost:" + port + "\r\n", 200, ""},
      {"localhost in capitals", "GET", "/", "Host: LOCALHOST:" + port + "\r\n", 421, "wrong host"},
      {"no port", "GET", "/", "Host: 127.0.0.1\r\n", 421, "wrong host"},
      {"leading zero", "GET", "/", "Host: 127.0.0.1:0" + port + "\r\n", 421, "wrong host"},
      {"no host", "GET", "/", "", 421, "wrong host"},
      {"wrong first of two", "GET", "/", "Host: example.com\r\n" + host, 421, "wrong host"},
      {"right first of two", "GET", "/", host + "Host: example.com\r\n", 200, ""},
      {"wrong host on the api", "GET", "/api/x", "Host: evil:" + port + "\r\nX-KV-Token: " + token + "\r\n", 421,
       "wrong host"},
      // Paths: exact, no decoding, the query cut.
      {"query", "GET", "/?x", host, 200, ""},
      {"index", "POST", "/index.html?a=b", host, 200, ""},
      {"index short of a letter", "GET", "/index.htm", host, 404, "not found"},
      {"asset in capitals", "GET", "/FAVICON.ICO", host, 404, "not found"},
      {"api without slash", "GET", "/api", host, 404, "not found"},
      {"art folder", "GET", "/art/", host, 404, "not found"},
      {"encoded page", "GET", "/%69ndex.html", host, 404, "not found"},
      {"api root", "GET", "/api/", host + "X-KV-Token: " + token + "\r\n", 200,
       R"({"body":null,"method":"GET","path":"/api/"})"},
      {"api not decoded", "GET", "/api/%78?q=1", host + "X-KV-Token: " + token + "\r\n", 200,
       R"({"body":null,"method":"GET","path":"/api/%78"})"},
      // Origin.
      {"own origin", "GET", "/api/x", host + "Origin: http://127.0.0.1:" + port + "\r\nX-KV-Token: " + token + "\r\n",
       200, api_ok},
      {"localhost origin", "GET", "/api/x",
       host + "Origin: http://localhost:" + port + "\r\nX-KV-Token: " + token + "\r\n", 200, api_ok},
      {"null origin", "GET", "/api/x", host + "Origin: null\r\nX-KV-Token: " + token + "\r\n", 403,
       R"({"error":"forbidden"})"},
      {"https origin", "GET", "/api/x",
       host + "Origin: https://127.0.0.1:" + port + "\r\nX-KV-Token: " + token + "\r\n", 403,
       R"({"error":"forbidden"})"},
      {"origin with a slash", "GET", "/api/x",
       host + "Origin: http://127.0.0.1:" + port + "/\r\nX-KV-Token: " + token + "\r\n", 403,
       R"({"error":"forbidden"})"},
      {"other site", "GET", "/api/x", host + "Origin: https://example.com\r\nX-KV-Token: " + token + "\r\n", 403,
       R"({"error":"forbidden"})"},
      // Token.
      {"no token", "GET", "/api/x", host, 403, R"({"error":"forbidden"})"},
      {"one character off", "GET", "/api/x", host + "X-KV-Token: " + off_by_one + "\r\n", 403,
       R"({"error":"forbidden"})"},
      {"short", "GET", "/api/x", host + "X-KV-Token: " + token.substr(1) + "\r\n", 403, R"({"error":"forbidden"})"},
      {"long", "GET", "/api/x", host + "X-KV-Token: " + token + "0\r\n", 403, R"({"error":"forbidden"})"},
      {"empty", "GET", "/api/x", host + "X-KV-Token: \r\n", 403, R"({"error":"forbidden"})"},
      {"name in lower case", "GET", "/api/x", host + "x-kv-token: " + token + "\r\n", 200, api_ok},
      {"preflight from elsewhere", "OPTIONS", "/api/x",
       host + "Origin: https://example.com\r\nAccess-Control-Request-Method: POST\r\n", 403,
       R"({"error":"forbidden"})"},
      // A name is matched whole: one that starts with another's is not that header.
      {"a longer name before the host", "GET", "/", "Hostname: 127.0.0.1:" + port + "\r\nHost: example.com\r\n", 421,
       "wrong host"},
      {"only a longer name", "GET", "/", "Hostname: 127.0.0.1:" + port + "\r\n", 421, "wrong host"},
      {"a longer name before the origin", "GET", "/api/x",
       host + "Originator: http://127.0.0.1:" + port + "\r\nOrigin: https://example.com\r\nX-KV-Token: " + token +
           "\r\n",
       403, R"({"error":"forbidden"})"},
      {"only a longer token name", "GET", "/api/x", host + "X-KV-Token-Old: " + token + "\r\n", 403,
       R"({"error":"forbidden"})"},
      // The router's failure.
      {"route failure", "GET", "/api/fail", host + "X-KV-Token: " + token + "\r\n", 400, R"({"error":"it failed"})"},
      // The instance proof: asked without the token, answered by the gate itself, and only to a
      // well-formed challenge from no other page.
      {"proof", "GET", proof_path, host + challenge, 200, proof},
      {"proof with a query", "GET", proof_path + "?x=1", host + challenge, 200, proof},
      {"proof with the token too", "GET", proof_path, host + challenge + "X-KV-Token: " + token + "\r\n", 200, proof},
      {"proof posted", "POST", proof_path, host + challenge, 403, R"({"error":"forbidden"})"},
      {"proof from another page", "GET", proof_path, host + challenge + "Origin: https://example.com\r\n", 403,
       R"({"error":"forbidden"})"},
      {"proof without a challenge", "GET", proof_path, host, 403, R"({"error":"forbidden"})"},
      {"proof of a short challenge", "GET", proof_path, host + "X-KV-Challenge: " + kChallenge.substr(1) + "\r\n", 403,
       R"({"error":"forbidden"})"},
      {"proof of a challenge in capitals", "GET", proof_path, host + "X-KV-Challenge: " + ascii_upper(kChallenge) + "\r\n",
       403, R"({"error":"forbidden"})"},
      {"proof for another host", "GET", proof_path, "Host: evil:" + port + "\r\n" + challenge, 421, "wrong host"},
  };
  for (const auto& c : cases) {
    // Names the row in each failure message below, since all rows fail at the same lines.
    SCOPED_TRACE(c.name);
    const RawReply r = send(request(c.method, c.target, c.headers));
    EXPECT_EQ(r.status, c.status);
    // The page is far too long to write into the table, so an empty expected body stands for it.
    // No row here can therefore expect a reply that is really empty.
    if (c.body.empty()) {
      EXPECT_EQ(r.body, control_page_html());
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(r.body, c.body);
      // The gate's own 421 and 404 are plain text, while the 200, 400 and 403 replies of this
      // table carry JSON. A row with another status would need its type added here.
      EXPECT_EQ(r.header("Content-Type"), c.status == 421 || c.status == 404 ? "text/plain" : "application/json");
    }
    expect_security_headers(r);
  }
}

// A browser fetches a page's images without custom headers, so these paths have to answer on the
// Host alone.
TEST_F(ControlServerTest, AssetsNeedNoToken) {
  // Without a fixed count the loop below would pass on an empty list. Adding or removing an asset
  // means changing this number.
  ASSERT_EQ(static_assets().size(), 5u);
  for (const StaticAsset& a : static_assets()) {
    SCOPED_TRACE(a.path);
    // Checked apart from the reply: an asset embedded as nothing would otherwise match an equally
    // empty answer.
    EXPECT_FALSE(a.body.empty());
    const RawReply r = send(request("GET", a.path, "Host: localhost:" + port + "\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), std::string(a.content_type));
    EXPECT_EQ(r.body, a.body);
    expect_security_headers(r);
  }
}

// Covers both sides of the size limit and bodies that are not JSON. In each case the route still
// runs and answers 200; what changes is whether it sees a value or null.
TEST_F(ControlServerTest, BodiesAreReadUpToTheCap) {
  // The fixed parts are four bytes, two before the filler and two after it, hence size - 4. A size
  // below 4 would wrap around to a huge unsigned number.
  const auto json_of_size = [](std::size_t size) {
    // ["xxx…"] of exactly `size` bytes.
    return "[\"" + std::string(size - 4, 'x') + "\"]";
  };
  const std::string exact = json_of_size(kMaxRequestBody);
  // A body over the cap is cut, not refused. Seven bytes of JSON followed by a cap's worth of
  // blanks are cut inside the blanks, so the value still parses. A string one byte longer than the
  // cap loses its closing bracket, no longer parses and arrives as null. Text that is not valid
  // UTF-8, or holds two values, also ends as null.
  const struct {
    std::string name, body;
    Json expected;
  } cases[] = {
      {"small object", R"( {"a": 1} )", Json{{"a", 1}}},
      {"exactly the cap", exact, Json::array({std::string(kMaxRequestBody - 4, 'x')})},
      {"white space past the cap", R"({"a":1})" + std::string(kMaxRequestBody, ' '), Json{{"a", 1}}},
      {"cut at the cap", json_of_size(kMaxRequestBody + 1), nullptr},
      {"invalid UTF-8", "[\"\xff\"]", nullptr},
      {"plain words", "hello there", nullptr},
      {"no body", "", nullptr},
      {"two values", "1 2", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply r = send(request("POST", "/api/echo", good_headers(), c.body));
    // Fatal on purpose: a refusal in plain text would make the parse on the next line throw
    // instead of failing this row clearly.
    ASSERT_EQ(r.status, 200);
    // Compared as parsed values, so blanks and key order in the sent text do not matter.
    EXPECT_EQ(Json::parse(r.body)["body"], c.expected);
  }
  // A POST with no Content-Length at all.
  const RawReply none = send(fmt::format("POST /api/echo HTTP/1.1\r\n{}Connection: close\r\n\r\n", good_headers()));
  EXPECT_EQ(none.status, 200);
  // With neither a length nor a transfer coding there is no body by the rules of HTTP, so the
  // server must answer at once instead of waiting for bytes until the connection ends.
  EXPECT_EQ(Json::parse(none.body)["body"], nullptr);
}

TEST_F(ControlServerTest, OneRequestPerConnectionAndContinueOnlyAfterTheGate) {
  // Two requests on one connection: the first is answered and the connection closes, so bytes
  // after a request (a body left unread, say) are never read as a request of their own.
  const std::string one = fmt::format("GET /api/x HTTP/1.1\r\n{}\r\n", good_headers());
  // The request names no Connection header, and HTTP/1.1 keeps a connection open by default. That
  // the second request goes unanswered is therefore the server's own rule and not something the
  // client asked for.
  const int fd = testing::connect_loopback(server.port);
  ASSERT_GE(fd, 0);
  // Both requests go out together, so the second can already lie in the server's receive buffer
  // while the first is answered.
  ASSERT_TRUE(testing::send_all(fd, one + one));
  std::string got;
  char buf[65536];
  // Reads until the server closes (0) or the read fails (-1). The loop has no time limit of its
  // own: a server that kept the connection open would leave the test waiting here.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::size_t replies = 0;
  // Counts status lines. Moving one past each match keeps find from returning the same place again
  // and looping for ever.
  for (std::size_t at = 0; (at = got.find("HTTP/1.1 ", at)) != std::string::npos; ++at) ++replies;
  EXPECT_EQ(replies, 1u) << got;

  // A client waiting for "100 Continue" is refused at once when the gate refuses it, and its
  // route runs only once the body has come.
  const auto continue_reply = [&](const std::string& headers) {
    // Sends the head alone and holds the body back, then hands back the first bytes that came and,
    // if the server asked for the body, the body of its final reply.
    const int c = testing::connect_loopback(server.port);
    // The length of 7 is that of [1,2,3], sent further down. It must stay in step with that text,
    // or the server would wait for more or cut the value short.
    const std::string head =
        fmt::format("POST /api/echo HTTP/1.1\r\n{}Content-Length: 7\r\nExpect: 100-continue\r\n\r\n", headers);
    (void)testing::send_all(c, head);
    std::string first;
    // Five seconds at most for the first bytes: a server that silently waits for the body would
    // otherwise hang the test, while here it leaves the first string empty and the checks below
    // fail.
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 5000) > 0) {
      // One read suffices, since only the start of the reply is looked at.
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n > 0) first.assign(buf, static_cast<std::size_t>(n));
    }
    std::string rest;
    // The body goes out only after the interim reply. A refusal that arrives is thus proven to
    // have come with no body byte sent.
    if (first.starts_with("HTTP/1.1 100")) {
      (void)testing::send_all(c, "[1,2,3]");
      // The interim reply has already been taken off the socket, so this reads the final one. That
      // one cannot have come mixed into the first read, because the route needs a body that had
      // not been sent yet.
      rest = testing::read_reply(c).body;
    }
    ::close(c);
    return std::pair{first, rest};
  };
  // The Host is right but the token is missing, so the gate has what it needs to refuse from the
  // head alone.
  const auto refused = continue_reply("Host: 127.0.0.1:" + port + "\r\n");
  EXPECT_TRUE(refused.first.starts_with("HTTP/1.1 403")) << refused.first;
  const auto taken = continue_reply(good_headers());
  EXPECT_TRUE(taken.first.starts_with("HTTP/1.1 100")) << taken.first;
  // The echoed body shows that the route ran after the body had come, and not with null when the
  // interim reply was sent.
  EXPECT_EQ(taken.second, R"({"body":[1,2,3],"method":"POST","path":"/api/echo"})");
}

TEST_F(ControlServerTest, BodiesNotSentWholeOrInAnUnknownCodingNeverReachTheRoute) {
  // Each request is sent and the client's sending ends there; an answer comes at once either way.
  const auto half_closed = [&](const std::string& raw) {
    // EXPECT is used in this lambda because the ASSERT macros return without a value, which does
    // not compile in a function that returns a reply.
    const int fd = testing::connect_loopback(server.port);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(testing::send_all(fd, raw));
    ::shutdown(fd, SHUT_WR);
    // The wait is bounded, so a server that keeps waiting for the missing bytes fails the row
    // instead of stalling the run. Shutting down only the sending side lets the reply still come
    // back.
    const RawReply r = testing::read_reply(fd, std::chrono::seconds(5));
    ::close(fd);
    return r;
  };
  // Holds no framing header and not the blank line that ends a head: each row adds both, as the
  // framing is what it tests.
  const std::string head = "POST /api/echo HTTP/1.1\r\n" + good_headers();
  // Complete JSON of 24 bytes sent under a length of 100. It would parse, so only counting the
  // bytes shows that the sender stopped early, and a setting from half a request must not be
  // applied.
  const std::string settings = R"({"upload_combat_logs":1})";
  // A JSON value of exactly the cap's bytes, in one chunk.
  const std::string at_cap = "[\"" + std::string(kMaxRequestBody - 4, 'x') + "\"]";
  // Chunk sizes are hexadecimal, hence the x format; a decimal number would announce a different
  // length.
  const std::string at_cap_chunk = fmt::format("{:x}\r\n{}\r\n", at_cap.size(), at_cap);
  // Two kinds of refusal: 400 for a body that ends before its framing says so, 501 for a coding
  // other than a single chunked. In "a chunk cut short" the size 10 is hexadecimal and promises 16
  // bytes, of which 7 come. The coding's name is accepted in any letter case, as the row with a
  // capital C shows.
  const struct {
    std::string name, raw;
    int status;
    std::string body;
  } cases[] = {
      {"shorter than its length", head + "Content-Length: 100\r\n\r\n" + settings, 400,
       R"({"error":"incomplete request body"})"},
      {"no last chunk", head + "Transfer-Encoding: chunked\r\n\r\n7\r\n[1,2,3]\r\n", 400,
       R"({"error":"incomplete request body"})"},
      {"a chunk cut short", head + "Transfer-Encoding: chunked\r\n\r\n10\r\n[1,2,3]", 400,
       R"({"error":"incomplete request body"})"},
      // At the cap the body is not cut yet: it must still end.
      {"the cap's bytes in chunks, no last chunk", head + "Transfer-Encoding: chunked\r\n\r\n" + at_cap_chunk, 400,
       R"({"error":"incomplete request body"})"},
      {"the cap's bytes in chunks to the end", head + "Transfer-Encoding: chunked\r\n\r\n" + at_cap_chunk + "0\r\n\r\n",
       200, fmt::format(R"({{"body":{},"method":"POST","path":"/api/echo"}})", at_cap)},
      {"identity", head + "Transfer-Encoding: identity\r\n\r\n[1,2,3]", 501,
       R"({"error":"unsupported transfer encoding"})"},
      {"gzip, then chunks", head + "Transfer-Encoding: gzip, chunked\r\n\r\n7\r\n[1,2,3]\r\n0\r\n\r\n", 501,
       R"({"error":"unsupported transfer encoding"})"},
      {"two codings", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501,
       R"({"error":"unsupported transfer encoding"})"},
      {"a coding and a length", head + "Transfer-Encoding: identity\r\nContent-Length: 7\r\n\r\n[1,2,3]", 501,
       R"({"error":"unsupported transfer encoding"})"},
      {"a GET in an unknown coding", "GET /api/x HTTP/1.1\r\n" + good_headers() + "Transfer-Encoding: x\r\n\r\n", 501,
       R"({"error":"unsupported transfer encoding"})"},
      // What is sent whole still arrives.
      {"chunks to the end", head + "Transfer-Encoding: Chunked\r\n\r\n7\r\n[1,2,3]\r\n0\r\n\r\n", 200,
       R"({"body":[1,2,3],"method":"POST","path":"/api/echo"})"},
      {"its whole length", head + "Content-Length: 7\r\n\r\n[1,2,3]", 200,
       R"({"body":[1,2,3],"method":"POST","path":"/api/echo"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row uses a new connection, so bytes left over from one cannot disturb the next.
    const RawReply r = half_closed(c.raw);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    expect_security_headers(r);
  }
  // Without a token the gate's refusal comes first.
  EXPECT_EQ(half_closed("POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nTransfer-Encoding: identity\r\n\r\n")
                .status,
            403);
}

// Raw requests as a client could write them, each sent whole and its sending then ended: header
// values are compared exactly as they came, a body reaches its route only when its framing is
// sound, and nothing unpacks or decodes it on the way.
TEST_F(ControlServerTest, RequestsAsTheyComeOnTheWire) {
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string tokened = good_headers();
  const std::string post = "POST /api/echo HTTP/1.1\r\n" + tokened;
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // Builds the route's reply around a piece of JSON text. Doubled braces are fmt's way of writing
  // a single one. The given text must be in the compact form the server prints, since the replies
  // are compared as strings.
  const auto echoed = [](std::string_view method, const std::string& body_json) {
    return fmt::format(R"({{"body":{},"method":"{}","path":"/api/echo"}})", body_json, method);
  };
  const std::string incomplete = R"({"error":"incomplete request body"})";
  const std::string forbidden = R"({"error":"forbidden"})";
  std::string escaped_token;
  // Writes each character as a percent escape: the letter a becomes %61. A server that decoded
  // header values would arrive at the right token and answer 200, so the 403 proves that it
  // compares them undecoded.
  for (const char c : server.token) escaped_token += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  // The packed bytes hold valid JSON. Had anything unpacked them, the route would echo [1,2,3];
  // the expected null shows that it was given the packed bytes as they are.
  const std::string gzipped = *gzip_compress("[1,2,3]");
  // Well-formed for the boundary b, so that a null body means the form was not interpreted, and
  // not that it was broken.
  const std::string multipart_body =
      "--b\r\nContent-Disposition: form-data; name=\"upload_combat_logs\"\r\n\r\ntrue\r\n--b--\r\n";
  // A JSON value, then blanks past the cap: it is cut there and still parses.
  const std::string over_the_cap = R"({"a":1})" + std::string(kMaxRequestBody + 100, ' ');
  // The whole text as a single chunk followed by the last chunk. The framing is sound to the end;
  // only the body inside it goes past the cap.
  const std::string over_the_cap_chunked = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", over_the_cap.size(), over_the_cap);
  // The same head with the older version in its request line. Chunked coding does not exist in
  // HTTP/1.0, so the rows with a Transfer-Encoding expect 400 where HTTP/1.1 would accept or
  // answer 501.
  const std::string http10 = "POST /api/echo HTTP/1.0\r\n" + tokened;
  const std::string bad_request = "bad request";
  // The cap's bytes of JSON in chunks of 1,000 bytes, each chunk line padded to 1,000 bytes with an
  // extension: sound framing that, with the body, is more than twice the cap on the wire.
  const std::string at_cap = "[\"" + std::string(kMaxRequestBody - 4, 'x') + "\"]";
  std::string long_lines;
  // Steps through the text 1,000 bytes at a time; substr shortens the last piece by itself when
  // less is left, and its size line is worked out from the piece.
  for (std::size_t at = 0; at < at_cap.size(); at += 1000) {
    const std::string piece = at_cap.substr(at, 1000);
    const std::string size = fmt::format("{:x}", piece.size());
    // The filler brings the line to 1,000 bytes with its CRLF: a full piece has the size 3e8, so 3
    // digits, 1 semicolon, 994 letters and 2 line-end bytes. The 3 taken off are the semicolon and
    // the CRLF.
    long_lines += fmt::format("{};{}\r\n{}\r\n", size, std::string(1000 - size.size() - 3, 'e'), piece);
  }
  // Two bytes before the filler and the CRLF after it make the 4 taken off, so the line is exactly
  // kMaxChunkLine long with its line end counted. The "a byte longer" row puts one more letter in,
  // which must tip it over the bound.
  const std::string line_at_bound = "1;" + std::string(kMaxChunkLine - 4, 'e') + "\r\n";

  // Two rows with too great a length end differently. With 100 announced and 7 bytes sent, the
  // body is incomplete: 400. With 100,000,000 announced and one byte more than the cap sent, the
  // server has all it will keep before the sending stops, so the cut body is taken: 200. The cap
  // thus decides before the announced length does.
  const struct {
    std::string name, raw;
    int status;
    std::string body;  // empty: the page
    // Set only where an interim reply must come first. Left false it is still checked, so the
    // HTTP/1.0 row that expects one proves that none is sent.
    bool interim = false;
  } cases[] = {
      // Header values exactly as sent: no percent-decoding, no unfolding.
      {"host escaped", "GET /api/x HTTP/1.1\r\nHost: 127.0.0.1%3A" + port + "\r\nX-KV-Token: " + server.token +
                           "\r\n\r\n",
       421, "wrong host"},
      {"localhost escaped", "GET / HTTP/1.1\r\nHost: localhost%3a" + port + "\r\n\r\n", 421, "wrong host"},
      {"token as sent", post + "Content-Length: 2\r\n\r\n{}", 200, echoed("POST", "{}")},
      {"token written as escapes", "POST /api/echo HTTP/1.1\r\n" + host + "X-KV-Token: " + escaped_token +
                                       "\r\nContent-Length: 2\r\n\r\n{}",
       403, forbidden},
      {"origin escaped", "POST /api/echo HTTP/1.1\r\n" + tokened + "Origin: http%3A%2F%2F127.0.0.1%3A" + port +
                             "\r\nContent-Length: 2\r\n\r\n{}",
       403, forbidden},
      {"host folded", "GET / HTTP/1.1\r\nHost:\r\n 127.0.0.1:" + port + "\r\n\r\n", 400, "bad request"},
      {"token folded", "GET /api/x HTTP/1.1\r\n" + host + "X-KV-Token:\r\n\t" + server.token + "\r\n\r\n", 400,
       "bad request"},
      {"blanks around a value", "GET / HTTP/1.1\r\nHost: \t127.0.0.1:" + port + " \t\r\n\r\n", 200, ""},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : 127.0.0.1:" + port + "\r\n\r\n", 400, "bad request"},
      {"lines ended by line feeds", "GET / HTTP/1.1\nHost: 127.0.0.1:" + port + "\n\r\n", 400, "bad request"},
      {"no request line", "\r\n" + host + "\r\n", 400, "bad request"},

      // Chunked framing: anything but sound chunks ends at 400 and never reaches the route.
      {"data then X", chunked + "7\r\n[1,2,3]X0\r\n\r\n", 400, incomplete},
      {"data then a lone CR", chunked + "7\r\n[1,2,3]\r", 400, incomplete},
      {"data then garbage", chunked + "7\r\n[1,2,3]GARBAGE\r\n0\r\n\r\n", 400, incomplete},
      {"size with 0x", chunked + "0x7\r\n[1,2,3]\r\n0\r\n\r\n", 400, incomplete},
      {"a line feed quoted in an extension", chunked + "7;a=\"q\nr\"\r\n[1,2,3]\r\n0\r\n\r\n", 400, incomplete},
      {"size with a sign", chunked + "+7\r\n[1,2,3]\r\n0\r\n\r\n", 400, incomplete},
      {"size with letters after", chunked + "7ZZ\r\n[1,2,3]\r\n0\r\n\r\n", 400, incomplete},
      {"size with a blank after", chunked + "7 \r\n[1,2,3]\r\n0\r\n\r\n", 400, incomplete},
      {"size past 64 bits", chunked + "10000000000000007\r\n[1,2,3]\r\n0\r\n\r\n", 400, incomplete},
      {"no size", chunked + "\r\n[1,2,3]\r\n0\r\n\r\n", 400, incomplete},
      {"last chunk without its end", chunked + "7\r\n[1,2,3]\r\n0\r\n", 400, incomplete},
      {"a trailer cut short", chunked + "7\r\n[1,2,3]\r\n0\r\nX-T: 1\r\n", 400, incomplete},
      {"a length shorter than sent", post + "Content-Length: 100\r\n\r\n[1,2,3]", 400, incomplete},

      // Sound bodies.
      {"plain length", post + "Content-Length: 7\r\n\r\n[1,2,3]", 200, echoed("POST", "[1,2,3]")},
      {"the same length twice", post + "Content-Length: 7, 7\r\nContent-Length: 7\r\n\r\n[1,2,3]", 200,
       echoed("POST", "[1,2,3]")},
      {"two lengths", post + "Content-Length: 7, 8\r\n\r\n[1,2,3]", 400, "bad request"},
      {"chunked", chunked + "3\r\n[1,\r\n4\r\n2,3]\r\n0\r\n\r\n", 200, echoed("POST", "[1,2,3]")},
      {"chunk extensions", chunked + "3;a=b\r\n[1,\r\n4 ; x ; y=\"q ; z\"\r\n2,3]\r\n000;end\r\n\r\n", 200,
       echoed("POST", "[1,2,3]")},
      {"a trailer", chunked + "7\r\n[1,2,3]\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n", 200, echoed("POST", "[1,2,3]")},
      {"upper-case hex", chunked + "A\r\n[1,2,3,40]\r\n0\r\n\r\n", 200, echoed("POST", "[1,2,3,40]")},
      {"an empty length", post + "Content-Length: 0\r\n\r\n", 200, echoed("POST", "null")},
      {"only the last chunk", chunked + "0\r\n\r\n", 200, echoed("POST", "null")},
      {"expecting continue", post + "Expect: 100-continue\r\nContent-Length: 7\r\n\r\n[1,2,3]", 200,
       echoed("POST", "[1,2,3]"), true},
      {"cut at the cap", post + fmt::format("Content-Length: {}\r\n\r\n", over_the_cap.size()) + over_the_cap, 200,
       echoed("POST", R"({"a":1})")},
      {"chunks cut at the cap", chunked + over_the_cap_chunked, 200, echoed("POST", R"({"a":1})")},
      {"a length past what comes, cut at the cap",
       post + "Content-Length: 100000000\r\n\r\n" + over_the_cap.substr(0, kMaxRequestBody + 1), 200,
       echoed("POST", R"({"a":1})")},

      // Bodies are the bytes sent: nothing is unpacked.
      {"gzip not undone", post + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzipped.size()) +
                              "\r\n\r\n" + gzipped,
       200, echoed("POST", "null")},
      {"a coding named but not used", post + "Content-Encoding: gzip\r\nContent-Length: 7\r\n\r\n[1,2,3]", 200,
       echoed("POST", "[1,2,3]")},
      {"multipart not read", post + "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                 std::to_string(multipart_body.size()) + "\r\n\r\n" + multipart_body,
       200, echoed("POST", "null")},

      // Codings the server does not take, and a coding beside a length.
      {"a coding after chunks", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n", 501,
       R"({"error":"unsupported transfer encoding"})"},
      {"chunks after a length", post + "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n[1,2,3]\r\n0\r\n\r\n",
       501, R"({"error":"unsupported transfer encoding"})"},
      {"a length after chunks", post + "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n7\r\n[1,2,3]\r\n0\r\n\r\n",
       400, "bad request"},

      // Trailer fields are read and ignored, whatever their names; one that is no header line is a fault.
      {"a trailer named Content-Length", chunked + "7\r\n[1,2,3]\r\n0\r\nContent-Length: 5\r\n\r\n", 200,
       echoed("POST", "[1,2,3]")},
      {"a trailer named Transfer-Encoding", chunked + "7\r\n[1,2,3]\r\n0\r\nTransfer-Encoding: gzip\r\n\r\n", 200,
       echoed("POST", "[1,2,3]")},
      {"both, in other cases and values",
       chunked + "7\r\n[1,2,3]\r\n0\r\ncontent-length: x\r\nTRANSFER-ENCODING: chunked\r\nContent-Length: 1, 2\r\n\r\n",
       200, echoed("POST", "[1,2,3]")},
      {"a trailer with no colon", chunked + "7\r\n[1,2,3]\r\n0\r\nX-T 1\r\n\r\n", 400, incomplete},
      {"a trailer with no name", chunked + "7\r\n[1,2,3]\r\n0\r\n: 1\r\n\r\n", 400, incomplete},
      {"a trailer name with a blank", chunked + "7\r\n[1,2,3]\r\n0\r\nX T: 1\r\n\r\n", 400, incomplete},
      {"a trailer folded", chunked + "7\r\n[1,2,3]\r\n0\r\nX-T: 1\r\n\t2\r\n\r\n", 400, incomplete},
      {"a control character in a trailer", chunked + "7\r\n[1,2,3]\r\n0\r\nX-T: a\x01\r\n\r\n", 400, incomplete},

      // A chunk line is bounded; the framing around the body's bytes is counted apart from them.
      {"a chunk line at its bound", chunked + line_at_bound + "1\r\n0\r\n\r\n", 200, echoed("POST", "1")},
      {"a byte longer", chunked + "1;e" + line_at_bound.substr(2) + "1\r\n0\r\n\r\n", 400,
       R"({"error":"chunk line too long"})"},
      {"an extension that never ends", chunked + "1;a=\"" + std::string(32 * 1024, 'q'), 400,
       R"({"error":"chunk line too long"})"},
      {"long lines around the cap's bytes", chunked + long_lines + "0\r\n\r\n", 200, echoed("POST", at_cap)},

      // Only POST routes read a body; any other method's route sees none, however it is framed.
      {"a GET with a body", "GET /api/echo HTTP/1.1\r\n" + tokened + "Content-Length: 7\r\n\r\n[1,2,3]", 200,
       echoed("GET", "null")},
      {"a GET with chunks", "GET /api/echo HTTP/1.1\r\n" + tokened + "Transfer-Encoding: chunked\r\n\r\n7\r\n[1,2,3]\r\n0\r\n\r\n",
       200, echoed("GET", "null")},
      {"a PUT with a body", "PUT /api/echo HTTP/1.1\r\n" + tokened + "Content-Length: 7\r\n\r\n[1,2,3]", 200,
       echoed("PUT", "null")},
      {"a DELETE with a body it never sends", "DELETE /api/echo HTTP/1.1\r\n" + tokened + "Content-Length: 9000\r\n\r\n",
       200, echoed("DELETE", "null")},

      // HTTP/1.0: no interim reply, and a transfer coding frames nothing.
      {"HTTP/1.0", http10 + "Content-Length: 7\r\n\r\n[1,2,3]", 200, echoed("POST", "[1,2,3]")},
      {"HTTP/1.0 expecting continue", http10 + "Expect: 100-continue\r\nContent-Length: 7\r\n\r\n[1,2,3]", 200,
       echoed("POST", "[1,2,3]")},
      {"HTTP/1.0 in chunks", http10 + "Transfer-Encoding: chunked\r\n\r\n7\r\n[1,2,3]\r\n0\r\n\r\n", 400, bad_request},
      {"HTTP/1.0 in another coding", http10 + "Transfer-Encoding: gzip\r\n\r\n[1,2,3]", 400, bad_request},
      {"HTTP/1.0, a coding beside a length", http10 + "Transfer-Encoding: identity\r\nContent-Length: 7\r\n\r\n[1,2,3]",
       400, bad_request},
      {"HTTP/1.0, chunks after a length",
       http10 + "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n[1,2,3]\r\n0\r\n\r\n", 400, bad_request},
      {"HTTP/1.0, the page with a coding", "GET / HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, bad_request},
      {"HTTP/1.0, a coding before the gate", "GET /api/x HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 400,
       bad_request},
  };
  // Order counts when a length and chunked stand side by side in HTTP/1.1: a length first gives
  // 501, chunked first gives 400. Either way such a request never reaches the route, since two
  // framings could disagree on where the body ends.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the raw bytes up to the close instead of a parsed reply, because an interim reply may
    // stand in front of the final one.
    std::string got = testing::send_and_read_all(server.port, c.raw);
    constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_EQ(got.starts_with(interim), c.interim) << got.substr(0, 200);
    // The interim reply has no body and would be parsed as the answer itself, so it is cut off
    // first.
    if (got.starts_with(interim)) got.erase(0, interim.size());
    const auto r = testing::parse_reply(got);
    // Fatal, as the checks below dereference the parsed reply.
    ASSERT_TRUE(r.has_value()) << got.substr(0, 200);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body.empty() ? std::string(control_page_html()) : c.body);
    expect_security_headers(*r);
    // The server announces the close on these replies, refusals included, so a client knows not to
    // send a second request on the connection.
    EXPECT_EQ(r->header("Connection"), "close");
  }
}

// A body whose pieces arrive apart, each read on its own: a line cut anywhere is read whole.
TEST_F(ControlServerTest, ABodyInPiecesThatArriveApart) {
  // The head goes out joined to the first piece in each row; only the row that splits the head's
  // end sends it in two.
  const std::string post = "POST /api/echo HTTP/1.1\r\n" + good_headers();
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // Sixteen bytes, so its chunk size is 10. Both digits matter: if only the 1 has come, a reader
  // that acted on it would take a chunk of one byte.
  const std::string data = "[1,2,3,4,5,6,78]";  // 0x10 bytes
  // Each row cuts the same message at another point of the framing, where a reader must keep its
  // state between two reads. The "next size" row splits the data too: two chunks of 8 bytes,
  // [1,2,3,4 and ,5,6,78], with the second size arriving alone.
  const struct {
    std::string name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a chunk size cut in two", {chunked + "1", "0\r\n" + data + "\r\n0\r\n\r\n"}},
      {"between the size and its line's end", {chunked + "10", "\r\n" + data + "\r\n0\r\n\r\n"}},
      {"between CR and LF", {chunked + "10\r", "\n" + data + "\r\n0\r\n\r\n"}},
      {"in an extension", {chunked + "10;a=\"x", ";y\"\r\n" + data + "\r\n0\r\n\r\n"}},
      {"in the data", {chunked + "10\r\n[1,2,3", ",4,5,6,78]\r\n0\r\n\r\n"}},
      {"in the CRLF after the data", {chunked + "10\r\n" + data + "\r", "\n0\r\n\r\n"}},
      {"in the next size", {chunked + "8\r\n[1,2,3,4\r\n", "8", "\r\n,5,6,78]\r\n0\r\n\r\n"}},
      {"in the last chunk", {chunked + "10\r\n" + data + "\r\n0", "\r\n", "\r\n"}},
      {"in a trailer", {chunked + "10\r\n" + data + "\r\n0\r\nX-T", ": 1\r", "\n\r\n"}},
      {"a length's body", {post + "Content-Length: 16\r\n\r\n[1,2,", "3,4,5,6,78]"}},
      {"the head's end and the body", {post + "Content-Length: 16\r\n\r", "\n" + data}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = testing::connect_loopback(server.port);
    ASSERT_GE(fd, 0);
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(testing::send_all(fd, piece));
      std::this_thread::sleep_for(50ms);  // so the server reads each piece on its own
    }
    // The client has not ended its sending, so the server must find the end of the body from the
    // framing and cannot lean on the end of the stream.
    const RawReply r = testing::read_reply(fd);
    ::close(fd);
    EXPECT_EQ(r.status, 200);
    // One expected reply for all rows: where the bytes were cut must leave no trace in what the
    // route sees.
    EXPECT_EQ(r.body, fmt::format(R"({{"body":{},"method":"POST","path":"/api/echo"}})", data));
  }
}

// A client that sends more than its request and reads only afterwards gets the whole reply, and
// the connection ends in order: closing with its bytes unread would reset the connection, and
// the reset can take the reply with it.
TEST_F(ControlServerTest, AClientThatSendsMoreThanItsRequestStillGetsTheWholeReply) {
  // Enough to be left over after any of these requests, and more than a chunk line may hold, which
  // the row with the endless extension needs.
  const std::string more(48 * 1024, 'm');
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string post = "POST /api/echo HTTP/1.1\r\n" + good_headers();
  const std::string api = R"({"body":null,"method":"GET","path":"/api/x"})";
  // The rows cover answers given at different points: after the head, after a body of known
  // length, at the gate, and in the middle of a chunk line. The surplus must be dealt with on each
  // of these paths. In the last row substr(6) drops the name, colon and blank of the Host line and
  // leaves its value with the CRLF, which then stands folded on a line of its own.
  const struct {
    std::string name, raw;
    int status;
    std::string body;  // empty: the page
  } cases[] = {
      {"the page", "GET / HTTP/1.1\r\n" + host + "\r\n" + more, 200, ""},
      {"a route", "GET /api/x HTTP/1.1\r\n" + good_headers() + "\r\n" + more, 200, api},
      {"more than its length", post + "Content-Length: 7\r\n\r\n[1,2,3]" + more, 200,
       R"({"body":[1,2,3],"method":"POST","path":"/api/echo"})"},
      {"a GET's body, never read",
       "GET /api/x HTTP/1.1\r\n" + good_headers() + fmt::format("Content-Length: {}\r\n\r\n", more.size()) + more, 200,
       api},
      {"the gate's refusal", "POST /api/x HTTP/1.1\r\n" + host + fmt::format("Content-Length: {}\r\n\r\n", more.size()) + more,
       403, R"({"error":"forbidden"})"},
      {"a chunk line past its bound", post + "Transfer-Encoding: chunked\r\n\r\n1;a=\"" + more, 400,
       R"({"error":"chunk line too long"})"},
      {"a folded head", "GET / HTTP/1.1\r\nHost:\r\n " + host.substr(6) + "\r\n" + more, 400, "bad request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = testing::connect_loopback(server.port);
    ASSERT_GE(fd, 0);
    // Sent to the last byte before anything is read, so the server answers while surplus bytes are
    // still on their way or waiting in its buffer.
    ASSERT_TRUE(testing::send_all(fd, c.raw));
    std::this_thread::sleep_for(200ms);  // the server has answered and is done by now
    const testing::ReadToEnd got = testing::read_until_closed(fd);
    ::close(fd);
    // Zero means the stream ended in an orderly way. A reset would show up here as an error
    // number, even if the reply itself had arrived whole.
    EXPECT_EQ(got.error, 0) << std::strerror(got.error);
    const auto r = testing::parse_reply(got.bytes);
    // The reply is parsed from what was read up to the close, so a reply cut short fails here with
    // its first bytes in the message.
    ASSERT_TRUE(r.has_value()) << got.bytes.substr(0, 200);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body.empty() ? std::string(control_page_html()) : c.body);
  }
}

TEST_F(ControlServerTest, ARouteThatThrowsIsAnswered500) {
  // One path throws a std::exception, the other an int; both must end in the same reply.
  for (const char* path : {"/api/throw", "/api/throw-other"}) {
    SCOPED_TRACE(path);
    const RawReply r = send(request("GET", path, good_headers()));
    EXPECT_EQ(r.status, 500);
    // A fixed text: the exception's own message is not passed on to the client.
    EXPECT_EQ(r.body, "internal error");
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    // The failure reply is made outside the normal route path, so its headers are worth checking
    // separately.
    expect_security_headers(r);
  }
  // The server goes on.
  EXPECT_EQ(send(request("GET", "/api/x", good_headers())).status, 200);
}

// The listening socket is bound to 127.0.0.1 alone: another address of the loopback range at
// the same port finds nobody.
TEST_F(ControlServerTest, ListensOnTheLoopbackAddressAlone) {
  std::optional<sockaddr_in> bound;
  // The server runs in this process, so its listening socket is among the descriptors open here
  // and can be asked directly for the address it is bound to.
  for (const int fd : testing::open_descriptors()) {
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    int listening = 0;
    socklen_t flag_size = sizeof listening;
    // The list also holds files and pipes, for which getsockname fails, and sockets of other
    // families. The family is tested before the port because the port field means something only
    // for an IPv4 address.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0 || addr.sin_family != AF_INET ||
        ntohs(addr.sin_port) != server.port)
      continue;
    // A connection accepted by the server has the same local port as the listener. Only a socket
    // in the listening state counts, or such a connection's address could be taken for the bound
    // one.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) == 0 && listening) bound = addr;
  }
  ASSERT_TRUE(bound.has_value());
  // The stored address is in network byte order while INADDR_LOOPBACK is in host order, hence the
  // conversion.
  EXPECT_EQ(ntohl(bound->sin_addr.s_addr), INADDR_LOOPBACK);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in other{};
  other.sin_family = AF_INET;
  other.sin_port = htons(server.port);
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.2", &other.sin_addr), 1);
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&other), sizeof other);
  // Kept before the close, which may set errno itself.
  const int error = errno;
  ::close(fd);
  EXPECT_NE(connected, 0);
  // Refused, and not timed out or unreachable: the address answered, and nothing listens on that
  // port there.
  EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);
}

// Every connection's socket is closed once it is answered, however it ends.
TEST_F(ControlServerTest, EveryConnectionIsClosed) {
  // Counted after SetUp, so the listening socket and whatever else the server keeps open are
  // already in it. What remains above this number later belongs to connections that were not
  // closed.
  const std::size_t before = testing::open_descriptors().size();
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string post = "POST /api/echo HTTP/1.1\r\n" + good_headers();
  // Twelve ways for a connection to end: served pages and routes, sound and broken bodies,
  // refusals with 403, 404 and 421, a throwing route, a folded head, and a chunk line and a head
  // past their bounds. A new way of ending a connection belongs in this list.
  const std::string kinds[] = {
      "GET / HTTP/1.1\r\n" + host + "\r\n",
      request("GET", "/api/x", good_headers()),
      post + "Content-Length: 7\r\n\r\n[1,2,3]",
      post + "Transfer-Encoding: chunked\r\n\r\n7\r\n[1,2,3]\r\n0\r\n\r\n",
      post + "Content-Length: 100\r\n\r\n[1,2",
      post + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(kMaxChunkLine, 'e'),
      "GET /nothing HTTP/1.1\r\n" + host + "\r\n",
      "GET /api/x HTTP/1.1\r\n" + host + "\r\n",
      "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
      "GET /api/throw HTTP/1.1\r\n" + good_headers() + "\r\n",
      "GET / HTTP/1.1\r\nHost:\r\n " + host.substr(6) + "\r\n",
      "GET / HTTP/1.1\r\nX-Long: " + std::string(kMaxRequestHead, 'a') + "\r\n\r\n",
  };
  // Fifty rounds over twelve kinds: each kind comes four times, and the first two once more. A
  // single descriptor lost per round would stand out clearly in the count.
  for (int i = 0; i < 50; ++i) {
    const std::string got = testing::send_and_read_all(server.port, kinds[i % std::size(kinds)]);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 ")) << i;
  }
  // Waits for the count instead of reading it once, because the client can see the end of a
  // connection slightly before the server has released its own descriptor.
  EXPECT_EQ(testing::wait_for_descriptor_count(before), before);
}

// The page and its images answer every method alike, a HEAD with the headers alone.
TEST_F(ControlServerTest, ThePageAndImagesForEveryMethod) {
  // Pairs each path with the bytes expected for it, the page first and then the images, so one
  // loop can check them all. The bodies are copied into strings to be compared with the received
  // bytes.
  std::vector<std::pair<std::string, std::string>> paths{{"/", std::string(control_page_html())}};
  for (const StaticAsset& a : static_assets()) paths.emplace_back(std::string(a.path), std::string(a.body));
  // BREW is not a method HTTP defines: the page does not depend on the server knowing the method's
  // name.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD", "BREW"}) {
    for (const auto& [path, body] : paths) {
      SCOPED_TRACE(std::string(method) + " " + path);
      const std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", method, path, port);
      const std::string got = testing::send_and_read_all(server.port, raw, false);
      const std::size_t end = got.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos);
      // A HEAD reply names a Content-Length but sends no body, so parsed as it is it would look
      // unfinished. Zero bytes of the right length are put in place of the body for each method,
      // which means only the status and headers may be taken from this result; the true body is
      // compared below.
      const auto r = testing::parse_reply(got.substr(0, end + 4) + std::string(body.size(), '\0'));
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200);
      // The length is that of the body a GET would get, for HEAD as well.
      EXPECT_EQ(r->header("Content-Length"), std::to_string(body.size()));
      // Compared with the bytes received after the blank line. For HEAD they must be empty, as
      // anything there would be taken by a client for the start of another reply.
      EXPECT_EQ(got.substr(end + 4), std::string(method) == "HEAD" ? std::string() : body);
      expect_security_headers(*r);
    }
  }
}

// The same request with and without a Range must look the same: the whole body, the usual status
// and no Content-Range. A partial answer would hand the page a piece of JSON it cannot parse.
TEST_F(ControlServerTest, RangesAreIgnored) {
  const std::string whole = R"({"body":null,"method":"GET","path":"/api/state"})";
  const std::string page(control_page_html());
  // If ranges were honoured, the rows would give 206 with a few bytes, several parts, or 416 for
  // the start at 90000, which lies past the end. The refusal and the page are included because
  // they are produced without the router.
  const struct {
    std::string name, target, headers, body;
    int status;
  } cases[] = {
      {"an API reply", "/api/state", good_headers() + "Range: bytes=0-5\r\n", whole, 200},
      {"in any letter case", "/api/state", good_headers() + "rAnGe: bytes=2-\r\n", whole, 200},
      {"the last bytes", "/api/state", good_headers() + "Range: bytes=-3\r\n", whole, 200},
      {"several", "/api/state", good_headers() + "Range: bytes=0-1,4-5\r\n", whole, 200},
      {"one the library cannot read", "/api/state", good_headers() + "Range: pages=1\r\n", whole, 200},
      {"past the end", "/api/state", good_headers() + "Range: bytes=90000-\r\n", whole, 200},
      {"a refusal", "/api/state", "Host: 127.0.0.1:" + port + "\r\nRange: bytes=0-5\r\n", R"({"error":"forbidden"})",
       403},
      {"the page", "/", "Host: 127.0.0.1:" + port + "\r\nRange: bytes=0-5\r\n", page, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply r = send(request("GET", c.target, c.headers));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // A Content-Range header would mark the body as partial even when it is whole.
    EXPECT_FALSE(r.header("Content-Range").has_value());
  }
}

TEST_F(ControlServerTest, ControlFileAndAddress) {
  const auto path = home() / "control.json";
  // The file holds the token, so only its owner may read or write it.
  EXPECT_EQ(testing::mode_of(path), 0600u);
  const std::string text = testing::TempDir::read(path);
  // Compared as exact text, down to the two-space indent and the missing line end, so a change of
  // layout shows up as well as a change of value. The pid is this process's own, since the server
  // runs in it.
  EXPECT_EQ(text, fmt::format("{{\n  \"pid\": {},\n  \"port\": {},\n  \"token\": \"{}\",\n  \"version\": \"1.4.1\"\n}}",
                              ::getpid(), server.port, server.token));
  EXPECT_TRUE(testing::full_match(server.token, "[0-9a-f]{32}"));
  // The token stands behind the # of the address. Browsers do not send that part to a server, so
  // the token does not travel in the request line when the page is opened.
  EXPECT_EQ(app->control_url(), fmt::format("http://127.0.0.1:{}/#t={}&p=", server.port, server.token));
  // A second server has a token of its own.
  auto again = start_control_server(app, echo_router);
  // Fatal before the dereferences below. The two servers share one AppState, and yet each must
  // have its own port and token.
  ASSERT_TRUE(again);
  EXPECT_NE(again->token, server.token);
  EXPECT_NE(again->port, server.port);
  // TearDown knows only the fixture's server, so this one is stopped by hand. The two checks above
  // are EXPECTs and do not return early, so this line is reached even if they fail.
  stop_control_server(*again->server);
}

// Uses no fixture, because the environment must be changed before the server starts and the
// fixture's SetUp would already have started one.
TEST(ControlServer, RunsWhenTheHomeFolderCannotBeMade) {
  testing::AppHomeTest env;
  testing::TempDir::write(env.home() / "file", "x");
  // The home path leads through a regular file, so no folder can be created beneath it, whatever
  // rights the user running the test has.
  env.fake.set_env("KV_HOME", (env.home() / "file" / "home").string());
  auto [tx, rx] = CommandChannel::make();
  auto app = std::make_shared<AppState>(Settings::defaults(), tx);
  auto started = start_control_server(app, echo_router);
  // Failing to write the control file must not keep the server from starting: the page is still
  // usable in this process.
  ASSERT_TRUE(started) << started.error();
  const RawReply r = raw_exchange(started->port, fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", started->port));
  EXPECT_EQ(r.status, 200);
  // The address comes from the state in memory, so it is there although no file could be written.
  EXPECT_TRUE(app->control_url().has_value());
  stop_control_server(*started->server);
}

// A control.json that cannot be written when the server starts (a full disk, say) is written
// again at each of the engine's passes until it is: meanwhile the previous run's file stays, the
// status shows why and the log says so once; once written, other processes reach the server.
TEST(ControlServer, AControlFileThatCannotBeWrittenIsWrittenAgainUntilItIs) {
  testing::AppHomeTest env;
  const std::string previous = R"({"pid": 1, "port": 1, "token": "0123", "version": "1.4.1"})";
  // Stands for the file left by an earlier run. It must be in place before the start, as the test
  // is about what the failed write does to it.
  testing::TempDir::write(env.home() / "control.json", previous);
  auto [tx, rx] = CommandChannel::make();
  auto app = std::make_shared<AppState>(Settings::defaults(), tx);
  // Set before the start so that the very first write meets it, and left in force through the
  // passes below until it is cleared.
  inject_write_fault(WriteFault{0, ENOSPC});
  auto started = start_control_server(app, echo_router);
  ASSERT_TRUE(started) << started.error();
  // Built from the same error number as the injected fault, so the comparison holds in whatever
  // words the system describes a full disk.
  const std::string failure = control_file_failure_text(std::strerror(ENOSPC));
  // Only the end of each line is compared, since what a log line starts with is not under the
  // test's control. The count is returned, and not just whether the line is there, because a
  // repeated message would be a failure too.
  const auto logged = [&](std::string_view line) {
    const auto lines = env.log_lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(line); });
  };
  // Pass 0 looks at the state right after the start; passes 1 and 2 each try the write again and
  // must leave the same picture. The log count stays at 1 throughout: three failed writes, one
  // warning.
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    if (pass > 0) app->write_control_file_again();
    // The old text must still be whole after a failed write: a file emptied or half written would
    // be worse for its readers than an outdated one.
    EXPECT_EQ(testing::TempDir::read(env.home() / "control.json"), previous);
    EXPECT_EQ(app->status_snapshot().last_error, failure);
    EXPECT_EQ(logged("WARN  " + failure), 1);
  }
  // The file still names the earlier run's port, so a client following it gets no answer although
  // the new server is running.
  EXPECT_EQ(post_to_running_instance("/api/forward", Json::object()), InstanceReply::NoAnswer);

  // Writes succeed again from here on, and the next pass should therefore be the one that puts the
  // file in place.
  inject_write_fault(std::nullopt);
  app->write_control_file_again();
  EXPECT_EQ(testing::TempDir::read(env.home() / "control.json"),
            control_file_text(static_cast<std::uint32_t>(::getpid()), started->port, started->token));
  // The file was replaced by a retry and not at the start, and it needs the same narrow rights on
  // that path, as it holds the token.
  EXPECT_EQ(testing::mode_of(env.home() / "control.json"), 0600u);
  // The status must not keep showing a failure that has been overcome.
  EXPECT_EQ(app->status_snapshot().last_error, std::nullopt);
  EXPECT_EQ(logged("INFO  control.json written"), 1);
  // Another process reaches the server through the file (as a start does, which names another
  // process than itself).
  const auto address = read_control_address();
  // Read back through the client's own reader, so the file is checked for being usable and not
  // only for its text.
  ASSERT_TRUE(address);
  testing::KorvaneStandIn named;
  EXPECT_EQ(post_to_copy(NamedCopy{*address, named.pid(), ""}, "/api/forward", Json::object()),
            InstanceReply::Answered);
  // Written once, it is left alone: a later pass changes nothing.
  testing::TempDir::write(env.home() / "control.json", previous);
  // The file was just overwritten with the old text to make a needless write visible: if this pass
  // wrote again, the new address would be back and the next check would fail.
  app->write_control_file_again();
  EXPECT_EQ(testing::TempDir::read(env.home() / "control.json"), previous);
  // Stopped by hand, as no fixture does it here.
  stop_control_server(*started->server);
}

// Checks the comparison by itself, without a server, so a fault in it is told apart from one in
// the gate that uses it.
TEST(ControlServer, TokensCompareWholly) {
  EXPECT_TRUE(token_matches("abcd", "abcd"));
  // Differences at the last and the first character, a shorter and a longer text, an empty one,
  // and other letter case. The shorter one is a prefix of the token and the longer one begins with
  // it, so a comparison that stopped at the end of either text would wrongly accept one of them.
  for (std::string_view other : {"abce", "bbcd", "abc", "abcde", "", "ABCD"}) EXPECT_FALSE(token_matches(other, "abcd"));
}

}  // namespace
}  // namespace kv
