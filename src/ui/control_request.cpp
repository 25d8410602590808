#include "ui/control_request.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "core/text.hpp"
#include "ui/control_server.hpp"

namespace kv {

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;

// A body's bytes on the wire, chunk lines and trailers included: the body cap with as much again
// for framing. A body not framed whole within them is not the request sent.
constexpr std::size_t kBodyBytesRead = 2 * kMaxRequestBody;
constexpr std::size_t kReadChunk = 4096;

// A header's name in any letter case.
bool same_name(std::string_view a, std::string_view b) { return a.size() == b.size() && starts_with_ascii_ci(a, b); }

// Beast's parser, keeping the head exactly as it came and at most kMaxRequestBody bytes of the
// body as it frames it. A header line folded onto the next is refused: its value would reach the
// gate joined, not as sent.
class ControlParser final : public http::basic_parser<true> {
 public:
  ControlParser() {
    header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
    // The body is cut at the cap here instead: a longer one still reaches its route. (No limit
    // is the largest one: this Beast takes an absent limit for one every length exceeds.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  std::size_t feed(std::string_view bytes, error_code& ec) {
    input_ = bytes;
    return put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  }

  RequestHead head;
  std::string body;
  bool cut = false;  // more body came than the cap; the rest is not read

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target, int,
                       error_code&) override {
    head.method.assign(method.data(), method.size());
    head.target.assign(target.data(), target.size());
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override {
    if (is_header_done()) return;  // a trailer field: read and ignored
    if (folded(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()))) {
      ec = http::error::bad_value;
      return;
    }
    head.fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view bytes, error_code&) override { return take(bytes); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes, error_code&) override {
    return take(bytes);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(boost::beast::string_view bytes) {
    const std::size_t room = kMaxRequestBody - body.size();
    body.append(bytes.data(), std::min(bytes.size(), room));
    if (bytes.size() > room) cut = true;
    return bytes.size();
  }

  // The parser hands a folded value over in a buffer of its own, or, when the first line held
  // nothing, from a later line than the name's.
  bool folded(std::string_view name, std::string_view value) const {
    const std::less_equal<const char*> le;
    const char* begin = input_.data();
    const char* end = begin + input_.size();
    if (!le(begin, value.data()) || !le(value.data() + value.size(), end)) return true;
    const char* after_name = name.data() + name.size();
    return std::find(after_name, value.data(), '\n') != value.data();
  }

  std::string_view input_;
};

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain";
constexpr std::string_view kIncomplete = R"({"error":"incomplete request body"})";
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

std::string respond_with_security_headers(int status, std::string_view content_type, std::string_view body,
                                          bool head_only) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\nContent-Security-Policy: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n"
      "{}",
      status, reason_phrase(status), content_type, kControlCsp, body.size(), head_only ? std::string_view() : body);
}

void handle_control_request(std::string_view received, std::size_t head_size, RequestChannel& channel,
                            const ControlGate& gate, const ControlRoute& route) {
  head_size = std::min(head_size, received.size());
  ControlParser parser;
  error_code ec;
  const std::size_t used = parser.feed(received.substr(0, head_size), ec);
  bool head_only = false;
  const auto reply = [&](int status, std::string_view content_type, std::string_view body) {
    channel.write(respond_with_security_headers(status, content_type, body, head_only));
  };
  if (ec || !parser.is_header_done() || used != head_size) {
    // The parser refuses a second coding or a coding beside a length: a coding this server
    // does not take, answered as the gate answers one.
    if (ec == http::error::bad_transfer_encoding) return reply(501, kJson, kUnsupportedCoding);
    return reply(400, kText, "bad request");
  }
  const RequestHead& head = parser.head;
  head_only = head.method == "HEAD";

  // Everything is compared exactly as it came: the path is not decoded, no value is unfolded.
  const std::string_view target = head.target;
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string port = std::to_string(gate.port);
  const std::string* host = head.first("Host");
  if (!host || (*host != "127.0.0.1:" + port && *host != "localhost:" + port)) return reply(421, kText, "wrong host");
  if (path == "/" || path == "/index.html") return reply(200, "text/html; charset=utf-8", control_page_html());
  for (const StaticAsset& a : static_assets())
    if (path == a.path) return reply(200, a.content_type, a.body);
  if (!path.starts_with("/api/")) return reply(404, kText, "not found");
  const std::string* origin = head.first("Origin");
  const bool origin_ok = !origin || *origin == "http://127.0.0.1:" + port || *origin == "http://localhost:" + port;
  const std::string* token = head.first(kTokenHeader);
  if (!origin_ok || !token || !token_matches(*token, gate.token)) return reply(403, kJson, R"({"error":"forbidden"})");
  // Only one header naming only the chunked coding frames a body; any other would be read
  // until the client closes, and a route would act on whatever came.
  const std::size_t codings = head.count("Transfer-Encoding");
  if (codings > 1 || (codings == 1 && ascii_lower(*head.first("Transfer-Encoding")) != "chunked"))
    return reply(501, kJson, kUnsupportedCoding);

  // The body matters only to POST routes; every other request is answered without reading it.
  // A request that declares neither a length nor chunks has no body.
  const bool has_body = head.first("Content-Length") || codings == 1;
  if (head.method == "POST" && has_body && !parser.is_done()) {
    if (const std::string* expect = head.first("Expect"); expect && ascii_lower(*expect) == "100-continue")
      channel.write("HTTP/1.1 100 Continue\r\n\r\n");
    parser.eager(true);
    std::string pending(received.substr(head_size));
    std::size_t wire = pending.size();
    while (!parser.cut && !parser.is_done()) {
      if (!pending.empty()) {
        pending.erase(0, parser.feed(pending, ec));
        if (ec == http::error::need_more) ec = {};
        if (ec) return reply(400, kJson, kIncomplete);
        if (parser.cut || parser.is_done()) break;
      }
      if (wire >= kBodyBytesRead) return reply(400, kJson, kIncomplete);
      const std::size_t before = pending.size();
      switch (channel.read_more(pending, std::min(kReadChunk, kBodyBytesRead - wire))) {
        case RequestChannel::Read::Bytes: wire += pending.size() - before; continue;
        case RequestChannel::Read::Expired: return;  // the connection is ended; nothing is acted on
        case RequestChannel::Read::Failed: return reply(400, kJson, kIncomplete);
        case RequestChannel::Read::End:
          // Whatever came before the end has been given to the parser already.
          parser.put_eof(ec);
          if (ec || !parser.is_done()) return reply(400, kJson, kIncomplete);
          break;
      }
    }
  }
  const ControlReply answer = route(head.method, path, parser.body);
  reply(answer.status, answer.content_type, answer.body);
}

}  // namespace kv
