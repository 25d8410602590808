// Requests to the control server come from any process on this computer and from any web page
// the user opens, so their bytes are anyone's. The real path of one request (the head found as it
// arrives, the parser, the gate, the body as it is framed) is fed a raw request in pieces of the
// fuzzer's choosing, with a router that records what reached it. It must answer exactly once, the
// same as when the request comes in one piece; an HTTP/1.0 client never gets an interim reply;
// and a route may run only for a request that the small, strict reader below takes as whole and
// gated, with the same method, path and body bytes.
//
// Input: one byte k, then k % 8 piece sizes (one byte each, 0 read as 1), then the request. The
// pieces are those sizes in turn, repeated, the last one whatever is left. Seeds:
// fuzz/seeds/control_request; dictionary (chunk lines, extensions, trailers, framing headers):
// fuzz/control_request.dict.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/connections.hpp"
#include "ui/control_request.hpp"
#include "ui/control_server.hpp"

namespace {

constexpr std::uint16_t kPort = 8080;
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "control request check failed: %s\n", what);
  std::abort();
}

struct Routed {
  std::string method, path, body;
};

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A line without a CR or LF of its own.
bool plain_line(std::string_view line) { return line.find_first_of("\r\n") == std::string_view::npos; }

std::optional<std::uint64_t> digits(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return v;
}

// The body's bytes as a client framed them, cut at the cap; none when the framing is broken or
// the body ends before it is whole (unless more than the cap had come by then).
std::optional<std::string> chunked_body(std::string_view rest) {
  std::string body;
  for (;;) {
    const std::size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest.substr(0, eol);
    if (!plain_line(line)) return std::nullopt;
    std::size_t hex = 0;
    while (hex < line.size() && std::string_view("0123456789abcdefABCDEF").find(line[hex]) != std::string_view::npos)
      ++hex;
    const auto size = digits(line.substr(0, hex), 16);
    if (!size) return std::nullopt;
    const std::string_view ext = trim_blanks(line.substr(hex));
    if (!ext.empty() && ext.front() != ';') return std::nullopt;
    rest.remove_prefix(eol + 2);
    if (*size == 0) {
      // Trailer lines, then the empty line.
      for (;;) {
        const std::size_t end = rest.find("\r\n");
        if (end == std::string_view::npos) return std::nullopt;
        if (end == 0) return body;
        if (!plain_line(rest.substr(0, end))) return std::nullopt;
        rest.remove_prefix(end + 2);
      }
    }
    const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(*size, rest.size()));
    body.append(rest.substr(0, have));
    if (body.size() > kv::kMaxRequestBody) return body.substr(0, kv::kMaxRequestBody);
    if (have < *size) return std::nullopt;
    rest.remove_prefix(have);
    if (!rest.starts_with("\r\n")) return std::nullopt;
    rest.remove_prefix(2);
  }
}

std::optional<Routed> reference(std::string_view raw) {
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  std::string_view head = raw.substr(0, head_end + 2);
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    lines.push_back(head.substr(0, eol));
    head.remove_prefix(eol + 2);
  }
  for (const std::string_view l : lines)
    if (!plain_line(l)) return std::nullopt;
  const std::string_view request_line = lines.front();
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view method = request_line.substr(0, sp1);
  const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = request_line.substr(sp2 + 1);
  if (method.empty() || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) return std::nullopt;

  std::vector<std::pair<std::string, std::string_view>> fields;  // lower-case name, value
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    if (l.empty() || blank(l.front())) return std::nullopt;  // folded onto the line before
    const std::size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = l.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    fields.emplace_back(lower(name), trim_blanks(l.substr(colon + 1)));
  }
  const auto first = [&](std::string_view name) -> std::optional<std::string_view> {
    for (const auto& [k, v] : fields)
      if (k == name) return v;
    return std::nullopt;
  };
  const auto count = [&](std::string_view name) {
    std::size_t n = 0;
    for (const auto& f : fields) n += f.first == name;
    return n;
  };

  const std::string port = std::to_string(kPort);
  const auto host = first("host");
  if (!host || (*host != "127.0.0.1:" + port && *host != "localhost:" + port)) return std::nullopt;
  const std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with("/api/")) return std::nullopt;
  const auto origin = first("origin");
  if (origin && *origin != "http://127.0.0.1:" + port && *origin != "http://localhost:" + port) return std::nullopt;
  if (first("x-kv-token") != kToken) return std::nullopt;
  const std::size_t codings = count("transfer-encoding");
  const std::size_t lengths = count("content-length");
  if (codings > 1 || (codings == 1 && lower(*first("transfer-encoding")) != "chunked")) return std::nullopt;
  // HTTP/1.0 knows no codings: one named there is a framing fault.
  if (codings > 0 && version == "HTTP/1.0") return std::nullopt;

  Routed out{std::string(method), std::string(path), {}};
  if (method != "POST" || (codings == 0 && lengths == 0)) return out;
  const std::string_view rest = raw.substr(head_end + 4);
  if (codings == 1) {
    if (lengths > 0) return std::nullopt;
    auto body = chunked_body(rest);
    if (!body) return std::nullopt;
    out.body = std::move(*body);
    return out;
  }
  std::optional<std::uint64_t> length;
  for (const auto& [k, v] : fields) {
    if (k != "content-length") continue;
    std::string_view list = v;
    for (;;) {
      const std::size_t comma = list.find(',');
      const auto n = digits(trim_blanks(list.substr(0, comma)), 10);
      if (!n || (length && *length != *n)) return std::nullopt;
      length = n;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (rest.size() < *length && rest.size() <= kv::kMaxRequestBody) return std::nullopt;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(*length, kv::kMaxRequestBody));
  out.body = std::string(rest.substr(0, std::min(take, rest.size())));
  return out;
}

