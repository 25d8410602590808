/*
 * Opens a listening socket on the loopback address, accepts connections, and moves bytes without
 * blocking. When a read or send sets would_wait, the caller waits for the descriptor with a
 * deadline and tries again. Accepting returns at once only if the listening descriptor was made
 * non-blocking, which is left to the caller. Wakeup is a pipe whose read end can be polled beside
 * sockets, so another thread can end the wait.
 */
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace kv::platform {

namespace {

SocketWait wait_for(int fd, short events, SocketClock::time_point deadline) {
  for (;;) {
    // Rounded up, so 0.4 ms left waits 1 ms; rounded down it would be 0 and time out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SocketClock::now()).count();
    if (left <= 0) return SocketWait::TimedOut;
    pollfd p{fd, events, 0};
    // The cap keeps the value within int; 150 s are waited as 60, 60 and 30.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SocketWait::Failed;
    if (n == 0) continue;  // the deadline is checked again above
    // An error or hang-up shows in the read or write that follows.
    return SocketWait::Ready;
  }
}

void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// A write to a connection whose peer has gone must fail with EPIPE, not end the process; both
// systems offer that through the signal's disposition, which start-up sets too.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

SocketWait wait_readable(int fd, SocketClock::time_point deadline) { return wait_for(fd, POLLIN, deadline); }
SocketWait wait_writable(int fd, SocketClock::time_point deadline) { return wait_for(fd, POLLOUT, deadline); }

// Zero for a non-empty buffer means the peer has finished sending; a negative result with
// would_wait false is a real error.
ssize_t receive_now(int fd, char* data, std::size_t size, bool& would_wait) {
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    would_wait = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return n;
  }
}

// May take only part of the data: if 600 of 1000 bytes go, the caller must send the other 400.
ssize_t send_now(int fd, const char* data, std::size_t size, bool& would_wait) {
  for (;;) {
    const ssize_t n = ::send(fd, data, size, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    would_wait = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return n;
  }
}

Accepted accept_now(int listening_fd) {
  ignore_broken_pipes();
  Accepted out;
  for (;;) {
    out.fd = ::accept(listening_fd, nullptr, nullptr);
    if (out.fd >= 0) {
      close_on_exec(out.fd);
      return out;
    }
    switch (errno) {
      case EINTR: continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      case ECONNABORTED:
      case EPROTO:
      case EPERM: return out;
      // Out of descriptors or memory: the listener still works, so the caller is told to try
      // later.
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM: out.later = true; return out;
      default: out.gone = true; return out;
    }
  }
}

Listening listen_on_loopback() {
  Listening out;
  const auto failed = [&out](int fd) {
    // Read before close, which may change errno.
    out.error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return out;
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return failed(fd);
  close_on_exec(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system pick a free one; getsockname below tells which.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failed(fd);
  if (::listen(fd, SOMAXCONN) != 0) return failed(fd);
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed(fd);
  out.fd = fd;
  out.port = ntohs(addr.sin_port);
  return out;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// May return before the deadline, after 60 s at most, and polls once even when it has passed. On a
// timeout or error the ready flags keep their old values.
void wait_any_ready(std::vector<SocketWatch>& watched, SocketClock::time_point deadline) {
  std::vector<pollfd> fds;
  fds.reserve(watched.size());
  for (const SocketWatch& w : watched) fds.push_back({w.fd, static_cast<short>(w.writing ? POLLOUT : POLLIN), 0});
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SocketClock::now()).count();
  const int timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  if (::poll(fds.data(), fds.size(), timeout) <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i) watched[i].ready = fds[i].revents != 0;
}

Wakeup::Wakeup() {
  int fds[2];
  if (::pipe(fds) == 0) {
    for (const int fd : fds) {
      close_on_exec(fd);
      // Keeps notify from blocking on a full pipe and lets clear stop at an empty one.
      set_nonblocking(fd);
    }
    read_end_ = fds[0];
    write_end_ = fds[1];
  }
}

Wakeup::~Wakeup() {
  if (read_end_ >= 0) ::close(read_end_);
  if (write_end_ >= 0) ::close(write_end_);
}

void Wakeup::notify() {
  const char byte = 1;
  // A write refused because the pipe is full loses nothing: unread bytes already make the read end
  // ready.
  if (write_end_ >= 0) (void)!::write(write_end_, &byte, 1);
}

// Drains every pending byte, so several notifications end as one wake-up.
void Wakeup::clear() {
  char bytes[64];
  while (read_end_ >= 0 && ::read(read_end_, bytes, sizeof bytes) > 0) {
  }
}

// The peer sees the end of the stream, while this side can still receive.
void shutdown_sending(int fd) { (void)::shutdown(fd, SHUT_WR); }
void shutdown_socket(int fd) { (void)::shutdown(fd, SHUT_RDWR); }
void close_socket(int fd) { (void)::close(fd); }

}  // namespace kv::platform
