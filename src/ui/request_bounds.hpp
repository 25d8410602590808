#pragma once
// What one connection to the control server may cost. The request head is read here, before the
// HTTP library sees any of it, within a size, a count of lines and a time; the body and the reply
// have times of their own; and the server holds a bounded number of connections at once.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <string_view>

#include "ui/control_server.hpp"

namespace kv {

// Finds the end of a request head as its bytes arrive, by the library's own rule: the first line
// after the request line that is exactly CR LF.
class RequestHeadScan {
 public:
  enum class State { More, Complete, TooLarge };
  // `received` is every byte so far; each call sees the bytes of the one before and more.
  State scan(std::string_view received);
  // The head's length with its closing empty line, once complete.
  std::size_t head_size() const { return head_size_; }

 private:
  std::size_t scanned_ = 0;
  std::size_t line_start_ = 0;
  std::size_t header_lines_ = 0;
  std::size_t head_size_ = 0;
  bool request_line_done_ = false;
};

// Every connection whose request head is still arriving, read on one thread (the server's
// "ui" thread) without a thread of its own. A complete head goes to `on_head` with the socket;
// one too large is answered 431; one whose time ran out is closed. Past the bound, a new
// connection takes the place of the one that has been arriving longest, so heads that trickle
// in never keep the page from being served; but only once that one has had its turn to be read,
// so a burst of complete requests waits in the system's queue instead of pushing itself out.
class HeadReader {
 public:
  // Takes the socket, the bytes read (the head and perhaps the start of a body) and the head's size.
  using OnHead = std::function<void(int fd, std::string received, std::size_t head_size)>;

  HeadReader(int listening_fd, int wake_fd, const ControlLimits& limits, std::size_t max_arriving, OnHead on_head);
  // Accepts and reads until the wake descriptor is readable or the listening socket fails;
  // then closes every connection still arriving.
  void run();

 private:
  using Clock = std::chrono::steady_clock;
  struct Arriving {
    int fd = -1;
    Clock::time_point deadline;
    std::string received;
    RequestHeadScan scan;
    bool had_turn = false;  // watched in a wait at least once since it was accepted
    bool refused = false;   // answered 431; what still comes is dropped until it ends
    std::size_t dropped = 0;
  };
  // Reads what the connection has; false when it is done with (closed, or handed on).
  bool read_from(Arriving& a);
  void accept_all();

  int listening_fd_;
  int wake_fd_;
  ControlLimits limits_;
  std::size_t max_arriving_;
  OnHead on_head_;
  std::list<Arriving> arriving_;  // oldest first
  Clock::time_point accept_again_{};
  bool listening_failed_ = false;
};

// A connection whose head has been read and checked, as the library's stream: the library reads
// the head back from memory; the body's reads and the reply's writes keep to their deadlines.
class BoundedConnection final : public httplib::Stream {
 public:
  BoundedConnection(int fd, const ControlLimits& limits, std::string received, std::size_t head_size);

  // The body's time ran out: the connection is ended and its request must not be acted on.
  bool body_expired() const { return body_expired_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  using Clock = std::chrono::steady_clock;
  ssize_t refill();

  int fd_;
  ControlLimits limits_;
  Clock::time_point body_deadline_;
  Clock::time_point reply_deadline_{};
  bool writing_ = false;
  bool body_expired_ = false;
  std::string buffer_;  // read from the socket, not yet taken by the library
  std::size_t taken_ = 0;
  std::size_t body_read_ = 0;  // bytes after the head read from the socket
};

// Takes every "Range" header line out of a complete head and gives the head's new size: nothing
// the server answers is served in ranges, and a range the library applied would cut a reply.
std::size_t drop_range_headers(std::string& received, std::size_t head_size);

// A short plain reply with the security headers and "Connection: close".
std::string plain_reply(int status, std::string_view reason, std::string_view body);
// Answers 503 without waiting for anything and closes.
void refuse_connection(int fd);

}  // namespace kv
