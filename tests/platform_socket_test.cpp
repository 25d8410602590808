// The control server's sockets as the platform makes them: descriptors that no child inherits, a
// write to a peer that has gone that fails instead of ending the process, the probe of a port,
// the wait on many sockets at once and the wake-up of such a wait.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/socket.hpp"
#include "support/raw_http.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with a port the system picks.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  // The next connection, once it has come.
  int accept() const {
    for (int i = 0; i < 200; ++i) {
      const platform::Accepted got = platform::accept_now(fd);
      if (got.fd >= 0) return got.fd;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  int fd = -1;
  std::uint16_t port = 0;
};

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

TEST(PlatformSockets, NoDescriptorIsLeftToAChild) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  platform::set_nonblocking(listener.fd);
  const int client = testing::connect_loopback(listener.port);
  ASSERT_GE(client, 0);
  const int accepted = listener.accept();
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(close_on_exec(accepted));
  ::close(accepted);
  ::close(client);

  platform::Wakeup wakeup;
  ASSERT_GE(wakeup.fd(), 0);
  EXPECT_TRUE(close_on_exec(wakeup.fd()));
  EXPECT_TRUE(nonblocking(wakeup.fd()));
  // Woken more often than anyone reads: the writes never block. Far more than the pipe holds is
  // written on a thread of its own; should a write block, reading frees it, and the test fails at
  // once instead of waiting for its time-out.
  std::atomic<bool> done{false};
  std::thread notifier([&] {
    for (int i = 0; i < 100'000; ++i) wakeup.notify();
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done) << "a wake-up blocked on a full pipe";
  char drained[4096];
  while (!done) {
    pollfd readable{wakeup.fd(), POLLIN, 0};
    if (::poll(&readable, 1, 10) > 0) (void)!::read(wakeup.fd(), drained, sizeof drained);
  }
  notifier.join();
}

// A wake-up taken back leaves nothing to read: a loop that waits on it sleeps again.
TEST(PlatformSockets, AWakeupTakenBackLeavesTheWaitToSleep) {
  platform::Wakeup wakeup;
  const auto woken = [&] {
    pollfd p{wakeup.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  EXPECT_FALSE(woken());
  for (int i = 0; i < 3; ++i) wakeup.notify();
  EXPECT_TRUE(woken());
  wakeup.clear();
  EXPECT_FALSE(woken());
  wakeup.notify();
  EXPECT_TRUE(woken());
}

// Each socket is watched for what it is waited on for: bytes to read, or room to write.
TEST(PlatformSockets, AWaitOnManyMarksWhatIsReady) {
  Listener listener;
  const int client = testing::connect_loopback(listener.port);
  ASSERT_GE(client, 0);
  const int accepted = listener.accept();
  ASSERT_GE(accepted, 0);
  std::vector<platform::SocketWatch> watched{{client, false, false}, {client, false, true}, {accepted, false, false}};
  platform::wait_any_ready(watched, std::chrono::steady_clock::now() + 10s);
  EXPECT_FALSE(watched[0].ready);
  EXPECT_TRUE(watched[1].ready);
  EXPECT_FALSE(watched[2].ready);
  ASSERT_TRUE(testing::send_all(client, "x"));
  watched = {{client, false, false}, {accepted, false, false}};
  platform::wait_any_ready(watched, std::chrono::steady_clock::now() + 10s);
  EXPECT_FALSE(watched[0].ready);
  EXPECT_TRUE(watched[1].ready);
  ::close(accepted);
  ::close(client);
}

TEST(PlatformSockets, AWriteToAPeerThatHasGoneFailsAndTheProcessGoesOn) {
  // In a process of its own that starts with the signal's default action, as any program does.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        Listener listener;
        platform::set_nonblocking(listener.fd);
        const int client = testing::connect_loopback(listener.port);
        const int accepted = listener.accept();
        ::close(client);
        std::this_thread::sleep_for(100ms);
        bool failed = false;
        for (int i = 0; i < 100 && !failed; ++i) {
          bool would_wait = false;
          failed = platform::send_now(accepted, "reply", 5, would_wait) < 0 && !would_wait;
          std::this_thread::sleep_for(10ms);
        }
        std::exit(failed ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kv
