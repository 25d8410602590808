#include "outbox/outbox.hpp"

#include <sys/stat.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "core/home_gate.hpp"
#include "core/constants.hpp"
#include "core/fault.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "outbox/gzip.hpp"
#include "outbox/installed_report.hpp"
#include "settings/home.hpp"

namespace kv {

namespace fs = std::filesystem;

Json build_upload_envelope(std::string_view kind, std::string_view subject, std::string_view digest,
                           const std::vector<std::string>& characters, const std::optional<Json>& addon,
                           const Json& payload) {
  return build_upload_envelope(kind, subject, digest, characters, addon, Json(payload));
}

Json build_upload_envelope(std::string_view kind, std::string_view subject, std::string_view digest,
                           const std::vector<std::string>& characters, const std::optional<Json>& addon,
                           Json&& payload) {
  Json client = Json::object();
  client["app"] = std::string(kAppId);
  client["version"] = std::string(kAppVersion);
  client["addon"] = addon ? *addon : Json(nullptr);
  if (auto installed = installed_addons_report()) client["installed"] = std::move(*installed);
  Json env = Json::object();
  env["v"] = 1;
  env["kind"] = std::string(kind);
  env["subject"] = std::string(subject);
  env["idempotency_key"] = std::string(digest);
  env["created_at"] = format_utc(now_unix()).value_or("");
  env["client"] = std::move(client);
  env["characters"] = characters;
  env["payload"] = std::move(payload);
  return env;
}

std::string dedup_key(std::string_view kind, std::string_view subject) {
  return fmt::format("{}:{}", kind, subject);
}

fs::path outbox_dir(const fs::path& home) {
  const fs::path outbox = home / "outbox";
  (void)ensure_dir(outbox / "sent");
  (void)ensure_dir(outbox / "rejected");
  return outbox;
}

namespace {

// Splits "<time>_<kind>_<digest>.json.gz"; none for any other name.
std::optional<std::pair<std::string, std::string>> split_name(const std::string& name) {
  constexpr std::string_view ending = ".json.gz";
  if (!name.ends_with(ending)) return std::nullopt;
  const std::string stem = name.substr(0, name.size() - ending.size());
  const auto first = stem.find('_');
  if (first == std::string::npos) return std::nullopt;
  const auto second = stem.find('_', first + 1);
  if (second == std::string::npos) return std::nullopt;
  return std::pair{stem.substr(first + 1, second - first - 1), stem.substr(second + 1)};
}

std::vector<std::string> sorted_names(const fs::path& folder) {
  auto names = file_names_in(folder);
  std::sort(names.begin(), names.end());
  return names;
}

int64_t now_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<OutboxEntry> outbox_list(const fs::path& outbox) {
  std::vector<OutboxEntry> out;
  std::error_code ec;
  fs::directory_iterator it(outbox, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code fe;
    if (!fs::is_regular_file(it->path(), fe)) continue;
    std::string name = utf8_lossy(it->path().filename().native());
    auto parts = split_name(name);
    if (!parts) continue;
    struct stat st {};
    const std::uint64_t size = ::lstat(it->path().c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    out.push_back(OutboxEntry{std::move(name), std::move(parts->first), std::move(parts->second), size});
  }
  std::sort(out.begin(), out.end(), [](const OutboxEntry& a, const OutboxEntry& b) { return a.file_name < b.file_name; });
  return out;
}

OutboxBatch::OutboxBatch(fs::path outbox, const SentMap& sent) : outbox_(std::move(outbox)), sent_(sent) {}

std::optional<std::string> queue_file_damage(std::string_view bytes) {
  if (bytes.empty()) return std::string("empty");
  auto unpacked = gunzip_capped(bytes, kEnvelopeLimit);
  if (unpacked) return std::nullopt;
  return std::move(unpacked.error());
}

void OutboxBatch::list_once() {
  if (listed_) return;
  // Taken whole or not at all, so a listing cut short by memory is made again in full.
  std::unordered_map<std::string, std::vector<std::string>, TextHash, std::equal_to<>> files;
  std::uint64_t bytes = 0;
  for (OutboxEntry& e : outbox_list(outbox_)) {
    bytes += e.size;
    files[std::move(e.digest)].push_back(std::move(e.file_name));
  }
  files_by_digest_ = std::move(files);
  queued_bytes_ = bytes;
  listed_ = true;
}

// Read only for a document made again while its file waits (after a restart, Upload now, a
// source read again), so a pass that queues nothing new reads nothing.
bool OutboxBatch::queued_whole(std::string_view digest) {
  if (whole_.contains(digest)) return true;
  const auto it = files_by_digest_.find(digest);
  if (it == files_by_digest_.end()) return false;
  for (const std::string& name : it->second) {
    auto bytes = read_file(outbox_ / name);
    if (bytes && !queue_file_damage(*bytes)) {
      whole_.emplace(digest);
      return true;
    }
  }
  return false;
}

namespace {

std::unexpected<QueueError> refused(std::string text) { return std::unexpected(QueueError{std::move(text), false}); }
std::unexpected<QueueError> not_now(std::string text) { return std::unexpected(QueueError{std::move(text), true}); }

}  // namespace

QueueResult OutboxBatch::enqueue(std::string_view kind, std::string_view subject, std::string_view digest,
                                 const Json& envelope) {
  if (auto it = sent_.find(dedup_key(kind, subject)); it != sent_.end() && it->second == digest) return false;
  list_once();
  if (queued_whole(digest)) return false;
  alloc_fault_point(AllocFaultSite::Queueing);
  const std::string text = dump_compact(envelope);
  if (text.size() > kEnvelopeLimit)
    return refused(fmt::format("{} {} is {} bytes, over the {} limit", kind, subject, text.size(), kEnvelopeLimit));
  auto packed = gzip_compress(text, 6);
  if (!packed) return not_now(packed.error());
  if (queued_bytes_ + packed->size() > kQueueLimit)
    return not_now("the upload queue is full (the site has been unreachable for a long time)");
  const std::string name = fmt::format("{:020}_{}_{}.json.gz", now_micros(), kind, digest);
  // Written under a hidden temporary name and flushed before its rename: a queued file is whole as
  // soon as its name exists, also after a power cut. The flush only keeps order (the data reaches
  // the disk before the name does); the full flush of the state.json that counts the document's
  // source handled comes after the renames and the outbox folder's own flush (the engine's save),
  // and makes them all durable at once. On macOS that is one F_FULLFSYNC a pass instead of one a
  // file, each of which empties the drive's whole cache.
  AtomicWriteOptions options;
  options.temp_path = outbox_ / ("." + name + ".tmp");
  options.create_parents = false;
  options.fsync = true;
  options.ordered_only = true;
  if (auto w = write_file_atomic(outbox_ / name, *packed, options); !w) return not_now(w.error());
  files_by_digest_[std::string(digest)].push_back(name);
  whole_.emplace(digest);
  queued_bytes_ += packed->size();
  options.temp_path = outbox_ / ("." + name + ".subject.tmp");
  (void)write_file_atomic(outbox_ / (name + ".subject"), subject, options);
  return true;
}

QueueResult outbox_enqueue(const fs::path& outbox, const SentMap& sent, std::string_view kind,
                            std::string_view subject, std::string_view digest, const Json& envelope) {
  return OutboxBatch(outbox, sent).enqueue(kind, subject, digest, envelope);
}

Outcome outbox_move_aside(const fs::path& outbox, std::string_view file_name, std::string_view folder) {
  const HomeGatePass pass;
  if (!pass) return pass.outcome();
  const fs::path target = outbox / folder;
  const std::string name(file_name);
  // Made again should it have gone since the start: a missing folder would hold the queue up.
  (void)ensure_dir(target);
  Outcome moved = rename_file(outbox / name, target / name);
  // A file that stays queued keeps its subject beside it for the next send.
  if (moved) (void)rename_file(outbox / (name + ".subject"), target / (name + ".subject"));
  auto names = sorted_names(target);
  for (std::size_t i = 0; i + kKeptMovedFiles < names.size(); ++i) {
    std::error_code ec;
    fs::remove(target / names[i], ec);
    fs::remove(target / (names[i] + ".subject"), ec);
  }
  return moved;
}

std::vector<PreviewItem> outbox_preview_items(const fs::path& outbox) {
  std::vector<PreviewItem> rows;
  const std::pair<const char*, fs::path> folders[] = {
      {"queued", outbox}, {"sent", outbox / "sent"}, {"rejected", outbox / "rejected"}};
  for (const auto& [state, folder] : folders) {
    auto names = sorted_names(folder);
    if (std::string_view(state) != "queued") std::reverse(names.begin(), names.end());
    if (names.size() > kPreviewFiles) names.resize(kPreviewFiles);
    for (const std::string& name : names) {
      auto bytes = read_file(folder / name);
      if (!bytes) continue;
      auto text = gunzip_capped(*bytes, kEnvelopeLimit);
      if (!text) continue;
      Json envelope = Json::parse(*text, nullptr, false);
      if (envelope.is_discarded()) continue;
      rows.push_back(PreviewItem{state, name, std::move(envelope)});
    }
  }
  return rows;
}

}  // namespace kv
