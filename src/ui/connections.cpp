#include "ui/connections.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "platform/socket.hpp"

namespace kv {

namespace {

using platform::SocketWait;

// After a reply, what is read and dropped while the client takes it.
constexpr std::size_t kLingerBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 4096;

// Sends what the socket takes of `bytes` without waiting; the count sent, and whether the
// connection failed.
std::size_t send_what_fits(int fd, std::string_view bytes, bool& failed) {
  std::size_t sent = 0;
  failed = false;
  while (sent < bytes.size()) {
    bool would_wait = false;
    const ssize_t n = platform::send_now(fd, bytes.data() + sent, bytes.size() - sent, would_wait);
    if (n < 0 && would_wait) break;
    if (n <= 0) {
      failed = true;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// Sends what the socket takes of `first` and then `second`, from `sent` bytes into both, without
// waiting; false when the connection failed.
bool send_parts(int fd, std::string_view first, std::string_view second, std::size_t& sent) {
  bool failed = false;
  if (sent < first.size()) sent += send_what_fits(fd, first.substr(sent), failed);
  if (!failed && sent >= first.size() && sent < first.size() + second.size())
    sent += send_what_fits(fd, second.substr(sent - first.size()), failed);
  return !failed;
}

// Closes the oldest of `list` past `most`, those not kept first.
template <typename List>
void close_oldest_past(List& list, std::size_t most) {
  for (auto it = list.begin(); list.size() > most && it != list.end();) {
    if (it->kept) {
      ++it;
      continue;
    }
    platform::close_socket(it->fd);
    it = list.erase(it);
  }
  while (list.size() > most) {
    platform::close_socket(list.front().fd);
    list.pop_front();
  }
}

}  // namespace

RequestHeadScan::State RequestHeadScan::scan(std::string_view received) {
  if (head_size_ > 0) return State::Complete;
  const std::string_view bytes = received.substr(0, kMaxRequestHead);
  for (; scanned_ < bytes.size(); ++scanned_) {
    if (bytes[scanned_] != '\n') continue;
    const std::string_view line = bytes.substr(line_start_, scanned_ + 1 - line_start_);
    line_start_ = scanned_ + 1;
    if (!request_line_done_) {
      request_line_done_ = true;
    } else if (line == "\r\n") {
      head_size_ = scanned_ + 1;
      return State::Complete;
    } else if (line.front() == ' ' || line.front() == '\t') {
      return State::Folded;
    } else if (++header_lines_ > kMaxHeaderLines) {
      return State::TooLarge;
    }
  }
  return bytes.size() >= kMaxRequestHead ? State::TooLarge : State::More;
}

HeadReader::HeadReader(int listening_fd, int wake_fd, const ControlLimits& limits, std::size_t max_arriving,
                       AnswerNow answer_now, OnHead on_head)
    : listening_fd_(listening_fd),
      wake_fd_(wake_fd),
      limits_(limits),
      max_arriving_(std::max<std::size_t>(max_arriving, 1)),
      answer_now_(std::move(answer_now)),
      on_head_(std::move(on_head)) {
  platform::set_nonblocking(listening_fd_);
}

void HeadReader::run() {
  std::vector<platform::SocketWatch> watched;
  std::vector<std::list<Arriving>::iterator> arriving;
  std::vector<std::list<Replying>::iterator> replying;
  std::vector<std::list<Ending>::iterator> ending;
  for (;;) {
    take_handed();
    const auto now = Clock::now();
    auto wake_at = now + std::chrono::seconds(60);
    watched.assign({{wake_fd_, false}, {handed_wake_.fd(), false}});
    const bool accepting = now >= accept_again_;
    if (accepting) watched.push_back({listening_fd_, false});
    else wake_at = std::min(wake_at, accept_again_);
    // Watches every connection of `list` until its deadline, for reading or for writing, and
    // keeps where each is; the index of the first one's watch.
    const auto watch = [&](auto& list, auto& where, bool writing) {
      const std::size_t first = watched.size();
      where.clear();
      for (auto it = list.begin(); it != list.end(); ++it) {
        watched.push_back({it->fd, false, writing});
        where.push_back(it);
        wake_at = std::min(wake_at, it->deadline);
      }
      return first;
    };
    const std::size_t first_arriving = watch(arriving_, arriving, false);
    const std::size_t first_replying = watch(replying_, replying, true);
    const std::size_t first_ending = watch(ending_, ending, false);
    platform::wait_any_ready(watched, wake_at);
    if (watched[0].ready) break;
    if (watched[1].ready) handed_wake_.clear();

    // Heads and new connections first: a request waits on them; a connection that has had its
    // reply waits on nobody.
    const auto after = Clock::now();
    for (std::size_t i = 0; i < arriving.size(); ++i) {
      Arriving& a = *arriving[i];
      a.had_turn = true;
      const bool keep = after < a.deadline && (!watched[first_arriving + i].ready || read_from(a));
      if (keep) continue;
      if (a.fd >= 0) platform::close_socket(a.fd);
      arriving_.erase(arriving[i]);
    }
    if (accepting && watched[2].ready) accept_all();
    if (listening_failed_) break;
    for (std::size_t i = 0; i < replying.size(); ++i) {
      Replying& r = *replying[i];
      const bool keep = after < r.deadline && (!watched[first_replying + i].ready || write_to(r));
      if (keep) continue;
      if (r.fd >= 0) platform::close_socket(r.fd);
      replying_.erase(replying[i]);
    }
    for (std::size_t i = 0; i < ending.size(); ++i) {
      Ending& e = *ending[i];
      if (after < e.deadline && (!watched[first_ending + i].ready || drop_from(e))) continue;
      platform::close_socket(e.fd);
      ending_.erase(ending[i]);
    }
    trim();
  }
  {
    std::lock_guard lock(handed_mutex_);
    stopped_ = true;
  }
  take_handed();
  for (const Arriving& a : arriving_) platform::close_socket(a.fd);
  for (const Replying& r : replying_) platform::close_socket(r.fd);
  for (const Ending& e : ending_) platform::close_socket(e.fd);
  arriving_.clear();
  replying_.clear();
  ending_.clear();
}

void HeadReader::finish(int fd, std::string reply) {
  bool failed = false;
  const std::size_t sent = send_what_fits(fd, reply, failed);
  if (failed) {
    platform::close_socket(fd);
    return;
  }
  // Written whole: the client sees the reply's end now, not when the reader next runs.
  if (sent == reply.size()) {
    platform::shutdown_sending(fd);
    reply.clear();
  }
  {
    std::lock_guard lock(handed_mutex_);
    if (!stopped_) {
      // One wake-up for all that come before the reader takes them.
      if (handed_.empty()) handed_wake_.notify();
      handed_.push_back(Replying{fd, Clock::now() + limits_.reply_time, std::move(reply), {}, sent, true});
      return;
    }
  }
  platform::close_socket(fd);
}

void HeadReader::take_handed() {
  std::vector<Replying> handed;
  {
    std::lock_guard lock(handed_mutex_);
    handed.swap(handed_);
  }
  for (Replying& r : handed) {
    if (r.reply.empty()) {
      // Its sending was ended when it was handed back.
      ending_.push_back(Ending{r.fd, Clock::now() + limits_.linger_time, 0, true});
    } else {
      replying_.push_back(std::move(r));
    }
  }
  trim();
}

void HeadReader::end(int fd, bool kept) {
  platform::shutdown_sending(fd);
  ending_.push_back(Ending{fd, Clock::now() + limits_.linger_time, 0, kept});
}

void HeadReader::trim() {
  close_oldest_past(replying_, max_arriving_);
  close_oldest_past(ending_, max_arriving_);
}

bool HeadReader::write_to(Replying& r) {
  if (!send_parts(r.fd, r.reply, r.rest, r.sent)) return false;
  if (r.sent < r.reply.size() + r.rest.size()) return true;
  end(r.fd, r.kept);
  r.fd = -1;
  return false;
}

bool HeadReader::drop_from(Ending& e) {
  std::array<char, kReadChunk> chunk{};
  bool would_wait = false;
  const ssize_t n = platform::receive_now(e.fd, chunk.data(), chunk.size(), would_wait);
  if (n < 0 && would_wait) return true;
  if (n <= 0) return false;
  e.dropped += static_cast<std::size_t>(n);
  return e.dropped < kLingerBytes;
}

void HeadReader::accept_all() {
  // A burst is taken in slices, so the connections already arriving are read in between.
  for (int i = 0; i < 64; ++i) {
    // The rest of the burst stays queued until those just taken have been read.
    if (arriving_.size() >= max_arriving_ && !arriving_.front().had_turn) return;
    const platform::Accepted got = platform::accept_now(listening_fd_);
    if (got.fd < 0) {
      // Out of descriptors or memory: a moment's pause instead of a busy loop.
      if (got.later) accept_again_ = Clock::now() + std::chrono::milliseconds(100);
      listening_failed_ = got.gone;
      return;
    }
    if (arriving_.size() >= max_arriving_) {
      platform::close_socket(arriving_.front().fd);
      arriving_.pop_front();
    }
    Arriving a;
    a.fd = got.fd;
    a.deadline = Clock::now() + limits_.head_time;
    arriving_.push_back(std::move(a));
  }
}

bool HeadReader::read_from(Arriving& a) {
  std::array<char, kReadChunk> chunk{};
  bool would_wait = false;
  const std::size_t room = std::min(chunk.size(), kMaxRequestHead - a.received.size());
  const ssize_t n = platform::receive_now(a.fd, chunk.data(), room, would_wait);
  if (n < 0 && would_wait) return true;
  if (n <= 0) return false;
  a.received.append(chunk.data(), static_cast<std::size_t>(n));
  switch (a.scan.scan(a.received)) {
    case RequestHeadScan::State::More: return true;
    case RequestHeadScan::State::Complete: {
      // The page, its images and every request without the token are answered here: only a
      // request that passed the gate waits for a thread, so clients without the token never
      // take one from the one who has it.
      if (std::optional<LoopReply> now = answer_now_(a.received, a.scan.head_size())) {
        reply_here(a, std::move(*now));
      } else if (!on_head_(a.fd, std::move(a.received), a.scan.head_size())) {
        static const std::string busy = plain_reply(503, "busy");
        reply_here(a, {{}, busy});
      }
      a.fd = -1;
      return false;
    }
    case RequestHeadScan::State::TooLarge: {
      static const std::string reply = plain_reply(431, "request head too large");
      reply_here(a, {{}, reply});
      a.fd = -1;
      return false;
    }
    case RequestHeadScan::State::Folded: {
      static const std::string reply = plain_reply(400, "bad request");
      reply_here(a, {{}, reply});
      a.fd = -1;
      return false;
    }
  }
  return false;
}

void HeadReader::reply_here(Arriving& a, LoopReply reply) {
  // Nothing more of the request is read.
  std::size_t sent = 0;
  if (!send_parts(a.fd, reply.head, reply.body, sent)) {
    platform::close_socket(a.fd);
    return;
  }
  if (sent == reply.head.size() + reply.body.size()) {
    end(a.fd, false);
    return;
  }
  replying_.push_back(Replying{a.fd, Clock::now() + limits_.reply_time, std::move(reply.head), reply.body, sent});
}

SocketChannel::SocketChannel(int fd, const ControlLimits& limits)
    : fd_(fd), limits_(limits), body_deadline_(Clock::now() + limits.body_time) {}

RequestChannel::Read SocketChannel::read_more(std::string& into, std::size_t most) {
  // An interim reply goes out before the body it asks for is waited on. The socket has sent
  // nothing else yet, so it takes those few bytes; should it not, they wait for the reply.
  if (!unsent_.empty()) {
    bool failed = false;
    unsent_.erase(0, send_what_fits(fd_, unsent_, failed));
  }
  std::array<char, kReadChunk> chunk{};
  for (;;) {
    const SocketWait ready = platform::wait_readable(fd_, body_deadline_);
    if (ready == SocketWait::TimedOut) {
      platform::shutdown_socket(fd_);
      return Read::Expired;
    }
    if (ready != SocketWait::Ready) return Read::Failed;
    bool would_wait = false;
    const ssize_t n = platform::receive_now(fd_, chunk.data(), std::min(chunk.size(), most), would_wait);
    if (n < 0 && would_wait) continue;
    if (n == 0) return Read::End;
    if (n < 0) return Read::Failed;
    into.append(chunk.data(), static_cast<std::size_t>(n));
    return Read::Bytes;
  }
}

void SocketChannel::write(std::string_view bytes) { unsent_.append(bytes); }

}  // namespace kv
