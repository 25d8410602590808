#pragma once
// One request to the control server, from its bytes to its reply: the head read by a strict
// HTTP/1.1 parser, the gate asked of that head as it came, then the body as the parser frames it.
// Nothing here touches a socket, so the whole path runs the same on a connection and in a test;
// the page and its images are handed in with the gate.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/control_http.hpp"

namespace kv {

// Where one request's bytes come from and where its replies go.
class RequestChannel {
 public:
  enum class Read { Bytes, End, Failed, Expired };
  virtual ~RequestChannel() = default;
  // Appends at least one and at most `most` bytes to `into` (Bytes); End when the client has
  // ended its sending; Expired when the body's time ran out (the connection is then ended and
  // the request gets no reply).
  virtual Read read_more(std::string& into, std::size_t most) = 0;
  // Hands on `bytes` to be sent after those written before, in time or not at all: a client
  // that went away or does not read is no fault of ours.
  virtual void write(std::string_view bytes) = 0;
};

// A request head as it came: the request line's method, target and version (11 for HTTP/1.1,
// 10 for HTTP/1.0), and every header line's name and value in the order received. Values are
// the bytes between the colon and the line's end without the blanks around them; nothing is
// decoded, unfolded or joined.
struct RequestHead {
  std::string method;
  std::string target;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> fields;

  // The first header of the name, in any letter case.
  const std::string* first(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

struct ControlReply {
  int status = 200;
  std::string content_type;
  std::string body;
};

// What answers a request that passed the gate: its method, its path and its body's bytes (at
// most kMaxRequestBody of them; none when the request has no body).
using ControlRoute =
    std::function<ControlReply(std::string_view method, std::string_view path, std::string_view body)>;

// One file the page loads besides itself.
struct StaticAsset {
  std::string_view path;
  std::string_view content_type;
  std::string_view body;
};

// What the gate checks a request against, and what it serves without a token.
struct ControlGate {
  std::uint16_t port = 0;
  std::string_view token;
  std::string_view page;                // for "/" and "/index.html"
  std::span<const StaticAsset> assets;  // the page's images, in lookup order
};

// What the gate answers without a route: the page, its images, and every request that does not
// pass (a bad head, a wrong host, a path that is not there, an API request without the token or
// from another page, a coding this server does not take). The body views the gate's page or
// assets, or a constant text.
struct GateReply {
  int status = 0;
  std::string_view content_type;
  std::string_view body;
  bool head_only = false;  // a reply to HEAD: the head alone
  std::string made;        // a body made for this request alone (the instance proof), in place of `body`
  std::string_view whole_body() const { return made.empty() ? body : std::string_view(made); }
};

// The gate alone, on the head at received[0, head_size): its reply, or none when the request
// passed and its route is to answer it. Nothing of the body is read, so it never waits.
std::optional<GateReply> answer_at_the_gate(std::string_view received, std::size_t head_size,
                                            const ControlGate& gate);

// Answers the request whose head is received[0, head_size) (its closing empty line included)
// and whose body's first bytes may follow: exactly one reply (after an interim "100 Continue"
// when an HTTP/1.1 client asked for one and the gate let it through), or none when the body's
// time ran out. The head is one that RequestHeadScan found complete: that scan refuses a folded
// header line, so nothing here looks for one.
void handle_control_request(std::string_view received, std::size_t head_size, RequestChannel& channel,
                            const ControlGate& gate, const ControlRoute& route);

// True when the two texts are equal; the time taken does not depend on where they differ.
bool token_matches(std::string_view given, std::string_view token);

}  // namespace kv
