#pragma once
// Connected sockets by descriptor, for the control server's own bounded reading and writing.
// Every wait ends at a deadline; no call here blocks beyond it or raises a signal.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kv::platform {

using SocketClock = std::chrono::steady_clock;

enum class SocketWait { Ready, TimedOut, Failed };

// Waits until the socket has bytes (or its end) to read, or room to write.
SocketWait wait_readable(int fd, SocketClock::time_point deadline);
SocketWait wait_writable(int fd, SocketClock::time_point deadline);

// One read or write that never waits: the count moved, 0 at the peer's end (reading), -1 with
// `would_wait` set when there is nothing to move now, -1 alone on an error.
ssize_t receive_now(int fd, char* data, std::size_t size, bool& would_wait);
ssize_t send_now(int fd, const char* data, std::size_t size, bool& would_wait);

// Ends the sending direction (the peer sees the end of the reply) or both.
void shutdown_sending(int fd);
void shutdown_socket(int fd);
void close_socket(int fd);

// A connection taken from a listening socket without waiting. No connection: `later` when the
// process is out of descriptors or memory for now, `gone` when the listening socket failed.
struct Accepted {
  int fd = -1;
  bool later = false;
  bool gone = false;
};
Accepted accept_now(int listening_fd);
// A TCP socket listening on 127.0.0.1 at a port the system picks, queueing as many connections
// as the system allows; on failure fd is -1 and error says why.
struct Listening {
  int fd = -1;
  std::uint16_t port = 0;
  std::string error;
};
Listening listen_on_loopback();
void set_nonblocking(int fd);

// Waits until any of the sockets can be read (or has ended), or has room to write when watched
// for writing, or the deadline passed; marks them.
struct SocketWatch {
  int fd = -1;
  bool ready = false;
  bool writing = false;
};
void wait_any_ready(std::vector<SocketWatch>& watched, SocketClock::time_point deadline);

// Wakes a thread waiting on its descriptor, from any thread.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  void notify();
  // Takes back the notifications made so far: the descriptor waits again.
  void clear();
  int fd() const { return read_end_; }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
};

}  // namespace kv::platform