// The pieces after the head, handed out as the socket would.
class Pieces final : public kv::RequestChannel {
 public:
  explicit Pieces(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) {}
  Read read_more(std::string& into, std::size_t most) override {
    while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
    if (next_ == pieces_.size()) return Read::End;
    std::string_view& p = pieces_[next_];
    const std::size_t n = std::min(most, p.size());
    into.append(p.substr(0, n));
    p.remove_prefix(n);
    return Read::Bytes;
  }
  void write(std::string_view bytes) override {
    if (bytes == "HTTP/1.1 100 Continue\r\n\r\n") ++interim;
    else ++replies;
    written.append(bytes);
  }
  int interim = 0;
  int replies = 0;
  std::string written;

 private:
  std::vector<std::string_view> pieces_;
  std::size_t next_ = 0;
};

struct Outcome {
  bool answered = false;  // the head was found whole and the request answered
  int interim = 0;
  int replies = 0;
  std::string written;
  std::optional<Routed> routed;
};

// The request as the server takes it: the head found as its pieces come, then the request
// answered from the pieces that follow.
Outcome serve(const std::vector<std::string_view>& pieces) {
  Outcome out;
  std::string received;
  kv::RequestHeadScan scan;
  std::size_t next = 0;
  kv::RequestHeadScan::State state = kv::RequestHeadScan::State::More;
  while (state == kv::RequestHeadScan::State::More && next < pieces.size()) {
    received.append(pieces[next++]);
    state = scan.scan(received);
  }
  if (state != kv::RequestHeadScan::State::Complete) return out;
  Pieces channel({pieces.begin() + static_cast<std::ptrdiff_t>(next), pieces.end()});
  kv::handle_control_request(received, scan.head_size(), channel,
                             kv::ControlGate{kPort, kToken, kv::control_page_html(), kv::static_assets()},
                             [&](std::string_view method, std::string_view path, std::string_view body) {
                               if (out.routed) fault("a route ran twice");
                               out.routed = Routed{std::string(method), std::string(path), std::string(body)};
                               return kv::ControlReply{200, "application/json", "{}"};
                             });
  out.answered = true;
  out.interim = channel.interim;
  out.replies = channel.replies;
  out.written = std::move(channel.written);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t k = data[0] % 8;
  if (size < 1 + k) return 0;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < k; ++i) sizes.push_back(data[1 + i] == 0 ? 1 : data[1 + i]);
  const std::string_view raw(reinterpret_cast<const char*>(data + 1 + k), size - 1 - k);
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0, i = 0; at < raw.size(); ++i) {
    const std::size_t n = sizes.empty() ? raw.size() : std::min(sizes[i % sizes.size()], raw.size() - at);
    pieces.push_back(raw.substr(at, n));
    at += n;
  }

  const Outcome split = serve(pieces);
  if (!split.answered) return 0;
  if (split.replies != 1) fault("not answered exactly once");
  if (split.interim > 1) fault("more than one interim reply");
  if (split.interim > 0 && raw.substr(0, raw.find("\r\n")).ends_with(" HTTP/1.0"))
    fault("an interim reply to HTTP/1.0");
  if (sizes.size() > 0) {
    const Outcome whole = serve({raw});
    if (!whole.answered || whole.written != split.written) fault("another reply than when it comes whole");
    if (whole.routed.has_value() != split.routed.has_value() || (whole.routed && whole.routed->body != split.routed->body))
      fault("another route than when it comes whole");
  }
  if (!split.routed) return 0;
  const auto expected = reference(raw);
  if (!expected) fault("a route ran for a request that is not whole and gated");
  if (expected->method != split.routed->method) fault("another method");
  if (expected->path != split.routed->path) fault("another path");
  if (expected->body != split.routed->body) fault("other body bytes");
  return 0;
}
