// One request's path in-process, as the server runs it (the head scanned as its bytes come, then
// the request answered from the bytes that follow): a request cut into reads anywhere gets the
// same reply as one that comes whole, and a chunked body's bounds hold at their edges, each
// passed by one byte, however its bytes arrive.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ui/connections.hpp"
#include "ui/control_http.hpp"
#include "ui/control_request.hpp"

namespace kv {
namespace {

constexpr std::uint16_t kPort = 8080;
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// Hands out the bytes after the head in the pieces given, as reads would, then `last`.
class Pieces final : public RequestChannel {
 public:
  Pieces(std::vector<std::string_view> pieces, Read last) : pieces_(std::move(pieces)), last_(last) {}
  Read read_more(std::string& into, std::size_t most) override {
    while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
    if (next_ == pieces_.size()) return last_;
    std::string_view& p = pieces_[next_];
    const std::size_t n = std::min(most, p.size());
    into.append(p.substr(0, n));
    p.remove_prefix(n);
    handed += n;
    return Read::Bytes;
  }
  void write(std::string_view bytes) override { written += bytes; }

  std::string written;
  std::size_t handed = 0;  // bytes read past those that came with the head

 private:
  std::vector<std::string_view> pieces_;
  Read last_;
  std::size_t next_ = 0;
};

struct Outcome {
  std::string written;                // every reply, interim ones included
  std::optional<std::string> routed;  // the body the route saw, when it ran
  std::size_t handed = 0;
  bool operator==(const Outcome& o) const { return written == o.written && routed == o.routed; }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << o.written.substr(0, 120) << (o.routed ? " routed " + std::to_string(o.routed->size()) : " not routed");
}

// `raw` in reads of the sizes given in turn (repeated; none: one read), then `last`.
Outcome run(std::string_view raw, const std::vector<std::size_t>& sizes = {},
            RequestChannel::Read last = RequestChannel::Read::End) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0, i = 0; at < raw.size(); ++i) {
    const std::size_t n = sizes.empty() ? raw.size() : std::min(sizes[i % sizes.size()], raw.size() - at);
    pieces.push_back(raw.substr(at, n));
    at += n;
  }
  RequestHeadScan scan;
  std::string received;
  std::size_t next = 0;
  auto state = RequestHeadScan::State::More;
  while (state == RequestHeadScan::State::More && next < pieces.size()) {
    received.append(pieces[next++]);
    state = scan.scan(received);
  }
  Outcome out;
  if (state != RequestHeadScan::State::Complete) {
    out.written = fmt::format("head state {}", static_cast<int>(state));
    return out;
  }
  Pieces channel({pieces.begin() + static_cast<std::ptrdiff_t>(next), pieces.end()}, last);
  handle_control_request(received, scan.head_size(), channel, ControlGate{kPort, kToken, "the page", {}},
                         [&](std::string_view, std::string_view, std::string_view body) {
                           out.routed = std::string(body);
                           return ControlReply{200, "application/json", "{}"};
                         });
  out.written = std::move(channel.written);
  out.handed = channel.handed;
  return out;
}

const std::string kChunkedHead = fmt::format(
    "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KV-Token: {}\r\nTransfer-Encoding: chunked\r\n\r\n", kPort, kToken);

// A chunk of `data` whose line (its CRLF included) is padded with an extension to `line` bytes.
std::string chunk(std::string_view data, std::size_t line) {
  const std::string size = fmt::format("{:x}", data.size());
  const std::size_t bare = size.size() + 2;
  if (line <= bare) return size + "\r\n" + std::string(data) + "\r\n";
  return fmt::format("{};{}\r\n{}\r\n", size, std::string(line - bare - 1, 'e'), data);
}

// The last chunk with one trailer field padded so that the last chunk's line, the trailers and
// the empty line have `section` bytes (at least 14).
std::string last_chunk(std::size_t section) {
  return "0\r\nX-Pad: " + std::string(section - 14, 'p') + "\r\n\r\n";
}

std::string reply_of(int status, std::string_view content_type, std::string_view body) {
  return respond_with_security_headers(status, content_type, body);
}
const std::string kRouted = reply_of(200, "application/json", "{}");
const std::string kIncomplete = reply_of(400, "application/json", R"({"error":"incomplete request body"})");
const std::string kLineTooLong = reply_of(400, "application/json", R"({"error":"chunk line too long"})");
const std::string kFramingTooLarge = reply_of(400, "application/json", R"({"error":"request body framing too large"})");

