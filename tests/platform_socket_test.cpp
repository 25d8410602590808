// The control server's sockets as the platform makes them: descriptors that no child inherits, a
// write to a peer that has gone that fails instead of ending the process, and the probe of a port.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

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
  // Woken more often than anyone reads: the writes never block.
  for (int i = 0; i < 100'000; ++i) wakeup.notify();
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

TEST(PlatformSockets, APortIsProbedWithinItsTime) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  EXPECT_TRUE(platform::connects_to_loopback(listener.port, 300ms));
  const std::uint16_t gone = listener.port;
  ::close(listener.fd);
  listener.fd = -1;
  EXPECT_FALSE(platform::connects_to_loopback(gone, 300ms));
}

}  // namespace
}  // namespace kv
