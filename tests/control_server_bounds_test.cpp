// The control server's bounds on a real socket: request heads past their size or line count
// are refused unread, heads and bodies that trickle are closed at their deadlines, every method
// meets the gate before its body, past the bound on connections heads still arriving give way to
// new ones while requests being answered are never pushed out, replies that clients do not read
// hold no request thread, clients without the token never crowd out its holder, every reply's end
// is seen at once and every connection is closed after its linger or its reply time and within
// its share, and the server idles once its connections are gone.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <fmt/core.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "support/app_home.hpp"
#include "support/descriptors.hpp"
#include "support/raw_http.hpp"
#include "ui/connections.hpp"
#include "ui/control_server.hpp"
#include "ui/routes.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawReply;

// True once the server has ended the connection (its end or a reset), within `limit`; the
// time it took goes to `after`.
bool closed_within(int fd, std::chrono::milliseconds limit, std::chrono::duration<double>* after = nullptr,
                   Clock::time_point since = Clock::now()) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (after) *after = Clock::now() - since;
    return true;
  }
  return false;
}

// Sends `piece(i)` every 200 ms (each read comes well within any time for one read), runs
// `meanwhile`, and waits up to 10 s for the server to close the connection; then closes it here.
// True when the server closed it, with the time since `since` in `after`.
bool trickle_until_closed(int fd, Clock::time_point since, const std::function<std::string(int)>& piece,
                          std::chrono::duration<double>& after, const std::function<void()>& meanwhile = {}) {
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 100 && !stop.load(); ++i) {
      if (!testing::send_all(fd, piece(i))) break;
      std::this_thread::sleep_for(200ms);
    }
  });
  if (meanwhile) meanwhile();
  const bool closed = closed_within(fd, 10s, &after, since);
  stop = true;
  trickle.join();
  ::close(fd);
  return closed;
}

// A client that never reads, with a receive buffer of 1 KiB and small segments: a reply of some
// size never fits in what the sockets hold.
int never_reading_client(std::uint16_t port) { return testing::connect_loopback(port, 1024); }

// Whether the server has sent something on the connection or ended it, without reading it.
bool heard_from_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// What the server sends until it ends its sending, when that comes within `limit`.
struct SentToEnd {
  std::string bytes;
  bool ended = false;
};
SentToEnd read_to_end_within(int fd, std::chrono::milliseconds limit) {
  SentToEnd out;
  const auto until = Clock::now() + limit;
  char buf[65536];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    out.ended = n == 0;
    break;
  }
  return out;
}

// The processor time this process has used, every thread's.
std::chrono::duration<double> process_cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

class ControlServerBounds : public ::testing::Test, protected testing::AppHomeTest {
 protected:
  void TearDown() override {
    release_slow();
    if (server.server) stop_control_server(*server.server);
  }

  void start(const ControlLimits& limits = ControlLimits{}) {
    auto started = start_control_server(app, [this](std::string_view method, std::string_view path, const Json& body,
                                                    AppState&) -> RouteResult {
      ++routed;
      if (path == "/api/slow") {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
      }
      if (path == "/api/big") return Json{{"big", std::string(kBigReply, 'b')}};
      return Json{{"method", std::string(method)}, {"body", body}};
    }, limits);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    port = std::to_string(server.port);
  }

  std::string host() const { return "Host: 127.0.0.1:" + port + "\r\n"; }
  std::string token() const { return "X-KV-Token: " + server.token + "\r\n"; }
  RawReply page() const { return testing::raw_exchange(server.port, "GET / HTTP/1.1\r\n" + host() + "\r\n"); }
  RawReply api() const {
    return testing::raw_exchange(server.port, "GET /api/x HTTP/1.1\r\n" + host() + token() + "\r\n");
  }

  // Opens a connection that has sent `bytes` and nothing more.
  int open_with(std::string_view bytes) const {
    const int fd = testing::connect_loopback(server.port);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(testing::send_all(fd, bytes));
    return fd;
  }

