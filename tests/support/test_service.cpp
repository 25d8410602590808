/*
 * Runs an HTTP server on a background thread and answers from scripted replies, built-in handlers
 * and stored download data. Each request enters at handle, which records it, wakes waiting tests
 * and calls the observer; route then chooses a Reply and answer turns it into the wire response,
 * including delays, cut connections and generated bodies. Tests and server threads share the
 * scripts, routes, records and settings under one mutex, which is not recursive, so handlers and
 * observers run with it released. stop wakes delayed replies before it joins the listener.
 */
#include "support/test_service.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <stdexcept>

#include "core/fs.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "crypto/codec.hpp"

#include "outbox/gzip.hpp"

namespace kv::testing {

namespace {

// Closes the server's side of one connection without a byte of reply: the socket whose local port
// is the service's and whose peer is the client's port.
void shut_connection(int local_port, int remote_port) {
  // Searches the process's own descriptors, since the request gives only port numbers. It starts
  // at 3 to pass over the standard streams.
  for (int fd = 3; fd < 65536; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // A closed descriptor at a low number may be just a gap, so the search goes on; past 4096
      // the first closed one ends it. Other errors, such as a descriptor that is not a socket,
      // only skip that number.
      if (errno == EBADF && fd > 4096) break;
      continue;
    }
    // A client in the same process has the two ports the other way round, so its end of the
    // connection does not match here.
    if (a.sin_family != AF_INET || ntohs(a.sin_port) != local_port) continue;
    sockaddr_in b{};
    len = sizeof b;
    // The listening socket shares the local port but has no peer, so this call fails for it and it
    // stays open.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &len) != 0) continue;
    if (ntohs(b.sin_port) != remote_port) continue;
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
}

Json ok_body() { return Json{{"ok", true}}; }

// Matches whole path segments: "/api/upload" and "/api/upload/talents" match, "/api/uploads" does
// not.
bool is_upload_api(std::string_view path) { return path == "/api/upload" || path.starts_with("/api/upload/"); }

// A relative path below the download area that cannot climb out of it.
std::optional<std::filesystem::path> safe_relative(std::string_view rel) {
  // A leading slash is refused because joining an absolute path to the folder would replace the
  // folder altogether.
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != rel.npos) return std::nullopt;
  std::filesystem::path p(rel);
  // Compares whole components, so "a/../b" is refused while "a/..b" is accepted.
  for (const auto& part : p)
    if (part == ".." || part == ".") return std::nullopt;
  return p;
}

}  // namespace

// Both sides are lowered before comparing. When a header occurs more than once, the first one in
// the recorded order is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (ascii_lower(k) == wanted) return v;
  return std::nullopt;
}

// A body that does not parse gives null instead of an error, so the handlers below catch bad JSON
// and wrong shapes with the same is_object test.
Json RecordedRequest::json() const {
  auto v = rec::read_text(body, rec::Reader<Json>(rec::read_any));
  return v ? *v : Json(nullptr);
}

Reply Reply::json(int status, const Json& body) {
  Reply r;
  r.status = status;
  r.body = dump_compact(body);
  return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  return r;
}

// The wait is put in the JSON body only, and left out when absent; no header is added. For
// example, error(429, "busy", "wait", 5) gives
// {"error":{"code":"busy","message":"wait","retry_after_s":5}}.
Reply Reply::error(int status, std::string code, std::string message, std::optional<uint64_t> retry_after_s) {
  Json e{{"code", std::move(code)}, {"message", std::move(message)}};
  if (retry_after_s) e["retry_after_s"] = *retry_after_s;
  return json(status, Json{{"error", std::move(e)}});
}

Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Only the cut matters here: answer closes the connection before it looks at status, headers or
// body.
Reply Reply::dropped() {
  Reply r;
  r.cut = Cut::BeforeReply;
  return r;
}

// The spaces are never sent. answer uses only the body's size, as the announced length.
Reply Reply::cut_after_headers(int status, std::size_t announced_length) {
  Reply r;
  r.status = status;
  r.cut = Cut::AfterHeaders;
  r.body.assign(announced_length, ' ');
  return r;
}