struct Case {
  std::string name, raw;
  std::string written;
  std::optional<std::string> routed;
};

// Every way of cutting a small request into two reads, and into reads of one, two and three
// bytes, gives the reply it gets whole.
TEST(ControlRequest, ARequestCutAnywhereGetsTheReplyItGetsWhole) {
  const std::string continue_head = fmt::format(
      "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KV-Token: {}\r\nExpect: 100-continue\r\nContent-Length: 7\r\n\r\n",
      kPort, kToken);
  const Case cases[] = {
      {"chunks with extensions and trailers",
       kChunkedHead + "3;a=b\r\n[1,\r\n4 ; x ; y=\"q ; \\\" z\"\r\n2,3]\r\n000;end\r\nX-T: 1\r\nX-U:\r\n\r\n", kRouted,
       "[1,2,3]"},
      {"a size of several digits", kChunkedHead + "0000a\r\n[1,2,3,40]\r\n0\r\n\r\n", kRouted, "[1,2,3,40]"},
      {"trailers named as the framing", kChunkedHead + "7\r\n[1,2,3]\r\n0\r\nContent-Length: 9\r\nTransfer-Encoding: gzip\r\n\r\n",
       kRouted, "[1,2,3]"},
      {"only the last chunk", kChunkedHead + "0\r\n\r\n", kRouted, ""},
      {"bytes after the request", kChunkedHead + "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", kRouted, "x"},
      {"a length", continue_head + "[1,2,3]", "HTTP/1.1 100 Continue\r\n\r\n" + kRouted, "[1,2,3]"},
      {"no CRLF after the data", kChunkedHead + "7\r\n[1,2,3]X0\r\n\r\n", kIncomplete, std::nullopt},
      {"no last chunk", kChunkedHead + "7\r\n[1,2,3]\r\n", kIncomplete, std::nullopt},
      {"no empty line after the trailers", kChunkedHead + "0\r\nX-T: 1\r\n", kIncomplete, std::nullopt},
      {"a trailer that is no header line", kChunkedHead + "0\r\nX-T 1\r\n\r\n", kIncomplete, std::nullopt},
      {"a folded trailer", kChunkedHead + "0\r\nX-T: 1\r\n 2\r\n\r\n", kIncomplete, std::nullopt},
      {"a line feed in a trailer", kChunkedHead + "0\r\nX-T: 1\n2\r\n\r\n", kIncomplete, std::nullopt},
      // A quoted extension value holds no control character but the tab, escaped or not.
      {"a tab in a quoted extension", kChunkedHead + "1;a=\"\t\\\t\"\r\nx\r\n0\r\n\r\n", kRouted, "x"},
      {"a line feed in a quoted extension", kChunkedHead + "1;a=\"q\nr\"\r\nx\r\n0\r\n\r\n", kIncomplete, std::nullopt},
      {"an escaped line feed", kChunkedHead + "1;a=\"q\\\nr\"\r\nx\r\n0\r\n\r\n", kIncomplete, std::nullopt},
      {"a NUL in the last chunk's", kChunkedHead + std::string("0;a=\"\0\"\r\n\r\n", 11), kIncomplete, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = run(c.raw);
    EXPECT_EQ(whole.written, c.written);
    EXPECT_EQ(whole.routed, c.routed);
    for (std::size_t cut = 1; cut < c.raw.size(); ++cut) {
      SCOPED_TRACE(fmt::format("cut after {} bytes: {:?}", cut, c.raw.substr(0, cut)));
      EXPECT_EQ(run(c.raw, {cut, c.raw.size()}), whole);
    }
    for (std::size_t size : {1, 2, 3}) EXPECT_EQ(run(c.raw, {size}), whole) << size;
  }
}

// The bounds of a chunked body, each at its edge and one byte past it, whole and in reads of
// several sizes; the body's bytes count against the cap alone.
TEST(ControlRequest, AChunkedBodysBoundsHoldAtTheirEdges) {
  const std::string at_cap(kMaxRequestBody, 'b');
  const std::string line(kMaxChunkLine - 2, 'L');
  // Framing of a body of `n` one-byte chunks with lines of `l` bytes and the last chunk with a
  // section of `s` bytes: each line, the CRLF after each chunk's data, the section.
  const auto framing = [](std::size_t n, std::size_t l, std::size_t s) { return n * (l + 2) + s; };
  const std::size_t n = 127;
  const std::size_t pad = kMaxBodyFraming - framing(n, kMaxChunkLine, 0);
  ASSERT_GE(pad, 14u);
  ASSERT_LE(pad, kMaxTrailerSection);
  std::string many;
  for (std::size_t i = 0; i < n; ++i) many += chunk("x", kMaxChunkLine);
  // The same chunks, then one whose data passes the cap, its line padded so that the framing
  // read by the cut has `framing` bytes: the bound holds where the cut ends the body too.
  const auto past_the_cap = [&](std::size_t framing_at_cut) {
    const std::string data(kMaxRequestBody - n + 1, 'b');
    const std::string last = chunk(data, framing_at_cut - framing(n, kMaxChunkLine, 0));
    return many + last.substr(0, last.size() - 2);
  };
  // The cap's bytes in chunks of 1,000 with lines of 1,000: more on the wire than twice the cap.
  std::string long_lines;
  for (std::size_t at = 0; at < at_cap.size(); at += 1000) long_lines += chunk(at_cap.substr(at, 1000), 1000);

  const Case cases[] = {
      // One chunk line, its CRLF included: the first, one after data, the last chunk's.
      {"a first chunk line at its bound", kChunkedHead + chunk("x", kMaxChunkLine) + "0\r\n\r\n", kRouted, "x"},
      {"a byte longer", kChunkedHead + chunk("x", kMaxChunkLine + 1) + "0\r\n\r\n", kLineTooLong, std::nullopt},
      {"a later chunk line at its bound", kChunkedHead + chunk("x", 3) + chunk("y", kMaxChunkLine) + "0\r\n\r\n",
       kRouted, "xy"},
      {"a byte longer", kChunkedHead + chunk("x", 3) + chunk("y", kMaxChunkLine + 1) + "0\r\n\r\n", kLineTooLong,
       std::nullopt},
      {"a last chunk line at its bound", kChunkedHead + "0;" + std::string(kMaxChunkLine - 4, 'e') + "\r\n\r\n",
       kRouted, ""},
      {"a byte longer", kChunkedHead + "0;" + std::string(kMaxChunkLine - 3, 'e') + "\r\n\r\n", kLineTooLong,
       std::nullopt},
      {"a size of zeros past the bound", kChunkedHead + std::string(kMaxChunkLine, '0') + "1\r\nx\r\n0\r\n\r\n",
       kLineTooLong, std::nullopt},
      {"a quoted extension that never ends", kChunkedHead + "1;a=\"" + std::string(100'000, 'q'), kLineTooLong,
       std::nullopt},
      // The trailer section: the last chunk's line, the fields, the empty line.
      {"trailers at their bound", kChunkedHead + chunk("x", 3) + last_chunk(kMaxTrailerSection), kRouted, "x"},
      {"a byte more", kChunkedHead + chunk("x", 3) + last_chunk(kMaxTrailerSection + 1), kFramingTooLarge,
       std::nullopt},
      {"trailers at their bound, no chunk before", kChunkedHead + last_chunk(kMaxTrailerSection), kRouted, ""},
      {"a byte more", kChunkedHead + last_chunk(kMaxTrailerSection + 1), kFramingTooLarge, std::nullopt},
      // All the framing of one body.
      {"framing at its bound", kChunkedHead + many + last_chunk(pad), kRouted, std::string(n, 'x')},
      {"a byte more", kChunkedHead + many + last_chunk(pad + 1), kFramingTooLarge, std::nullopt},
      {"framing at its bound where the body is cut", kChunkedHead + past_the_cap(kMaxBodyFraming), kRouted,
       std::string(n, 'x') + std::string(kMaxRequestBody - n, 'b')},
      {"a byte more", kChunkedHead + past_the_cap(kMaxBodyFraming + 1), kFramingTooLarge, std::nullopt},
      {"long lines around the cap's bytes", kChunkedHead + long_lines + "0\r\n\r\n", kRouted, at_cap},
      // The body's bytes: at the cap it must still end; past it, it is cut there.
      {"the cap's bytes with no last chunk", kChunkedHead + chunk(at_cap, 3), kIncomplete, std::nullopt},
      {"the cap's bytes and a last chunk", kChunkedHead + chunk(at_cap, 3) + "0\r\n\r\n", kRouted, at_cap},
      {"a byte past the cap, never ended", kChunkedHead + chunk(at_cap + "c", 3), kRouted, at_cap},
  };
  std::mt19937 random(56);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = run(c.raw);
    EXPECT_EQ(whole.written, c.written);
    EXPECT_EQ(whole.routed, c.routed);
    std::vector<std::size_t> sizes(8);
    for (std::size_t& s : sizes) s = 1 + random() % 700;
    for (const auto& reads : {std::vector<std::size_t>{7}, std::vector<std::size_t>{4096}, sizes})
      EXPECT_EQ(run(c.raw, reads), whole) << reads.front();
  }
}

// A chunk line with data whose quoted extension value is still open at the line's end is broken
// framing, with one answer however its bytes come and whatever size it declares: Beast takes the
// declared size off its body limit at each reading of such a line, so the line is read once.
TEST(ControlRequest, AChunkLineWhoseExtensionRunsPastItsEndGetsOneAnswer) {
  for (const std::string before : {"", "1\r\nx\r\n"}) {
    for (const std::string size : {"1", "40000", "1000000000000000", "ffffffffffffffff"}) {
      for (const std::string& rest : {std::string(), std::string("x\r\n0\r\n\r\n"), std::string(20'000, 'q'),
                                     std::string("q\"\r\nx\r\n0\r\n\r\n")}) {
        const std::string raw = kChunkedHead + before + size + ";a=\"x\r\n" + rest;
        SCOPED_TRACE(raw.substr(kChunkedHead.size(), 60));
        const Outcome whole = run(raw);
        EXPECT_EQ(whole.written, kIncomplete);
        EXPECT_FALSE(whole.routed.has_value());
        for (const std::size_t reads : {1, 7, 100, 4096}) EXPECT_EQ(run(raw, {reads}), whole) << reads;
      }
    }
  }
}

// A line that never ends is refused once it passes its bound: what is read of it stays within
// the bound and one read, whatever follows.
TEST(ControlRequest, ALineThatNeverEndsIsReadOnlyToItsBound) {
  for (const std::string start : {"1;a=\"", "1", "0;", "1\r\nx\r\n2;b=c"}) {
    SCOPED_TRACE(start);
    const Outcome o = run(kChunkedHead + start + std::string(200'000, 'q'), {4});
    EXPECT_EQ(o.written, kLineTooLong);
    EXPECT_LE(o.handed, kMaxChunkLine + 16);
  }
}

// Sound chunks that go on and on, their body under the cap: the framing's bound ends them, and
// what is read stays within the two bounds and one read.
TEST(ControlRequest, FramingThatGoesOnIsReadOnlyToItsBound) {
  std::string long_lines, short_lines;
  for (int i = 0; i < 200; ++i) long_lines += chunk("x", kMaxChunkLine);
  for (int i = 0; i < 200'000; ++i) short_lines += chunk("x", 3);
  for (const std::string* chunks : {&long_lines, &short_lines}) {
    const Outcome o = run(kChunkedHead + *chunks, {4096});
    EXPECT_EQ(o.written, kFramingTooLarge);
    EXPECT_LE(o.handed, kMaxBodyFraming + kMaxRequestBody + 4096);
  }
}

// A read that fails or a body whose time runs out in the middle: the route never runs.
TEST(ControlRequest, ABodyCutOffByTheConnectionNeverReachesTheRoute) {
  const std::string length_head = fmt::format(
      "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KV-Token: {}\r\nContent-Length: 100\r\n\r\n", kPort, kToken);
  for (const std::string& raw : {length_head + "[1,2,3]", kChunkedHead + "7\r\n[1,", kChunkedHead + "7\r\n[1,2,3]\r\n",
                                 kChunkedHead + "7\r\n[1,2,3]\r\n0\r\nX-T: 1\r\n"}) {
    SCOPED_TRACE(raw);
    const Outcome failed = run(raw, {raw.size() - 3, 1}, RequestChannel::Read::Failed);
    EXPECT_EQ(failed.written, kIncomplete);
    EXPECT_FALSE(failed.routed.has_value());
    const Outcome expired = run(raw, {raw.size() - 3, 1}, RequestChannel::Read::Expired);
    EXPECT_EQ(expired.written, "");
    EXPECT_FALSE(expired.routed.has_value());
  }
}

}  // namespace
}  // namespace kv
