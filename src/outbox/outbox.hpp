#pragma once
// The upload queue: one gzip file per document in <home>/outbox, moved into sent/ or rejected/
// once the service has answered.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kv {

inline constexpr std::size_t kEnvelopeLimit = 524288;
inline constexpr std::uint64_t kQueueLimit = 67108864;
inline constexpr std::size_t kKeptMovedFiles = 30;
inline constexpr std::size_t kPreviewFiles = 12;

Json build_upload_envelope(std::string_view kind, std::string_view subject, std::string_view digest,
                           const std::vector<std::string>& characters, const std::optional<Json>& addon,
                           const Json& payload);
// The same, taking the payload over instead of copying it.
Json build_upload_envelope(std::string_view kind, std::string_view subject, std::string_view digest,
                           const std::vector<std::string>& characters, const std::optional<Json>& addon,
                           Json&& payload);

struct OutboxEntry {
  std::string file_name;
  std::string kind;
  std::string digest;
  std::uint64_t size = 0;
};

// The last accepted digest per "kind:subject".
using SentMap = std::map<std::string, std::string>;

std::string dedup_key(std::string_view kind, std::string_view subject);

// Why a document was not queued. A document refused for what it is (over the size limit) would be
// refused again. A full queue, a write or rename the file system refused or a compression that
// failed are causes that `will_pass`: the same document can be queued once they have.
struct QueueError {
  std::string text;
  bool will_pass = false;
};
// True when queued, false when skipped as already sent or queued.
using QueueResult = std::expected<bool, QueueError>;

// Creates <home>/outbox with sent/ and rejected/ (failures ignored) and gives its path.
std::filesystem::path outbox_dir(const std::filesystem::path& home);
// Queues the documents of one step. The folder is listed once, when the first document needs
// it, and the batch keeps the queued digests and the queued size up to date as it writes, so D
// documents onto F queued files cost O(D + F) rather than a listing per document. Made for one
// step and then dropped: files another writer adds or removes meanwhile are not seen. `sent`
// must outlive the batch.
class OutboxBatch {
 public:
  OutboxBatch(std::filesystem::path outbox, const SentMap& sent);
  OutboxBatch(std::filesystem::path outbox, const SentMap&& sent) = delete;
  QueueResult enqueue(std::string_view kind, std::string_view subject, std::string_view digest,
                       const Json& envelope);

 private:
  struct TextHash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  void list_once();
  bool queued_whole(std::string_view digest);

  std::filesystem::path outbox_;
  const SentMap& sent_;
  bool listed_ = false;
  // Queued digest -> its files. A digest counts as queued only once one of them has been read and
  // found whole: a file a power cut left empty or cut short holds nothing to send.
  std::unordered_map<std::string, std::vector<std::string>, TextHash, std::equal_to<>> files_by_digest_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> whole_;
  std::uint64_t queued_bytes_ = 0;
};

// One document through a batch of its own.
QueueResult outbox_enqueue(const std::filesystem::path& outbox, const SentMap& sent, std::string_view kind,
                            std::string_view subject, std::string_view digest, const Json& envelope);
std::vector<OutboxEntry> outbox_list(const std::filesystem::path& outbox);
// What is wrong with a queued file's bytes, when it holds no whole gzip stream (as a power cut can
// leave it: empty, or cut short); none for a whole one. One that unpacks past the envelope limit
// holds nothing this app queued ("too large"): it is unpacked no further than the limit, so a
// small file that would unpack to gigabytes costs no more than an envelope.
std::optional<std::string> queue_file_damage(std::string_view bytes);
// Moves a queued file and its subject into sent/ or rejected/ and keeps the newest 30 there. The
// error is that of the queued file's own move (the file then stays queued); the subject's move
// and the pruning are best effort.
Outcome outbox_move_aside(const std::filesystem::path& outbox, std::string_view file_name, std::string_view folder);

struct PreviewItem {
  std::string state;  // "queued", "sent" or "rejected"
  std::string file_name;
  Json envelope;
};
std::vector<PreviewItem> outbox_preview_items(const std::filesystem::path& outbox);

}  // namespace kv