// Callable on a temporary only, so it chains after a factory: Reply::empty(204).with_header(...).
// It returns a reference to that temporary, so the result must be stored as a Reply or passed on
// within the same expression.
Reply&& Reply::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

Reply&& Reply::with_delay(std::chrono::milliseconds d) && {
  delay = d;
  return std::move(*this);
}

TestService::TestService() : TestService(Options{}) {}

// Sets the default data and routes, then binds, then starts the listener. Requests can arrive once
// the thread runs, so everything they read must be in place by then; that is also why this setup
// needs no lock.
TestService::TestService(Options options) : server_(std::make_unique<httplib::Server>()) {
  // A client that goes away mid-reply must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  upload_key_ = options.upload_key;
  whoami_ = Json{{"discord_id", "100000000000000001"},
                 {"name", "Tester"},
                 {"officer", false},
                 {"member", true},
                 {"profile_url", nullptr},
                 {"key_id", "key_test"}};
  site_settings_ = Json{{"rev", 1}, {"characters", Json::array()}, {"app", Json{{"auto_update", false}}}};
  talent_plans_ = Json{{"rev", 0}, {"characters", Json::array()}};
  install_builtin_routes();

  // One request per connection: a stopped service never waits on an idle keep-alive connection.
  server_->set_keep_alive_max_count(1);
  // One catch-all pattern per method sends everything to handle, so unknown paths are recorded too
  // and the 404 comes from route, not from the library.
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", h);
  server_->Post(".*", h);
  server_->Put(".*", h);
  server_->Delete(".*", h);
  server_->Patch(".*", h);

  // The port is bound here and not on the thread, so port() and base() are right as soon as the
  // constructor returns.
  if (options.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  }
  // Thrown before the listener thread exists, so there is nothing to join on this path.
  if (port_ <= 0) throw std::runtime_error("the test service cannot bind a port on 127.0.0.1");
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // Connections made before the accept loop runs would wait in the listen backlog, but a stop
  // before the loop runs would be missed by the server: wait until it runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestService::~TestService() { stop(); }

// Can be called again, as the destructor does after an explicit stop: the flag makes later calls
// return at once. The lock is released before the join, because server threads still finishing a
// request need it.
void TestService::stop() {
  {
    std::lock_guard l(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  // Wakes replies waiting in wait_delay, which see the flag and give up, so a long scripted delay
  // does not hold up the join.
  changed_.notify_all();
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

std::string TestService::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

// A second call for the same method and path replaces the reply. The path is matched without its
// query.
void TestService::script(std::string method, std::string path, Reply reply) {
  std::lock_guard l(mutex_);
  always_.insert_or_assign({std::move(method), std::move(path)}, std::move(reply));
}

void TestService::script_once(std::string method, std::string path, Reply reply) {
  std::lock_guard l(mutex_);
  once_[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

// Drops scripted replies only; handlers set through on and on_prefix stay in place.
void TestService::clear_scripts() {
  std::lock_guard l(mutex_);
  once_.clear();
  always_.clear();
}

void TestService::on(std::string method, std::string path, Handler handler) {
  std::lock_guard l(mutex_);
  routes_.insert_or_assign({std::move(method), std::move(path)}, std::move(handler));
}

// route takes the first prefix that matches, in the order they were added. Replacing in place
// keeps that order; a longer prefix added after one that covers it, such as "/downloads/big/"
// after "/downloads/", is not reached.
void TestService::on_prefix(std::string method, std::string prefix, Handler handler) {
  std::lock_guard l(mutex_);
  for (auto& [key, h] : prefix_routes_)
    if (key.first == method && key.second == prefix) {
      h = std::move(handler);
      return;
    }
  prefix_routes_.push_back({{std::move(method), std::move(prefix)}, std::move(handler)});
}

void TestService::set_upload_key(std::optional<std::string> key) {
  std::lock_guard l(mutex_);
  upload_key_ = std::move(key);
}

void TestService::set_whoami(Json body) {
  std::lock_guard l(mutex_);
  whoami_ = std::move(body);
}

void TestService::set_site_settings(Json body) {
  std::lock_guard l(mutex_);
  site_settings_ = std::move(body);
}

Json TestService::site_settings() const {
  std::lock_guard l(mutex_);
  return site_settings_;
}

std::optional<int64_t> TestService::applied_site_settings_rev() const {
  std::lock_guard l(mutex_);
  return applied_site_settings_rev_;
}

void TestService::set_talent_plans(Json body) {
  std::lock_guard l(mutex_);
  talent_plans_ = std::move(body);
}

void TestService::set_upload_talents_rev(std::optional<int64_t> rev) {
  std::lock_guard l(mutex_);
  upload_talents_rev_ = rev;
}

void TestService::set_download(std::string relative, std::string bytes, std::string content_type) {
  std::lock_guard l(mutex_);
  downloads_.insert_or_assign(std::move(relative), std::pair{std::move(bytes), std::move(content_type)});
}

void TestService::serve_downloads_from(std::filesystem::path folder) {
  std::lock_guard l(mutex_);
  downloads_folder_ = std::move(folder);
}

// Returns a copy taken under the lock, so the caller can go through it while new requests are
// being recorded.
std::vector<RecordedRequest> TestService::requests() const {
  std::lock_guard l(mutex_);
  return requests_;
}

std::vector<RecordedRequest> TestService::requests_to(std::string_view path) const {
  std::lock_guard l(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t TestService::count(std::string_view method, std::string_view path) const {
  std::lock_guard l(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_)
    if (r.method == method && r.path == path) ++n;
  return n;
}

void TestService::clear_requests() {
  std::lock_guard l(mutex_);
  requests_.clear();
}

// Counts the requests held now, so clear_requests starts the count again. A request is recorded
// before it is answered: success here does not mean the client has its reply.
bool TestService::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mutex_);
  return changed_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

void TestService::set_request_observer(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard l(mutex_);
  observer_ = std::move(observer);
}

// Fills the route tables without locking, as the constructor calls it before the listener starts.
// The handlers take the mutex themselves when they run.
void TestService::install_builtin_routes() {
  routes_[{"GET", "/api/upload/whoami"}] = [this](const RecordedRequest&) {
    std::lock_guard l(mutex_);
    return Reply::json(200, whoami_);
  };
  routes_[{"POST", "/api/upload"}] = [this](const RecordedRequest& r) {
    const std::string id = r.header("Idempotency-Key").value_or("");
    std::lock_guard l(mutex_);
    // The insert fails for an id seen before, which marks the duplicate: the first upload with id
    // "a" gives false, the second true. Uploads without an id never count as duplicates. Ids are
    // noted only here, so a scripted reply or a refused key leaves the id unseen.
    const bool duplicate = !id.empty() && !seen_idempotency_keys_.insert(id).second;
    Json body{{"duplicate", duplicate}};
    if (upload_talents_rev_) body["talents_rev"] = *upload_talents_rev_;
    return Reply::json(200, body);
  };
  routes_[{"POST", "/api/upload/installed"}] = [](const RecordedRequest&) { return Reply::json(200, ok_body()); };
  routes_[{"GET", "/api/upload/settings"}] = [this](const RecordedRequest&) {
    std::lock_guard l(mutex_);
    return Reply::json(200, site_settings_);
  };
  routes_[{"POST", "/api/upload/settings/applied"}] = [this](const RecordedRequest& r) {
    const Json body = r.json();
    // Checked before the lock and before any change, so a refused body leaves the last confirmed
    // revision as it was. The revision is not compared with the one in the settings.
    if (!body.is_object() || !body.contains("rev") || !body["rev"].is_number_integer())
      return Reply::error(400, "bad_request", "rev must be an integer");
    std::lock_guard l(mutex_);
    applied_site_settings_rev_ = body["rev"].get<int64_t>();
    return Reply::json(200, ok_body());
  };
  routes_[{"POST", "/api/upload/settings/app"}] = [this](const RecordedRequest& r) {
    const Json body = r.json();
    if (!body.is_object() || !body.contains("auto_update") || !body["auto_update"].is_boolean())
      return Reply::error(400, "bad_request", "auto_update must be true or false");
    std::lock_guard l(mutex_);
    // A test may have set the settings to something other than an object; they are then replaced
    // by an empty one so that the member can be written. The "rev" value is not raised by this
    // call.
    if (!site_settings_.is_object()) site_settings_ = Json::object();
    site_settings_["app"]["auto_update"] = body["auto_update"];
    return Reply::json(200, ok_body());
  };
  routes_[{"GET", "/api/upload/talents"}] = [this](const RecordedRequest&) {
    std::lock_guard l(mutex_);
    return Reply::json(200, talent_plans_);
  };
  routes_[{"POST", "/api/upload/talents/applied"}] = [](const RecordedRequest&) {
    return Reply::json(200, ok_body());
  };
  // Looks in three places in turn: files set in memory, generated downloads, then the folder. A
  // name present in more than one is served from the first.
  prefix_routes_.push_back({{"GET", "/downloads/"}, [this](const RecordedRequest& r) {
                              const std::string rel = r.path.substr(std::string_view("/downloads/").size());
                              std::optional<std::filesystem::path> folder;
                              {
                                std::lock_guard l(mutex_);
                                auto it = downloads_.find(rel);
                                if (it != downloads_.end())
                                  return Reply::text(200, it->second.first, it->second.second);
                                if (auto g = generated_downloads_.find(rel); g != generated_downloads_.end()) {
                                  Reply reply = Reply::text(200, "", "application/octet-stream");
                                  reply.generated_size = g->second;
                                  return reply;
                                }
                                // Copied so that the file is read after the lock is released and a
                                // slow disk does not block other requests.
                                folder = downloads_folder_;
                              }
                              auto safe = safe_relative(rel);
                              if (folder && safe) {
                                if (auto bytes = read_file(*folder / *safe))
                                  return Reply::text(200, std::move(*bytes), "application/octet-stream");
                              }
                              return Reply::error(404, "not_found", "no such download");
                            }});
}

// --- generated downloads ---------------------------------------------------------------

void TestService::set_generated_download(std::string relative, uint64_t size) {
  std::lock_guard l(mutex_);
  generated_downloads_.insert_or_assign(std::move(relative), size);
}

// Depends on the offset alone, so any piece can be made or checked without those before it. Offset
// 0 gives 17, offset 1 gives 148; at 8192 the product is a multiple of 256 and the shifted term
// adds 7, giving 24.
unsigned char TestService::generated_byte(uint64_t offset) {
  // Not periodic in any power of two, so a piece sent twice or out of place changes the digest.
  return static_cast<unsigned char>((offset * 131 + (offset >> 13) * 7 + 17) & 0xFF);
}

namespace {

constexpr std::size_t kGeneratedPiece = 64 * 1024;

// Resizes the caller's string so that its storage can be reused from piece to piece.
void fill_generated(std::string& piece, uint64_t offset, std::size_t n) {
  piece.resize(n);
  for (std::size_t k = 0; k < n; ++k) piece[k] = static_cast<char>(TestService::generated_byte(offset + k));
}

}  // namespace

// Hashes piece by piece, so memory stays at one piece whatever the size. For 100000 bytes the
// pieces are 65536 and 34464; for 0 the loop is skipped and the digest is that of empty input.
std::string TestService::generated_sha256(uint64_t size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string piece;
  for (uint64_t offset = 0; offset < size; offset += kGeneratedPiece) {
    fill_generated(piece, offset, static_cast<std::size_t>(std::min<uint64_t>(kGeneratedPiece, size - offset)));
    EVP_DigestUpdate(ctx, piece.data(), piece.size());
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// True when the full delay has passed, false when the service is stopping. Each recorded request
// also signals this condition, so the predicate is needed to keep waiting through those wake-ups.
bool TestService::wait_delay(std::chrono::milliseconds d) {
  std::unique_lock l(mutex_);
  return !changed_.wait_for(l, d, [&] { return stopping_; });
}

// Chooses the reply under the lock but only copies the handler there: the built-in handlers lock
// the same mutex and would deadlock if called while it is held.
Reply TestService::route(const RecordedRequest& r) {
  Handler handler;
  {
    std::lock_guard l(mutex_);
    const std::pair<std::string, std::string> key{r.method, r.path};
    // A queue that has run empty stays in the map, hence the second test; the request then falls
    // through to the lasting script.
    if (auto it = once_.find(key); it != once_.end() && !it->second.empty()) {
      Reply reply = std::move(it->second.front());
      it->second.pop_front();
      return reply;
    }
    if (auto it = always_.find(key); it != always_.end()) return it->second;
    // A missing header compares as different from the expected text, so it is refused like a wrong
    // key. The value must match exactly, including the case of "Bearer".
    if (upload_key_ && is_upload_api(r.path) && r.header("Authorization") != "Bearer " + *upload_key_)
      return Reply::error(401, "unauthorized", "unknown upload key");
    if (auto it = routes_.find(key); it != routes_.end()) {
      handler = it->second;
    } else {
      for (const auto& [k, h] : prefix_routes_)
        if (k.first == r.method && r.path.starts_with(k.second)) {
          handler = h;
          break;
        }
    }
  }
  if (!handler) return Reply::error(404, "not_found", r.method + " " + r.path);
  return handler(r);
}

// Called on the server's threads, possibly for several requests at once, so the record is built in
// a local and only its storing needs the lock.
void TestService::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  // The query is kept as it was sent: a target of "/a?x=1" gives "x=1".
  if (const auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  r.body = req.body;
  const auto encoding = r.header("Content-Encoding");
  // Tells what the client declared, and stays true even when the body needs no inflating below or
  // cannot be inflated, in which case it is kept as received.
  r.gzip = encoding && ascii_lower(*encoding) == "gzip";
  // The server library may have inflated the body already; only gzip bytes are inflated here.
  if (r.gzip && r.body.size() >= 2 && static_cast<unsigned char>(r.body[0]) == 0x1f &&
      static_cast<unsigned char>(r.body[1]) == 0x8b) {
    if (auto plain = gunzip_capped(r.body, std::size_t{1} << 30)) r.body = std::move(*plain);
  }
  std::function<void(const RecordedRequest&)> observer;
  {
    std::lock_guard l(mutex_);
    requests_.push_back(r);
    // Copied so that it runs outside the lock; an observer may then call back into the service,
    // for example count().
    observer = observer_;
  }
  changed_.notify_all();
  if (observer) observer(r);
  answer(req, res, route(r));
}

void TestService::answer(const httplib::Request& req, httplib::Response& res, const Reply& reply) {
  // When the service stops during the delay, the chosen reply is given up for a bare 503.
  if (reply.delay.count() > 0 && !wait_delay(reply.delay)) {
    res.status = 503;
    return;
  }
  if (reply.cut == Reply::Cut::BeforeReply) {
    // The socket is shut down beneath the library, so the status set next does not reach the
    // client; it only completes the response object.
    shut_connection(req.local_port, req.remote_port);
    res.status = 500;
    return;
  }
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  // Comes before the test for a cut after the headers, so a generated size wins when a reply has
  // both.
  if (reply.generated_size) {
    res.set_content_provider(static_cast<std::size_t>(*reply.generated_size), reply.content_type,
                             [this, piece = std::string()](std::size_t offset, std::size_t length,
                                                           httplib::DataSink& sink) mutable {
                               // The library asks again from the new offset until the announced
                               // size is reached. For 100000 bytes the first call writes 65536 and
                               // the second the remaining 34464.
                               fill_generated(piece, offset, std::min(length, kGeneratedPiece));
                               // A failed write means the client is gone; returning false ends the
                               // sending, and the piece is left out of the sent count.
                               if (!sink.write(piece.data(), piece.size())) return false;
                               generated_sent_ += piece.size();
                               return true;
                             });
    return;
  }
  // The size is announced from the body, but the provider fails on its first call, so the
  // connection ends after the headers with none of the promised bytes.
  if (reply.cut == Reply::Cut::AfterHeaders) {
    res.set_content_provider(reply.body.size(), reply.content_type,
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  res.set_content(reply.body, reply.content_type);
}

}  // namespace kv::testing