  void wait_for_slow(int count) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return waiting >= count; }));
  }
  void release_slow() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

  // Far more than the sockets of a client that never reads hold.
  static constexpr std::size_t kBigReply = 1 << 20;
  std::pair<CommandChannel::Sender, CommandChannel::Receiver> channel = CommandChannel::make();
  std::shared_ptr<AppState> app = std::make_shared<AppState>(Settings::defaults(), channel.first);
  ControlServerStarted server;
  std::string port;
  std::atomic<int> routed{0};
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool released = false;
};

void expect_refusal(const RawReply& r, int status, std::string_view body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("Content-Security-Policy"), std::string(kControlCsp));
}

TEST_F(ControlServerBounds, HeadsPastTheirSizeOrLineCountAre431) {
  start();
  const std::string request_line = "GET /api/x HTTP/1.1\r\n";
  const std::string fixed = request_line + host() + token();
  const auto lines = [](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += fmt::format("X-{}: {}\r\n", i, i);
    return out;
  };
  // Header lines padded so that the head, its empty line included, has exactly `size` bytes.
  const auto head_of_size = [&](std::size_t size) {
    const std::size_t pad = size - fixed.size() - 2 * std::string("X-Pad: \r\n").size() - 2;
    return fixed + "X-Pad: " + std::string(pad / 2, 'a') + "\r\nX-Pad: " + std::string(pad - pad / 2, 'a') +
           "\r\n\r\n";
  };
  const struct {
    std::string name, head;
    int status;
  } cases[] = {
      {"64 header lines", fixed + lines(kMaxHeaderLines - 2) + "\r\n", 200},
      {"65 header lines", fixed + lines(kMaxHeaderLines - 1) + "\r\n", 431},
      {"a head of 16 KiB", head_of_size(kMaxRequestHead), 200},
      {"a byte more", head_of_size(kMaxRequestHead + 1), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = routed.load();
    const RawReply r = testing::raw_exchange(server.port, c.head);
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(routed.load(), before + 1);
    } else {
      expect_refusal(r, 431, "request head too large");
      EXPECT_EQ(routed.load(), before);
    }
  }
  // Refused at the bound, while the rest of the head is still to come.
  const int fd = open_with(fixed + lines(kMaxHeaderLines));
  expect_refusal(testing::read_reply(fd), 431, "request head too large");
  ::close(fd);
  const int big = open_with(request_line + "X-Long: " + std::string(kMaxRequestHead, 'a'));
  expect_refusal(testing::read_reply(big), 431, "request head too large");
  ::close(big);
  EXPECT_EQ(page().status, 200);
}

TEST_F(ControlServerBounds, AHeadThatTricklesIsClosedAtItsDeadline) {
  ControlLimits limits;
  limits.head_time = 1s;
  start(limits);
  const auto since = Clock::now();
  const int fd = open_with("GET / HTTP/1.1\r\n" + host());
  std::chrono::duration<double> after{};
  // A header line at a time; the page answers meanwhile.
  EXPECT_TRUE(trickle_until_closed(
      fd, since, [](int i) { return fmt::format("X-{}: {}\r\n", i, i); }, after,
      [&] { EXPECT_EQ(page().status, 200); }));
  EXPECT_GE(after, 900ms);
  EXPECT_EQ(routed.load(), 0);
}

TEST_F(ControlServerBounds, ABodyThatTricklesIsClosedAndNotActedOn) {
  ControlLimits limits;
  limits.body_time = 1s;
  start(limits);
  const int fd = open_with("POST /api/echo HTTP/1.1\r\n" + host() + token() + "Content-Length: 1000\r\n\r\n");
  const auto since = Clock::now();
  std::chrono::duration<double> after{};
  EXPECT_TRUE(trickle_until_closed(fd, since, [](int) { return std::string(10, ' '); }, after));
  EXPECT_GE(after, 900ms);
  EXPECT_EQ(routed.load(), 0);
  // A body that comes in time is taken.
  const RawReply r = testing::raw_exchange(
      server.port, "POST /api/echo HTTP/1.1\r\n" + host() + token() + "Content-Length: 7\r\n\r\n[1,2,3]");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"body":[1,2,3],"method":"POST"})");
}

