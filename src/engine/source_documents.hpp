#pragma once
// The one rule every source of documents follows (a stats-addon file, a levelling file, a combat
// log): it counts as handled, so that its time or its log's checkpoint is stored, only once each
// of its documents is queued, already sent or queued, or refused for what it is (over the size
// limit). A document the queue could not take for a cause that will pass (no room, a refused write
// or rename, a full queue, a failed compression, memory, a key store that could not be written)
// leaves the source as it was: a later pass makes its documents again by itself, and the queue
// skips those that went meanwhile.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "addon_data/document.hpp"
#include "core/json.hpp"

namespace kv {

struct EngineContext;
class OutboxBatch;

// What documents are made from, in the order the status names them.
enum class SourceKind { StatsFile, LevellingFile, CombatLog };

// A source whose documents wait, with the error texts they met at its last try (shown at every
// pass, logged only when new) and when it is tried again: 10 s after the first try, then twice as
// long each time up to two minutes, so a fault that lasts does not have the source read and made
// again at every pass.
struct WaitingSource {
  SourceKind kind = SourceKind::StatsFile;
  std::set<std::string, std::less<>> errors;
  int64_t retry_at = 0;
  int64_t wait_s = 0;
};
inline constexpr int64_t kFirstSourceRetrySecs = 10;
inline constexpr int64_t kLongestSourceRetrySecs = 120;
// Source key -> its wait. The keys are those the state knows the source by (a stats file's path,
// "levelling:" and the path, a log's path).
using WaitingSources = std::map<std::string, WaitingSource, std::less<>>;

// One source's documents in one pass, queued in order through the step's batch.
class SourceDocuments {
 public:
  // `t` is the pass's time.
  SourceDocuments(EngineContext& ctx, OutboxBatch& batch, SourceKind kind, std::string key, int64_t t);
  SourceDocuments(const SourceDocuments&) = delete;
  SourceDocuments& operator=(const SourceDocuments&) = delete;

  // Wraps one document in its envelope and queues it. False when the queue could not take it for
  // a cause that will pass: the source then waits. Its error is shown, and logged unless the
  // source's last pass met it too.
  bool queue(std::string_view kind, std::string_view subject, std::string_view digest,
             const std::vector<std::string>& characters, const std::optional<Json>& addon, const Json& payload);
  bool queue(const DocumentItem& doc, const std::optional<Json>& addon);
  // A document that could not be made, for a cause that will pass: the source waits, with this
  // error shown and logged as a queueing error is.
  void wait(std::string text);
  // A cause that was shown and logged where it arose (a state that cannot be saved): the source
  // waits with it, and it is shown again while the source waits.
  void wait_shown(std::string text);
  // A warning about the source that does not hold it back: shown, and logged unless its last try
  // met it too.
  void warn(std::string text);

  std::size_t queued() const { return queued_; }
  // Ends the source's pass: records it among the waiting sources, or takes it off them. True when
  // it counts as handled.
  bool finish();

 private:
  // Shows `shown`, and logs `logged` unless the source's last try met the same shown text.
  void report(std::string shown, std::string_view logged);

  EngineContext& ctx_;
  OutboxBatch& batch_;
  SourceKind kind_;
  std::string key_;
  int64_t t_;
  std::set<std::string, std::less<>> errors_;
  std::size_t queued_ = 0;
  bool waits_ = false;
};

// Whether the source is to be read and its documents made in this pass: always, unless it waits
// and its time to be tried again has not come; then its error is shown again.
bool source_due(EngineContext& ctx, std::string_view key, int64_t t);

// Every SavedVariables file counts as changed and every waiting source is tried again at the next
// pass, whatever its wait: what Upload now and a change of what is shared ask for.
void read_every_source_again(EngineContext& ctx);

// The source no longer waits: it was handled otherwise (its file failed, or gives no document).
void stop_waiting(EngineContext& ctx, std::string_view key);

// Takes off the waiting sources of that kind those `still_waits` no longer holds to: a file that
// is gone or no longer walked does not wait on.
void forget_waiting(WaitingSources& waiting, SourceKind kind, const std::function<bool(const std::string&)>& still_waits);

// The status's detail while documents wait for the queue: "VI-Divav data waiting to be queued",
// naming every kind of source that waits; none when none does.
std::optional<std::string> waiting_detail(const WaitingSources& waiting);

}  // namespace kv
