#pragma once
// The part of reading a combat-log line that depends on nothing but the line itself and the year
// hint: where it ends, its text as valid UTF-8, its time stamp as read, event name and fields. A parser fed a large chunk hands this part to one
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

// A line without its newline and trailing carriage returns: empty, without the two spaces after
// its time stamp (bad), or an event whose time stamp is still to be read.
struct ScannedLine {
  ScannedState state = ScannedState::Empty;
  std::string_view timestamp;
  std::string_view name;
  std::string_view rest;  // the text after the name's comma
};
ScannedLine scan_line(std::string_view line);

// The worker that scans the lines of one chunk ahead of the handlers. One per parser, started on
// the first large chunk and kept for the parser's life; it touches only what a chunk's job hands
// it, never the parser.
class LineScanWorker {
 public:
  struct Line {
    ScannedLine scanned;
    std::optional<LogTime> time;  // of an event line's time stamp, when it reads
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
  // The chunk must stay valid until then.
  void begin(std::string_view chunk, uint64_t base_offset, std::optional<int32_t> year_hint);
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