TEST_F(ControlServerBounds, EveryMethodMeetsTheGateBeforeItsBody) {
  start();
  // Each declares a body it never sends: an answer can only come from the gate.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    const std::string declared = "Content-Length: 100000\r\n\r\n";
    const RawReply forbidden =
        testing::raw_exchange(server.port, fmt::format("{} /api/x HTTP/1.1\r\n{}{}", method, host(), declared));
    EXPECT_EQ(forbidden.status, 403);
    const RawReply wrong_host = testing::raw_exchange(
        server.port, fmt::format("{} /api/x HTTP/1.1\r\nHost: example.com\r\n{}{}", method, token(), declared));
    EXPECT_EQ(wrong_host.status, 421);
    const RawReply chunked = testing::raw_exchange(
        server.port, fmt::format("{} /api/x HTTP/1.1\r\n{}Transfer-Encoding: chunked\r\n\r\n", method, host()));
    EXPECT_EQ(chunked.status, 403);
  }
  EXPECT_EQ(routed.load(), 0);
}

TEST_F(ControlServerBounds, PastTheBoundArrivingHeadsGiveWayAndRequestsBeingAnsweredStay) {
  // Two connections for heads still arriving, two for requests being answered.
  ControlLimits limits;
  limits.max_connections = 4;
  start(limits);

  // Two heads still arriving fill their share; the page pushes out the older of them.
  std::vector<int> arriving;
  for (int i = 0; i < 2; ++i) {
    arriving.push_back(open_with("GET / HTTP/1.1\r\n"));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(page().status, 200);
  EXPECT_TRUE(closed_within(arriving[0], 5s));
  EXPECT_FALSE(closed_within(arriving[1], 200ms));
  for (int fd : arriving) ::close(fd);

  // A slow route holds up only its own request.
  const auto slow_request = "POST /api/slow HTTP/1.1\r\n" + host() + token() + "Content-Length: 0\r\n\r\n";
  std::vector<std::thread> slow;
  std::vector<RawReply> slow_replies(2);
  slow.emplace_back([&] { slow_replies[0] = testing::raw_exchange(server.port, slow_request, 30s); });
  wait_for_slow(1);
  EXPECT_EQ(page().status, 200);

  // With every request thread answering, a new request for a route is refused at once, and heads
  // that arrive meanwhile are still read; the page needs no thread.
  slow.emplace_back([&] { slow_replies[1] = testing::raw_exchange(server.port, slow_request, 30s); });
  wait_for_slow(2);
  expect_refusal(api(), 503, "busy");
  EXPECT_EQ(page().status, 200);

  // The busy reply too is read whole by a client that sends more than its request.
  const int more = open_with("GET /api/x HTTP/1.1\r\n" + host() + token() + "\r\n" + std::string(32 * 1024, 'm'));
  std::this_thread::sleep_for(200ms);
  const testing::ReadToEnd busy = testing::read_until_closed(more);
  ::close(more);
  EXPECT_EQ(busy.error, 0) << std::strerror(busy.error);
  const auto busy_reply = testing::parse_reply(busy.bytes);
  ASSERT_TRUE(busy_reply.has_value()) << busy.bytes;
  expect_refusal(*busy_reply, 503, "busy");

  // A request thread no longer counts once its reply is made, before the client can see any of
  // it: with the replies read, the next request has a thread, however late those threads end.
  release_slow();
  for (std::thread& t : slow) t.join();
  for (const RawReply& r : slow_replies) EXPECT_EQ(r.status, 200);
  EXPECT_EQ(api().status, 200);
}

// Clients that ask for the largest image and never read it: each reply waits on the reader's
// loop, not on a request thread, and past the bound the one replying longest is closed. The page
// and the API answer meanwhile, and once the clients go, their threads and sockets are gone.
TEST_F(ControlServerBounds, RepliesTheClientsDoNotReadHoldNoRequestThread) {
  // The share of a 256-file limit: 32 of each kind of connection at once.
  start(control_limits_for(256));
  const std::size_t threads = testing::thread_count();
  const std::size_t descriptors = testing::open_descriptors().size();
  const std::string request = "GET /art/hero.jpg HTTP/1.1\r\n" + host() + "\r\n";
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(never_reading_client(server.port));
    ASSERT_GE(slow.back(), 0);
    ASSERT_TRUE(testing::send_all(slow.back(), request));
  }
  // Each has had the start of its reply, or its end.
  for (const int fd : slow) ASSERT_TRUE(eventually([&] { return heard_from_server(fd); }));
  EXPECT_TRUE(eventually([&] { return testing::thread_count() <= threads; })) << testing::thread_count();
  EXPECT_EQ(page().status, 200);
  EXPECT_EQ(api().status, 200);

  for (const int fd : slow) ::close(fd);
  EXPECT_EQ(testing::wait_for_descriptor_count(descriptors, 20s), descriptors);
  EXPECT_LE(testing::thread_count(), threads);
}

