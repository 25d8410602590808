#pragma once
// What one connection to the control server may cost, from its first byte to its close. The
// request head is read here, before the parser sees any of it, within a size, a count of lines
// and a time; the body has a time of its own; each reply is written within the reply time by the
// loop that reads the heads, so that no request thread waits on a client that does not read; and
// the server holds a bounded number of connections in each of their states.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.hpp"
#include "ui/control_http.hpp"
#include "ui/control_request.hpp"

namespace kv {

// Finds the end of a request head as its bytes arrive: the first line after the request line
// that is exactly CR LF. A header line that starts with a blank continues the line before it (a
// fold): the head is then refused, since its value would reach the gate joined, not as sent.
class RequestHeadScan {
 public:
  enum class State { More, Complete, TooLarge, Folded };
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

// A reply the loop writes itself: the bytes of `head`, then those of `body`, which stay valid for
// the life of the server (the page, its images, a constant text).
struct LoopReply {
  std::string head;
  std::string_view body;
};

// Every connection but those whose request is being answered, on one thread (the server's "ui"
// thread) without a thread of its own.
//
// Heads still arriving: a complete head is offered to `answer_now`, and what it answers is
// written by this loop, with no thread; one it does not answer goes to `on_head` with the socket.
// One too large is answered 431, one with a folded line 400, and one that `on_head` cannot take
// 503; one whose time ran out is closed. Past the bound, a new connection takes the place of the one that has been
// arriving longest, so heads that trickle in never keep the page from being served; but only once
// that one has had its turn to be read, so a burst of complete requests waits in the system's
// queue instead of pushing itself out.
//
// Replies: what the socket did not take at once is written as it takes it, within the reply time;
// one not written whole by then is closed. Past the bound the one replying longest is closed, so
// clients that never read hold neither a request thread nor more than their share; but those
// answered by `on_head` (requests that passed the gate, so carried the token) only once no other
// is left, so that clients without the token never push out the one who has it.
//
// Ending: once a reply is written the sending side ends first, so the client sees the reply's
// end; then what the client still sends is read and dropped, at most 64 KiB for at most the
// linger time, so that the close does not reset the connection under a reply the client has not
// read yet. Past the bound the one ending longest is closed, in the same order as replies.
//
// Each of these three holds as many connections at once as heads may arrive.
class HeadReader {
 public:
  // Takes the socket, the bytes read (the head and perhaps the start of a body) and the head's
  // size; false when it cannot take the request now, and the socket stays the reader's.
  using OnHead = std::function<bool(int fd, std::string received, std::size_t head_size)>;
  // The reply to a complete head when the loop can give it at once, without reading on.
  using AnswerNow = std::function<std::optional<LoopReply>(std::string_view received, std::size_t head_size)>;

  HeadReader(int listening_fd, int wake_fd, const ControlLimits& limits, std::size_t max_arriving,
             AnswerNow answer_now, OnHead on_head);
  // Accepts, reads and writes until the wake descriptor is readable or the listening socket
  // fails; then closes every connection it still holds.
  void run();
  // From any thread: takes back a connection whose request has been answered, with its reply.
  // What the socket takes now is sent on the calling thread, the rest by the reader as above;
  // then the connection ends as above. Once run has returned, the connection is closed at once.
  void finish(int fd, std::string reply);

 private:
  using Clock = std::chrono::steady_clock;
  struct Arriving {
    int fd = -1;
    Clock::time_point deadline;
    std::string received;
    RequestHeadScan scan;
    bool had_turn = false;  // watched in a wait at least once since it was accepted
  };
  struct Replying {
    int fd = -1;
    Clock::time_point deadline;
    std::string reply;
    std::string_view rest;  // sent after `reply`: a body that outlives the server
    std::size_t sent = 0;   // of both
    bool kept = false;      // made by a request thread: closed past the bound only after the others
  };
  struct Ending {
    int fd = -1;
    Clock::time_point deadline;
    std::size_t dropped = 0;
    bool kept = false;
  };
  // Reads what the connection has; false when it is done with (closed, or handed on).
  bool read_from(Arriving& a);
  // Sends what the socket takes; false when it is done with (written whole and ending, or failed).
  bool write_to(Replying& r);
  // Drops what the client still sends; false when the connection is to be closed.
  bool drop_from(Ending& e);
  // Answers a head from this loop with `reply` and ends the connection.
  void reply_here(Arriving& a, LoopReply reply);
  // Ends the sending side and keeps the connection to its linger.
  void end(int fd, bool kept);
  // Past the bounds, closes those that have been replying or ending longest.
  void trim();
  void take_handed();
  void accept_all();

  int listening_fd_;
  int wake_fd_;
  ControlLimits limits_;
  std::size_t max_arriving_;
  AnswerNow answer_now_;
  OnHead on_head_;
  std::list<Arriving> arriving_;  // oldest first
  std::list<Replying> replying_;  // oldest first
  std::list<Ending> ending_;      // oldest first
  Clock::time_point accept_again_{};
  bool listening_failed_ = false;
  // Connections handed back by the request threads, and the wake-up that tells of them.
  std::mutex handed_mutex_;
  std::vector<Replying> handed_;
  bool stopped_ = false;
  platform::Wakeup handed_wake_;
};

// A connection whose head has been read: the body's reads keep to its deadline. What is written
// is kept for the reader (HeadReader::finish), but for an interim reply, which goes out before
// the body is read on.
class SocketChannel final : public RequestChannel {
 public:
  SocketChannel(int fd, const ControlLimits& limits);
  Read read_more(std::string& into, std::size_t most) override;
  void write(std::string_view bytes) override;
  // What was written and not sent yet.
  std::string take_unsent() { return std::move(unsent_); }

 private:
  using Clock = std::chrono::steady_clock;
  int fd_;
  ControlLimits limits_;
  Clock::time_point body_deadline_;
  std::string unsent_;
};

}  // namespace kv
