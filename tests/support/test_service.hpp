#pragma once
// The project's test service: a real HTTP server on 127.0.0.1 that answers every call the app
// makes to the site (whoami, uploads, site settings and their confirmation, the automatic-update
// choice, the installed-addons report, talent plans, and the download area). Tests start one
// in-process on a free port, point `api_base` at base(), script replies per route and look at the
// requests it recorded. The client under test always talks to it over a real socket.
//
//   kv::testing::TestService service;                    // listening once constructed
//   service.script("GET", "/api/upload/whoami", Reply::error(401, "revoked", ""));
//   kv::ApiClient client(service.base());
//   ... service.requests_to("/api/upload/whoami") ...
//
// Precedence for each request: a reply queued with script_once, then one set with script, then
// the bearer-key check (on the /api/upload routes, when a key is set), then the route's handler
// (the built-in service behaviour, or one set with on()), else 404.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kv::testing {

// A well-formed upload key that the service accepts unless told otherwise.
inline constexpr std::string_view kTestUploadKey = "kvu_TestKey0123456789abcdefghijklmnopqrstuvwxyz";

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", empty when none
  // As received (names compare in any letter case through header()).
  std::vector<std::pair<std::string, std::string>> headers;
  // The body as sent, gzip-decoded when it came with Content-Encoding gzip.
  std::string body;
  bool gzip = false;

  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON (null when it is not JSON).
  Json json() const;
};

// One scripted answer.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  // Waited before answering (ended early when the service stops).
  std::chrono::milliseconds delay{0};
  enum class Cut : uint8_t {
    None,
    BeforeReply,       // the connection is closed without a byte of reply
    AfterHeaders,      // the status and headers are sent, then the connection is closed
  };
  Cut cut = Cut::None;
  // The body is `generated_size` bytes of generated_byte(offset), made while it is sent (see
  // set_generated_download); `body` is then unused.
  std::optional<uint64_t> generated_size;

  static Reply json(int status, const Json& body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply empty(int status);
  // {"error": {"code", "message"[, "retry_after_s"]}}
  static Reply error(int status, std::string code, std::string message, std::optional<uint64_t> retry_after_s = {});
  static Reply redirect(std::string location, int status = 302);
  static Reply dropped();
  // A reply that announces a body and closes the connection before sending it.
  static Reply cut_after_headers(int status, std::size_t announced_length = 100);

  Reply&& with_header(std::string name, std::string value) &&;
  Reply&& with_delay(std::chrono::milliseconds d) &&;
};

class TestService {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  struct Options {
    // 0 picks a free port.
    int port = 0;
    // The only bearer key the /api/upload routes take; none accepts every request.
    std::optional<std::string> upload_key = std::string(kTestUploadKey);
  };

  TestService();
  explicit TestService(Options options);
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}": the api_base that points the app here.
  std::string base() const;

  // --- scripting ---
  // Every later request of that method and path gets the reply (until clear_scripts).
  void script(std::string method, std::string path, Reply reply);
  // The next request of that method and path gets the reply; queued replies are used in order.
  void script_once(std::string method, std::string path, Reply reply);
  void clear_scripts();
  // Replaces or adds the handler of a route: the extension point for later routes.
  void on(std::string method, std::string path, Handler handler);
  // Routes under a prefix ("/downloads/"); exact routes are tried first.
  void on_prefix(std::string method, std::string prefix, Handler handler);
  void set_upload_key(std::optional<std::string> key);

  // --- the built-in service's data ---
  void set_whoami(Json body);
  void set_site_settings(Json body);
  void set_talent_plans(Json body);
  // Added to every accepted upload's reply as "talents_rev" when set.
  void set_upload_talents_rev(std::optional<int64_t> rev);
  // A file of the download area: GET /downloads/{relative}.
  void set_download(std::string relative, std::string bytes, std::string content_type = "application/octet-stream");
  // Serves the files of a folder below /downloads/ as well (read at each request).
  void serve_downloads_from(std::filesystem::path folder);
  Json site_settings() const;

  // --- generated downloads (large bodies the service never holds) ---
  // GET /downloads/{relative} answers `size` bytes of generated_byte(offset) with that
  // Content-Length, sent in pieces of 64 KiB; a client that stops reading ends the sending.
  void set_generated_download(std::string relative, uint64_t size);
  static unsigned char generated_byte(uint64_t offset);
  // The SHA-256 (lowercase hex) of the first `size` generated bytes, computed in pieces.
  static std::string generated_sha256(uint64_t size);
  // Bytes of generated bodies handed to connections so far, all downloads together.
  uint64_t generated_bytes_sent() const { return generated_sent_.load(); }
  // The revision of the site settings last confirmed through /api/upload/settings/applied (a
  // body other than {"rev": integer} is refused with 400 and changes nothing); none until then.
  std::optional<int64_t> applied_site_settings_rev() const;

  // --- what was asked ---
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  void clear_requests();
  // Waits until at least n requests have been recorded; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Called with every recorded request (the standalone program prints them).
  void set_request_observer(std::function<void(const RecordedRequest&)> observer);

  void stop();

 private:
  void install_builtin_routes();
  void handle(const httplib::Request& req, httplib::Response& res);
  Reply route(const RecordedRequest& r);
  void answer(const httplib::Request& req, httplib::Response& res, const Reply& reply);
  bool wait_delay(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::optional<std::string> upload_key_;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> once_;
  std::map<std::pair<std::string, std::string>, Reply> always_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<std::pair<std::pair<std::string, std::string>, Handler>> prefix_routes_;
  std::function<void(const RecordedRequest&)> observer_;

  Json whoami_;
  Json site_settings_;
  std::optional<int64_t> applied_site_settings_rev_;
  Json talent_plans_;
  std::optional<int64_t> upload_talents_rev_;
  std::set<std::string> seen_idempotency_keys_;
  std::map<std::string, std::pair<std::string, std::string>> downloads_;
  std::map<std::string, uint64_t> generated_downloads_;
  std::atomic<uint64_t> generated_sent_{0};
  std::optional<std::filesystem::path> downloads_folder_;
};

}  // namespace kv::testing
