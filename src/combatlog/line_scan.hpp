#pragma once
// The part of reading a combat-log line that depends only on the line itself, the year hint and
// the time-zone offset last read from a suffix: its state (empty, unreadable, an event), its
// times, its event name and its fields. A parser fed a large chunk hands this part to one
// long-lived worker thread that reads ahead, while the parser's own thread runs the handlers in
// line order; the handlers see exactly what they would see if the line were read on the spot.
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "combatlog/fields.hpp"
#include "combatlog/timestamp.hpp"

namespace kv {

enum class ScannedState : uint8_t { Empty, Bad, Event };

struct ScannedLine {
  ScannedState state = ScannedState::Empty;
  int64_t local_ms = 0;
  int64_t utc_ms = 0;
  // The offset last read from a suffix, after this line.
  std::optional<int32_t> tz_offset_min;
  std::string_view name;
  std::string_view rest;  // the text after the name's comma
};

// Reads one line (without its newline) up to its fields, which replace the contents of `spans`.
// `tz_offset_min` is taken and updated as the parser's own field is.
ScannedLine scan_line(std::string_view line, std::optional<int32_t> year_hint, std::optional<int32_t>& tz_offset_min,
                      const LocalOffsetFn& local_offset, LogTimeReader& time_reader, std::vector<FieldSpan>& spans);

// The worker that scans the lines of one chunk ahead of the handlers. One per parser, started on
// the first large chunk and kept for the parser's life; it touches only what a chunk's job hands
// it, never the parser.
class LineScanWorker {
 public:
  struct Line {
    ScannedLine scanned;
    uint64_t end_offset = 0;
    uint32_t spans_at = 0;
    uint32_t span_count = 0;
  };
  // Up to a few hundred lines, in file order.
  struct Batch {
    std::vector<Line> lines;
    std::vector<FieldSpan> spans;
    std::deque<std::string> decoded;  // lines that were not valid UTF-8, mended
    bool last = false;                // the chunk holds no further complete line
    uint64_t consumed = 0;            // with `last`: the bytes consumed by the chunk's lines
    std::exception_ptr failure;
  };

  // None when no thread can be started; the parser then reads every line itself.
  static std::unique_ptr<LineScanWorker> start();
  ~LineScanWorker();
  LineScanWorker(const LineScanWorker&) = delete;
  LineScanWorker& operator=(const LineScanWorker&) = delete;

  // Starts scanning `chunk`; batches then come out of next_batch() in order until one is `last`.
  // The chunk and the provider must stay valid until then.
  void begin(std::string_view chunk, uint64_t base_offset, std::optional<int32_t> year_hint,
             std::optional<int32_t> tz_offset_min, const LocalOffsetFn* local_offset);
  // The next batch, once the worker has filled it; valid until release_batch().
  const Batch& next_batch();
  void release_batch();
  // Stops the job early (the handlers failed) and waits until the worker has let go of the chunk.
  void abandon();

  struct Shared;

 private:
  explicit LineScanWorker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
  uint64_t taken_ = 0;  // batches taken out by this job so far
};

}  // namespace kv
