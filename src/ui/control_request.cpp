#include "ui/control_request.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <limits>
#include <optional>

#include "app/control_client.hpp"
#include "core/text.hpp"

namespace kv {

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;

constexpr std::size_t kReadChunk = 4096;

// A header's name in any letter case.
bool same_name(std::string_view a, std::string_view b) { return a.size() == b.size() && starts_with_ascii_ci(a, b); }

// A control character other than the tab: never part of a line of a request.
bool control_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && u != '\t') || u == 0x7f;
}

// Beast's parser, keeping the head exactly as it came and at most kMaxRequestBody bytes of the
// body as it frames it. It stops where the body passes the cap, and at the last chunk: Beast
// would read the trailer fields as header fields (a Content-Length or a Transfer-Encoding among
// them would make the request a fault), so they are read apart and ignored.
class ControlParser final : public http::basic_parser<true> {
 public:
  ControlParser() {
    header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
    // The body is cut at the cap here instead: a longer one still reaches its route. (No limit
    // is the largest one: this Beast takes an absent limit for one every length exceeds.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  std::size_t feed(std::string_view bytes, error_code& ec) {
    return put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  }

  RequestHead head;
  std::string body;
  std::size_t framed = 0;   // the body's bytes framed so far, those past the cap included
  bool cut = false;         // more body came than the cap; the rest is not read
  bool after_data = false;  // a chunk with data came: each chunk line then starts with the CRLF ending it
  bool last_chunk = false;  // the last chunk's line is read; the trailer section starts with it

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       error_code&) override {
    head.method.assign(method.data(), method.size());
    head.target.assign(target.data(), target.size());
    head.version = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    head.fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view bytes, error_code& ec) override { return take(bytes, ec); }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions, error_code& ec) override {
    // This Beast takes any byte but a quote inside a quoted extension value; a control character
    // there (a line feed, say) is no more part of a chunk line than of a header line.
    if (std::any_of(extensions.begin(), extensions.end(), control_char)) {
      ec = http::error::bad_chunk_extension;
      return;
    }
    if (size > 0) {
      after_data = true;
      return;
    }
    last_chunk = true;
    ec = http::error::end_of_chunk;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes, error_code& ec) override {
    return take(bytes, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(boost::beast::string_view bytes, error_code& ec) {
    framed += bytes.size();
    const std::size_t room = kMaxRequestBody - body.size();
    body.append(bytes.data(), std::min(bytes.size(), room));
    if (bytes.size() > room) {
      cut = true;
      ec = http::error::body_limit;
    }
    return bytes.size();
  }
};

// A field name's character.
bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A trailer line is read as a header line is: a name, a colon and a value with no control
// character but the tab. A line that starts with a blank (a fold) has no name.
bool field_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  if (!std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), token_char)) return false;
  return std::none_of(line.begin() + static_cast<std::ptrdiff_t>(colon) + 1, line.end(), control_char);
}

// The trailer section at the front of `held`, whose end the parser has found: the CRLF ending the
// last chunk's data (when one came), the last chunk's line (the parser has read it), the trailer
// fields and the empty line. Its size, or none when a trailer is no header line.
std::optional<std::size_t> trailer_section_size(std::string_view held, bool after_data) {
  std::size_t eol = held.find("\r\n", after_data ? 2 : 0);
  while (eol != std::string_view::npos) {
    const std::size_t line = eol + 2;
    eol = held.find("\r\n", line);
    if (eol == line) return eol + 2;
    if (eol == std::string_view::npos || !field_line(held.substr(line, eol - line))) break;
  }
  return std::nullopt;
}

// Whether the chunk line at the front of `held` (after the CRLF ending the data before it, when
// some came) declares data: a size that is not all zeros. The last chunk's declares none.
bool declares_data(std::string_view held, bool after_data) {
  const std::string_view line = held.substr(after_data ? 2 : 0);
  const std::string_view size = line.substr(0, line.find_first_not_of("0123456789abcdefABCDEF"));
  return size.find_first_not_of('0') != std::string_view::npos;
}

enum class BodyEnd { Framed, Incomplete, LineTooLong, FramingTooLarge, Expired };