// Clients without the token that ask for the largest image as fast as they come and never read
// it: every tokened request the page makes meanwhile is answered, none told the server is busy,
// since only a request that passed the gate takes a request thread, and replies made for one are
// the last the server closes past its share.
TEST_F(ControlServerBounds, AFloodWithoutTheTokenNeverCrowdsOutItsHolder) {
  start(control_limits_for(256));
  const std::string ask = "GET /art/hero.jpg HTTP/1.1\r\n" + host() + "\r\n";
  std::atomic<bool> flooding{true};
  std::atomic<int> flooded{0};
  std::thread flood([&] {
    std::deque<int> open;
    for (int i = 0; i < 2000; ++i) {
      const int fd = never_reading_client(server.port);
      if (fd < 0) continue;
      if (testing::send_all(fd, ask)) ++flooded;
      open.push_back(fd);
      if (open.size() > 300) {
        ::close(open.front());
        open.pop_front();
      }
    }
    for (const int fd : open) ::close(fd);
    flooding = false;
  });
  std::map<int, int> statuses;
  int asked = 0;
  while ((flooding.load() || asked < 20) && asked < 500) {
    ++statuses[api().status];
    ++asked;
  }
  flood.join();
  std::cout << fmt::format("[ flood ] {} tokened requests beside {} clients that never read\n", asked, flooded.load());
  EXPECT_EQ(statuses, (std::map<int, int>{{200, asked}}));
  EXPECT_EQ(routed.load(), asked);
}

// Replies made for the token's holder are the last the server closes past its share: large ones
// its client has not read yet outlast a flood of clients without the token that never read,
// and are then read whole.
TEST_F(ControlServerBounds, LargeRepliesForTheTokensHolderOutlastAFlood) {
  start(control_limits_for(256));
  std::vector<int> holder;
  for (int i = 0; i < 4; ++i) {
    holder.push_back(never_reading_client(server.port));
    ASSERT_GE(holder.back(), 0);
    ASSERT_TRUE(testing::send_all(holder.back(), "GET /api/big HTTP/1.1\r\n" + host() + token() + "\r\n"));
  }
  for (const int fd : holder) ASSERT_TRUE(eventually([&] { return heard_from_server(fd); }));
  // Ten times the server's share of replies, each begun before the next comes.
  const std::string ask = "GET /art/hero.jpg HTTP/1.1\r\n" + host() + "\r\n";
  std::vector<int> flood;
  for (int i = 0; i < 320; ++i) {
    flood.push_back(never_reading_client(server.port));
    ASSERT_GE(flood.back(), 0);
    ASSERT_TRUE(testing::send_all(flood.back(), ask));
    ASSERT_TRUE(eventually([&] { return heard_from_server(flood.back()); }));
  }
  for (const int fd : holder) {
    const SentToEnd sent = read_to_end_within(fd, 20s);
    EXPECT_TRUE(sent.ended);
    const auto head_end = sent.bytes.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_TRUE(sent.bytes.starts_with("HTTP/1.1 200 "));
    EXPECT_EQ(sent.bytes.size() - head_end - 4, kBigReply + std::string_view(R"({"big":""})").size());
    ::close(fd);
  }
  for (const int fd : flood) ::close(fd);
}

