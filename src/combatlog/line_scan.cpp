#include "combatlog/line_scan.hpp"

#include <utility>

#include "combatlog/parser.hpp"
#include "core/thread.hpp"

namespace kv {

namespace {

// Index of the first two consecutive spaces, or npos. The time stamp before them is short.
std::size_t find_double_space(std::string_view s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == ' ') {
      if (s[i + 1] == ' ') return i;
      ++i;  // s[i + 1] is no space, so no pair starts there either
    }
  return std::string_view::npos;
}

// A batch is handed over once it holds this many lines or bytes, so that the hand-overs stay
// few; the first of a chunk is small, so that the handlers start soon after the chunk does.
constexpr std::size_t kFirstBatchLines = 16;
constexpr std::size_t kBatchLines = 256;
constexpr std::size_t kBatchBytes = 64u << 10;

// Waits until `state` holds something other than `unwanted`, and gives that. The other side is
// usually a few microseconds from handing over, so a short spin comes before sleeping.
uint32_t wait_while(const std::atomic<uint32_t>& state, uint32_t unwanted) {
  for (int i = 0; i < 1000; ++i) {
    const uint32_t now = state.load(std::memory_order_acquire);
    if (now != unwanted) return now;
  }
  uint32_t now;
  while ((now = state.load(std::memory_order_acquire)) == unwanted) state.wait(unwanted, std::memory_order_acquire);
  return now;
}

}  // namespace

ScannedLine scan_line(std::string_view line) {
  ScannedLine out;
  std::size_t n = line.size();
  while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) --n;
  line = line.substr(0, n);
  if (line.empty()) return out;
  out.state = ScannedState::Bad;
  const std::size_t sep = find_double_space(line);
  if (sep == std::string_view::npos) return out;
  out.state = ScannedState::Event;
  out.timestamp = line.substr(0, sep);
  const std::string_view event = line.substr(sep + 2);
  const std::size_t comma = event.find(',');
  out.name = event.substr(0, comma);
  out.rest = comma == std::string_view::npos ? std::string_view() : event.substr(comma + 1);
  return out;
}

struct LineScanWorker::Shared {
  static constexpr std::size_t kSlots = 8;
  // 0: free for the worker; 1: filled, for the handlers; 2: given up by the handlers.
  struct Slot {
    Batch batch;
    std::atomic<uint32_t> state{0};
  };
  Slot slots[kSlots];
  std::atomic<uint64_t> posted{0};    // jobs begun (and one more to stop)
  std::atomic<uint64_t> finished{0};  // jobs the worker is done with
  std::atomic<bool> stop{false};
  std::atomic<bool> abandoned{false};

  // The job, written before `posted` moves on.
  std::string_view chunk;
  uint64_t base_offset = 0;
  std::optional<int32_t> year_hint;
  LogTimeReader time_reader;

  void run() {
    uint64_t seen = 0;
    for (;;) {
      uint64_t job;
      while ((job = posted.load(std::memory_order_acquire)) == seen) posted.wait(seen, std::memory_order_acquire);
      seen = job;
      if (stop.load(std::memory_order_acquire)) return;
      scan_chunk();
      finished.store(seen, std::memory_order_release);
      finished.notify_all();
    }
  }

  void scan_chunk() {
    std::size_t pos = 0;
    for (uint64_t taken = 0;; ++taken) {
      Slot& slot = slots[taken % kSlots];
      const uint32_t state = wait_while(slot.state, 1);
      if (state == 2 || abandoned.load(std::memory_order_acquire)) return;
      Batch& b = slot.batch;
      b.lines.clear();
      b.spans.clear();
      b.decoded.clear();
      b.last = false;
      b.consumed = 0;
      b.failure = nullptr;
      try {
        fill(b, pos, taken == 0 ? kFirstBatchLines : kBatchLines);
      } catch (...) {
        b.failure = std::current_exception();
        b.last = true;
      }
      slot.state.store(1, std::memory_order_release);
      slot.state.notify_one();
      if (b.last) return;
    }
  }

  void fill(Batch& b, std::size_t& pos, std::size_t max_lines) {
    const std::size_t first = pos;
    while (b.lines.size() < max_lines && pos - first < kBatchBytes) {
      bool valid = false;
      const std::size_t nl = find_line_end(chunk, pos, valid);
      if (nl == chunk.size()) {
        b.last = true;
        b.consumed = pos;
        return;
      }
      uint64_t end_offset = 0;
      if (__builtin_add_overflow(base_offset, static_cast<uint64_t>(nl) + 1, &end_offset)) end_offset = UINT64_MAX;
      std::string_view text = chunk.substr(pos, nl - pos);
      if (!valid) text = decode_line(text, b.decoded.emplace_back());
      Line& line = b.lines.emplace_back();
      line.scanned = scan_line(text);
      line.end_offset = end_offset;
      line.spans_at = static_cast<uint32_t>(b.spans.size());
      if (line.scanned.state == ScannedState::Event) {
        line.time = time_reader.read(line.scanned.timestamp, year_hint);
        if (line.time) append_split_fields(line.scanned.rest, b.spans);
      }
      line.span_count = static_cast<uint32_t>(b.spans.size() - line.spans_at);
      pos = nl + 1;
    }
  }

  void wait_finished() {
    const uint64_t job = posted.load(std::memory_order_relaxed);
    uint64_t done;
    while ((done = finished.load(std::memory_order_acquire)) != job) finished.wait(done, std::memory_order_acquire);
  }
};

std::unique_ptr<LineScanWorker> LineScanWorker::start() {
  auto shared = std::make_shared<Shared>();
  if (!spawn_named_thread("log scan", 0, [shared] { shared->run(); })) return nullptr;
  return std::unique_ptr<LineScanWorker>(new LineScanWorker(std::move(shared)));
}

LineScanWorker::~LineScanWorker() {
  // The worker holds the shared part itself and lets it go when it ends.
  shared_->stop.store(true, std::memory_order_release);
  shared_->posted.fetch_add(1, std::memory_order_release);
  shared_->posted.notify_one();
}

void LineScanWorker::begin(std::string_view chunk, uint64_t base_offset, std::optional<int32_t> year_hint) {
  Shared& s = *shared_;
  s.wait_finished();
  s.chunk = chunk;
  s.base_offset = base_offset;
  s.year_hint = year_hint;
  s.abandoned.store(false, std::memory_order_relaxed);
  taken_ = 0;
  s.posted.fetch_add(1, std::memory_order_release);
  s.posted.notify_one();
}

const LineScanWorker::Batch& LineScanWorker::next_batch() {
  Shared::Slot& slot = shared_->slots[taken_ % Shared::kSlots];
  while (wait_while(slot.state, 0) != 1) {
  }
  return slot.batch;
}

void LineScanWorker::release_batch() {
  Shared::Slot& slot = shared_->slots[taken_ % Shared::kSlots];
  ++taken_;
  slot.state.store(0, std::memory_order_release);
  slot.state.notify_one();
}

void LineScanWorker::abandon() {
  Shared& s = *shared_;
  s.abandoned.store(true, std::memory_order_release);
  // A worker waiting for a slot sees the slot change and stops.
  for (Shared::Slot& slot : s.slots) {
    slot.state.store(2, std::memory_order_release);
    slot.state.notify_one();
  }
  s.wait_finished();
  for (Shared::Slot& slot : s.slots) slot.state.store(0, std::memory_order_relaxed);
  s.abandoned.store(false, std::memory_order_relaxed);
}

}  // namespace kv