// Reads the body the parser frames, from the bytes after the head that came with it and then
// from the channel, until it is whole or passes the cap. The body's bytes count against the cap;
// the framing around them (chunk lines, the CRLF after each chunk's data, the trailer section)
// against bounds of its own.
BodyEnd read_body(ControlParser& parser, std::string pending, RequestChannel& channel) {
  parser.eager(true);
  const bool chunked = parser.chunked();
  bool in_trailers = false;
  std::size_t taken = 0;  // bytes past the head the parser has taken
  const auto framing = [&](std::size_t through) { return through - parser.framed; };
  // What the parser may hold at once while it looks for the end of a line: one chunk line, or the
  // last chunk's line with the trailer section. What it reads again as more comes stays that
  // small, and a line that never ends costs its bound, not the time of all its bytes.
  const auto window = [&] {
    if (!chunked) return std::string::npos;
    return (parser.after_data ? 2 : 0) + (in_trailers ? kMaxTrailerSection : kMaxChunkLine);
  };
  for (;;) {
    std::size_t at = 0;
    for (;;) {
      const std::string_view held = std::string_view(pending).substr(at, window());
      // Once Beast has seen a last chunk's line it reads the line again at each call, and asks
      // then for at least the five bytes of the shortest whole one ("0\r\n\r\n"). Before any
      // chunk nothing shorter can be whole: nothing is handed over until that much has come.
      if (held.empty() || (chunked && !parser.after_data && held.size() < 5)) break;
      error_code ec;
      const std::size_t used = parser.feed(held, ec);
      at += used;
      taken += used;
      if (parser.last_chunk) {
        const auto section = trailer_section_size(std::string_view(pending).substr(at), parser.after_data);
        if (!section) return BodyEnd::Incomplete;
        return framing(taken + *section) > kMaxBodyFraming ? BodyEnd::FramingTooLarge : BodyEnd::Framed;
      }
      if (parser.cut || parser.is_done())
        return framing(taken) > kMaxBodyFraming ? BodyEnd::FramingTooLarge : BodyEnd::Framed;
      if (ec && ec != http::error::need_more) return BodyEnd::Incomplete;
      if (used == 0) {
        // A chunk line with data whose end has come and which the parser did not take: a quoted
        // extension value runs on past the line's end, which no chunk line may. Beast takes the
        // chunk's size off its body limit at each reading of the line, before the extension, so a
        // line read again as more comes would end as its cuts fall; it is refused the first time.
        if (chunked && held.find("\r\n", parser.after_data ? 2 : 0) != std::string_view::npos &&
            declares_data(held, parser.after_data))
          return BodyEnd::Incomplete;
        break;
      }
    }
    // The parser needs more than it has. What it holds is all framing: the start of a line.
    pending.erase(0, at);
    if (framing(taken + pending.size()) > kMaxBodyFraming) return BodyEnd::FramingTooLarge;
    if (pending.size() >= window()) {
      if (in_trailers) return BodyEnd::FramingTooLarge;
      // A whole line it holds and has not taken is the last chunk's: the parser is looking for
      // the end of the trailer section, which may be longer than a chunk line.
      const std::string_view held = std::string_view(pending).substr(0, window());
      if (held.find("\r\n", parser.after_data ? 2 : 0) == std::string_view::npos) return BodyEnd::LineTooLong;
      in_trailers = true;
      continue;
    }
    switch (channel.read_more(pending, kReadChunk)) {
      case RequestChannel::Read::Bytes: continue;
      case RequestChannel::Read::Expired: return BodyEnd::Expired;  // the connection is ended
      case RequestChannel::Read::Failed:
      case RequestChannel::Read::End: return BodyEnd::Incomplete;  // all that came is with the parser
    }
  }
}

// A request target's path: what comes before its query, exactly as sent.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain";
constexpr std::string_view kIncomplete = R"({"error":"incomplete request body"})";
constexpr std::string_view kChunkLineTooLong = R"({"error":"chunk line too long"})";
constexpr std::string_view kFramingTooLarge = R"({"error":"request body framing too large"})";
constexpr std::string_view kUnsupportedCoding = R"({"error":"unsupported transfer encoding"})";

}  // namespace

const std::string* RequestHead::first(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (same_name(k, name)) return &v;
  return nullptr;
}

std::size_t RequestHead::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return same_name(f.first, name); }));
}

bool token_matches(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i]);
  return diff == 0;
}