// Once its connections have ended, the server's loop waits without using the processor: every
// wake-up it had is taken back.
TEST_F(ControlServerBounds, AfterItsRepliesTheServerIdles) {
  start();
  const std::size_t descriptors = testing::open_descriptors().size();
  EXPECT_EQ(page().status, 200);
  EXPECT_EQ(api().status, 200);
  EXPECT_EQ(testing::raw_exchange(server.port, "GET / HTTP/1.1\r\nX-Long: " + std::string(kMaxRequestHead, 'a')).status,
            431);
  // A reply the reader writes in parts, to a client that reads only once it has begun.
  const int fd = never_reading_client(server.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::send_all(fd, "GET /art/hero.jpg HTTP/1.1\r\n" + host() + "\r\n"));
  ASSERT_TRUE(eventually([&] { return heard_from_server(fd); }));
  EXPECT_EQ(testing::read_reply(fd).status, 200);
  ::close(fd);
  ASSERT_EQ(testing::wait_for_descriptor_count(descriptors, 20s), descriptors);

  const auto before = process_cpu_time();
  std::this_thread::sleep_for(1s);
  const auto used = process_cpu_time() - before;
  EXPECT_LT(used, 250ms) << used.count() << " s of processor time in an idle second";
}

// The client sees the end of its reply as soon as the reply is written, whoever writes it and
// however the request ended: not when the server lets go of the connection, a minute later here.
TEST_F(ControlServerBounds, TheClientSeesTheReplysEndAtOnce) {
  ControlLimits limits;
  limits.linger_time = 60s;
  start(limits);
  const struct {
    std::string name, request;
    int status;
    bool slow_reader;
  } cases[] = {
      {"the page", "GET / HTTP/1.1\r\n" + host() + "\r\n", 200, false},
      {"a route", "GET /api/x HTTP/1.1\r\n" + host() + token() + "\r\n", 200, false},
      {"a head too large", "GET / HTTP/1.1\r\nX-Long: " + std::string(kMaxRequestHead, 'a'), 431, false},
      {"a folded head", "GET / HTTP/1.1\r\nHost:\r\n 127.0.0.1:" + port + "\r\n", 400, false},
      {"a reply written in parts", "GET /art/hero.jpg HTTP/1.1\r\n" + host() + "\r\n", 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = c.slow_reader ? never_reading_client(server.port) : testing::connect_loopback(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::send_all(fd, c.request));
    if (c.slow_reader) {
      ASSERT_TRUE(eventually([&] { return heard_from_server(fd); }));
    }
    const auto asked = Clock::now();
    const SentToEnd got = read_to_end_within(fd, 20s);
    ::close(fd);
    EXPECT_TRUE(got.ended) << "no end after "
                           << std::chrono::duration<double>(Clock::now() - asked).count() << " s";
    const auto reply = testing::parse_reply(got.bytes);
    ASSERT_TRUE(reply.has_value()) << got.bytes.substr(0, 200);
    EXPECT_EQ(reply->status, c.status);
  }
}

// A connection is held no longer than its time and no further past its share: a client that has
// its reply and its end, and then neither sends nor closes, is closed once the linger has passed;
// one that never reads its reply, at the reply time, however long the linger; and of many that
// never read, the server holds no more than its share of replying connections, however long
// their reply time.
TEST_F(ControlServerBounds, AConnectionIsHeldForItsTimeAndWithinItsShare) {
  ControlLimits never_read_in_time;
  never_read_in_time.reply_time = 1s;
  never_read_in_time.linger_time = 60s;
  ControlLimits share_of_replies = control_limits_for(256);  // 32 replying at once
  share_of_replies.reply_time = 60s;
  const struct {
    std::string name;
    ControlLimits limits;
    std::string request;  // before the Host line and the head's end, or the whole of it
    int clients;
    bool never_read;
    std::size_t held;  // the server's connections left while the clients stay
  } cases[] = {
      {"the page", ControlLimits{}, "GET / HTTP/1.1\r\n", 1, false, 0},
      {"a head too large", ControlLimits{}, "GET / HTTP/1.1\r\nX-Long: " + std::string(kMaxRequestHead, 'a'), 1,
       false, 0},
      {"a reply never read", never_read_in_time, "GET /art/hero.jpg HTTP/1.1\r\n", 1, true, 0},
      {"200 replies never read", share_of_replies, "GET /art/hero.jpg HTTP/1.1\r\n", 200, true, 32},
  };
  const std::size_t before_any = testing::open_descriptors().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.limits);
    const std::string request = c.request.size() > kMaxRequestHead ? c.request : c.request + host() + "\r\n";
    const std::size_t descriptors = testing::open_descriptors().size();
    std::vector<int> clients;
    for (int i = 0; i < c.clients; ++i) {
      clients.push_back(c.never_read ? never_reading_client(server.port) : testing::connect_loopback(server.port));
      ASSERT_GE(clients.back(), 0);
      ASSERT_TRUE(testing::send_all(clients.back(), request));
    }
    const auto since = Clock::now();
    for (const int fd : clients) {
      if (c.never_read) {
        ASSERT_TRUE(eventually([&] { return heard_from_server(fd); }));
      } else {
        EXPECT_TRUE(read_to_end_within(fd, 20s).ended);
      }
    }
    // Only the clients' ends of the connections are left, and the server's share.
    const std::size_t left = descriptors + clients.size() + c.held;
    const std::size_t now = testing::wait_for_descriptor_count(left, 20s);
    EXPECT_EQ(now, left);
    std::cout << fmt::format("[ linger ] {}: {} descriptors after {:.2f} s\n", c.name, now,
                             std::chrono::duration<double>(Clock::now() - since).count());
    for (const int fd : clients) ::close(fd);
    stop_control_server(*server.server);
    server = {};
    ASSERT_EQ(testing::wait_for_descriptor_count(before_any, 20s), before_any);
  }
}

