#pragma once
// A bare HTTP/1.1 client over a plain socket, for tests that must send requests exactly as
// written: odd Host headers, repeated headers, bodies cut short, headers a byte at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::testing {

struct RawReply {
  int status = 0;  // 0: no complete reply
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of the name, in any letter case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (std::equal(k.begin(), k.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                 std::tolower(static_cast<unsigned char>(b)); }))
        return v;
    return std::nullopt;
  }
};

// A connected socket to 127.0.0.1:port, or -1. With a receive buffer given, that buffer and
// small segments are set before it connects: a client that takes little of a reply at a time.
inline int connect_loopback(std::uint16_t port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) {
    const int segment = 536;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Parses one whole reply from the front of `text`; none while it is incomplete.
inline std::optional<RawReply> parse_reply(const std::string& text) {
  const auto end = text.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  RawReply r;
  std::size_t line_end = text.find("\r\n");
  const std::string status_line = text.substr(0, line_end);
  if (status_line.size() < 12) return std::nullopt;
  r.status = std::stoi(status_line.substr(9, 3));
  std::size_t pos = line_end + 2;
  while (pos < end) {
    line_end = text.find("\r\n", pos);
    const std::string line = text.substr(pos, line_end - pos);
    const auto colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = line_end + 2;
  }
  const std::size_t length = std::stoul(r.header("Content-Length").value_or("0"));
  if (text.size() < end + 4 + length) return std::nullopt;
  r.body = text.substr(end + 4, length);
  return r;
}

// Reads from the socket until one whole reply arrived, the server closed, or the time ran out.
inline RawReply read_reply(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto r = parse_reply(got)) return *r;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return parse_reply(got).value_or(RawReply{});
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends the bytes as written, ends the sending when `then_end`, and reads everything the server
// sends until it closes or the time runs out: interim replies and all.
inline std::string send_and_read_all(std::uint16_t port, std::string_view request, bool then_end = true,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string got;
  if (send_all(fd, request)) {
    if (then_end) ::shutdown(fd, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// Everything the server sends until the connection ends, and how it ended: 0 for in order, else
// the error of the last read or the one the socket holds. (A reset that comes after the server's
// end of sending leaves the reads as they were here, but not on every system: the socket's error
// tells it.)
struct ReadToEnd {
  std::string bytes;
  int error = 0;
};
inline ReadToEnd read_until_closed(int fd) {
  ReadToEnd out;
  char buf[65536];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.bytes.append(buf, static_cast<std::size_t>(n));
  if (n < 0) {
    out.error = errno;
  } else {
    socklen_t size = sizeof out.error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &out.error, &size) != 0) out.error = errno;
  }
  return out;
}

// Sends the request bytes as written and reads one reply.
inline RawReply raw_exchange(std::uint16_t port, std::string_view request,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  RawReply r = send_all(fd, request) ? read_reply(fd, limit) : RawReply{};
  ::close(fd);
  return r;
}

}  // namespace kv::testing