namespace {

// The gate on the head at received[0, head_size), fed to `parser`: the reply when the gate answers
// the request itself, none when it passed and goes on to its route.
std::optional<GateReply> run_gate(ControlParser& parser, std::string_view received, std::size_t head_size,
                                  const ControlGate& gate) {
  head_size = std::min(head_size, received.size());
  error_code ec;
  const std::size_t used = parser.feed(received.substr(0, head_size), ec);
  const RequestHead& head = parser.head;
  bool head_only = false;
  const auto reply = [&](int status, std::string_view content_type, std::string_view body) {
    return GateReply{status, content_type, body, head_only, {}};
  };
  if (ec || !parser.is_header_done() || used != head_size) {
    // The parser refuses a second coding or a coding beside a length: a coding this server
    // does not take, answered as the gate answers one. HTTP/1.0 has no codings at all.
    if (ec == http::error::bad_transfer_encoding && head.version >= 11) return reply(501, kJson, kUnsupportedCoding);
    return reply(400, kText, "bad request");
  }
  // An HTTP/1.0 client cannot frame a body in chunks: a coding it names frames nothing, so its
  // body has no known end, whatever length it gives beside.
  if (head.version < 11 && head.count("Transfer-Encoding") > 0) return reply(400, kText, "bad request");
  head_only = head.method == "HEAD";

  // Everything is compared exactly as it came: the path is not decoded, no value is unfolded.
  const std::string_view path = path_of(head.target);
  const std::string port = std::to_string(gate.port);
  const std::string* host = head.first("Host");
  if (!host || (*host != "127.0.0.1:" + port && *host != "localhost:" + port)) return reply(421, kText, "wrong host");
  if (path == "/" || path == "/index.html") return reply(200, "text/html; charset=utf-8", gate.page);
  for (const StaticAsset& a : gate.assets)
    if (path == a.path) return reply(200, a.content_type, a.body);
  if (!path.starts_with("/api/")) return reply(404, kText, "not found");
  const std::string* origin = head.first("Origin");
  const bool origin_ok = !origin || *origin == "http://127.0.0.1:" + port || *origin == "http://localhost:" + port;
  // Asked without the token by a start that must know it talks to this app before it sends the
  // token: the proof shows the token is known here and tells nothing of it.
  if (path == kInstanceProofPath) {
    const std::string* challenge = head.first(kChallengeHeader);
    if (head.method != "GET" || !origin_ok || !challenge || !is_instance_challenge(*challenge))
      return reply(403, kJson, R"({"error":"forbidden"})");
    GateReply proof = reply(200, kJson, {});
    proof.made = dump_compact(Json{{"proof", instance_proof(gate.token, *challenge)}});
    return proof;
  }
  const std::string* token = head.first(kTokenHeader);
  if (!origin_ok || !token || !token_matches(*token, gate.token)) return reply(403, kJson, R"({"error":"forbidden"})");
  // Only one header naming only the chunked coding frames a body; any other would be read
  // until the client closes, and a route would act on whatever came.
  const std::size_t codings = head.count("Transfer-Encoding");
  if (codings > 1 || (codings == 1 && ascii_lower(*head.first("Transfer-Encoding")) != "chunked"))
    return reply(501, kJson, kUnsupportedCoding);
  return std::nullopt;
}

}  // namespace

std::optional<GateReply> answer_at_the_gate(std::string_view received, std::size_t head_size,
                                            const ControlGate& gate) {
  ControlParser parser;
  return run_gate(parser, received, head_size, gate);
}

void handle_control_request(std::string_view received, std::size_t head_size, RequestChannel& channel,
                            const ControlGate& gate, const ControlRoute& route) {
  head_size = std::min(head_size, received.size());
  ControlParser parser;
  if (const std::optional<GateReply> r = run_gate(parser, received, head_size, gate))
    return channel.write(respond_with_security_headers(r->status, r->content_type, r->whole_body(), r->head_only));
  const RequestHead& head = parser.head;
  const auto reply = [&](int status, std::string_view content_type, std::string_view body) {
    channel.write(respond_with_security_headers(status, content_type, body, head.method == "HEAD"));
  };

  // The body matters only to POST routes; every other request is answered without reading it.
  // A request that declares neither a length nor chunks has no body.
  const bool has_body = head.first("Content-Length") || head.count("Transfer-Encoding") == 1;
  if (head.method == "POST" && has_body && !parser.is_done()) {
    // An HTTP/1.0 client knows no interim reply: it sends its body without waiting for one.
    if (const std::string* expect = head.first("Expect");
        expect && head.version >= 11 && ascii_lower(*expect) == "100-continue")
      channel.write("HTTP/1.1 100 Continue\r\n\r\n");
    switch (read_body(parser, std::string(received.substr(head_size)), channel)) {
      case BodyEnd::Framed: break;
      case BodyEnd::Expired: return;  // nothing is acted on
      case BodyEnd::Incomplete: return reply(400, kJson, kIncomplete);
      case BodyEnd::LineTooLong: return reply(400, kJson, kChunkLineTooLong);
      case BodyEnd::FramingTooLarge: return reply(400, kJson, kFramingTooLarge);
    }
  }
  const ControlReply answer = route(head.method, path_of(head.target), parser.body);
  reply(answer.status, answer.content_type, answer.body);
}

}  // namespace kv