TEST_F(ControlServerBounds, ABurstOfCompleteRequestsIsReadBeforeAnyIsPushedOut) {
  // The share of a 256-file limit: 32 heads arriving, 32 requests answered at once.
  start(control_limits_for(256));
  // Every request is complete and waiting before the server takes the first of them.
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) fds.push_back(open_with("GET /api/state HTTP/1.1\r\n" + host() + token() + "\r\n"));
  std::size_t answered = 0, refused = 0;
  for (int fd : fds) {
    const RawReply r = testing::read_reply(fd);
    ::close(fd);
    if (r.status == 200) ++answered;
    if (r.status == 503) ++refused;
  }
  // None closed unread; those past the answering share may be told the server is busy.
  EXPECT_EQ(answered + refused, fds.size());
  EXPECT_GE(answered, 32u);
  EXPECT_EQ(page().status, 200);
}

TEST_F(ControlServerBounds, TheRestOfARefusedHeadIsReadSoTheClientGetsItsReply) {
  start();
  // A head four times the bound, all sent before the client reads: closing with the rest unread
  // would reset the connection and take the reply with it.
  const int fd = open_with("GET / HTTP/1.1\r\n" + host() + "X-Long: " + std::string(4 * kMaxRequestHead, 'a') +
                           "\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  const testing::ReadToEnd got = testing::read_until_closed(fd);
  ::close(fd);
  EXPECT_EQ(got.error, 0) << "the connection ends in order: " << std::strerror(got.error);
  const auto reply = testing::parse_reply(got.bytes);
  ASSERT_TRUE(reply.has_value()) << got.bytes;
  expect_refusal(*reply, 431, "request head too large");
}

TEST_F(ControlServerBounds, AClientResetInTheMiddleOfItsBodyIsNotActedOn) {
  start();
  const std::size_t before = testing::open_descriptors().size();
  const std::string post = "POST /api/echo HTTP/1.1\r\n" + host() + token();
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  for (const std::string& sent : {post + "Content-Length: 100\r\n\r\n[1,2,3", chunked + "10\r\n[1,2",
                                  chunked + "7\r\n[1,2,3]\r\n", chunked + "7\r\n[1,2,3]\r\n0\r\nX-T: 1\r\n"}) {
    SCOPED_TRACE(sent);
    const int fd = open_with(sent);
    std::this_thread::sleep_for(200ms);  // the server waits for the rest of the body
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(fd);
  }
  // Once the server has closed every one of them, none has reached its route.
  EXPECT_EQ(testing::wait_for_descriptor_count(before), before);
  EXPECT_EQ(routed.load(), 0);
}

// A header line folded onto the one before is refused as soon as it comes, by the reading of
// the head itself: nothing waits for the head's end, and no parser sees it.
TEST_F(ControlServerBounds, AFoldedHeaderLineIsRefusedBeforeTheHeadEnds) {
  start();
  for (const std::string& sent : {"GET / HTTP/1.1\r\nHost:\r\n 127.0.0.1:" + port + "\r\n",
                                  "GET /api/x HTTP/1.1\r\n" + host() + "X-KV-Token:\r\n\t" + server.token + "\r\n",
                                  "GET / HTTP/1.1\r\n " + host()}) {
    SCOPED_TRACE(sent);
    const int fd = open_with(sent);
    expect_refusal(testing::read_reply(fd, 5s), 400, "bad request");
    ::close(fd);
  }
  EXPECT_EQ(routed.load(), 0);
}

TEST(RequestHeadScan, FindsAFoldWhereverItsBytesEnd) {
  const struct {
    std::string head;
    RequestHeadScan::State state;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost:\r\n x\r\n\r\n", RequestHeadScan::State::Folded},
      {"GET / HTTP/1.1\r\nA: 1\r\n\tb\r\n\r\n", RequestHeadScan::State::Folded},
      {"GET / HTTP/1.1\r\n A: 1\r\n\r\n", RequestHeadScan::State::Folded},
      {"GET / HTTP/1.1\r\nA: 1\r\n \r\n\r\n", RequestHeadScan::State::Folded},
      {"GET / HTTP/1.1\r\nA: b \t c\r\nB:\t d \r\n\r\n", RequestHeadScan::State::Complete},
      {"GET / HTTP/1.1\r\nA: 1\r\n\r\n x", RequestHeadScan::State::Complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    RequestHeadScan whole;
    EXPECT_EQ(whole.scan(c.head), c.state);
    RequestHeadScan bytewise;
    auto state = RequestHeadScan::State::More;
    for (std::size_t n = 1; n <= c.head.size() && state == RequestHeadScan::State::More; ++n)
      state = bytewise.scan(std::string_view(c.head).substr(0, n));
    EXPECT_EQ(state, c.state);
  }
}

TEST(ControlServerLimits, FromTheFileLimit) {
  const struct {
    std::size_t files, connections;
  } cases[] = {{256, 64}, {1024, 256}, {20'000, 1024}, {1'048'576, 1024}, {20, 8}, {0, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    const ControlLimits limits = control_limits_for(c.files);
    EXPECT_EQ(limits.max_connections, c.connections);
    EXPECT_EQ(limits.head_time, 10s);
    EXPECT_EQ(limits.body_time, 30s);
    EXPECT_EQ(limits.reply_time, 30s);
    EXPECT_EQ(limits.linger_time, 2s);
  }
}

}  // namespace
}  // namespace kv
