#include "combatlog/parser.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <cerrno>

#include "combatlog/bytes16.hpp"
#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace kv {

namespace {

// ASCII runs are skipped 16 bytes at a time. An ASCII byte always stands alone, so the text is
// valid when each run of other bytes is valid by itself; two-byte sequences, the letters of most
// players' names, are taken on the spot.
bool is_valid_utf8_fast(std::string_view s) {
  using namespace combatlog;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (;;) {
    for (;;) {
      if (i + 16 > n) {
        while (i < n && p[i] < 0x80) ++i;
        break;
      }
      if (const uint32_t high = bits_of(load16(p + i))) {
        i += static_cast<std::size_t>(std::countr_zero(high));
        break;
      }
      i += 16;
    }
    if (i >= n) return true;
    while (i + 1 < n && p[i] >= 0xC2 && p[i] <= 0xDF && (p[i + 1] & 0xC0) == 0x80) i += 2;
    if (i >= n || p[i] < 0x80) continue;
    std::size_t end = i + 1;
    while (end < n && p[end] >= 0x80) ++end;
    if (!is_valid_utf8(s.substr(i, end - i))) return false;
    i = end;
  }
}

// The first index at which `mask_at` (bits for the 16 indexes from its argument) or, near the end,
// `is_at` holds; npos when none does. Texts looked for near a line's start are found 32 bytes at
// a time; `Reach` is how many bytes past an index its test reads.
template <std::size_t Reach, class MaskAt, class IsAt>
std::size_t find_first(std::size_t n, MaskAt mask_at, IsAt is_at) {
  std::size_t i = 0;
  for (; i + 32 + Reach <= n; i += 32)
    if (const uint64_t hits = mask_at(i) | uint64_t{mask_at(i + 16)} << 16)
      return i + static_cast<std::size_t>(std::countr_zero(hits));
  for (; i + 16 + Reach <= n; i += 16)
    if (const uint32_t hits = mask_at(i)) return i + static_cast<std::size_t>(std::countr_zero(hits));
  for (; i + Reach < n; ++i)
    if (is_at(i)) return i;
  return std::string_view::npos;
}

// Index of the first two consecutive spaces, or npos. The time stamp before them is short.
std::size_t find_double_space(std::string_view s) {
  using namespace combatlog;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return find_first<1>(
      s.size(), [p](std::size_t at) { return bits_of(as_bytes((load16(p + at) == ' ') & (load16(p + at + 1) == ' '))); },
      [p](std::size_t at) { return p[at] == ' ' && p[at + 1] == ' '; });
}

// Index of the first comma, or npos; the event name before it is short.
std::size_t find_comma(std::string_view s) {
  using namespace combatlog;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return find_first<0>(
      s.size(), [p](std::size_t at) { return bits_of(as_bytes(load16(p + at) == ',')); },
      [p](std::size_t at) { return p[at] == ','; });
}

}  // namespace

namespace {

// line_kind, inline for the parser's call on every line.
[[gnu::always_inline]] inline LineKind kind_of(std::string_view name) {
  switch (name.size()) {
    case 18:
      if (name == "COMBAT_LOG_VERSION") return LineKind::LogHeader;
      break;
    case 11:
      if (name == "ZONE_CHANGE") return LineKind::ZoneChange;
      break;
    case 15:
      if (name == "ENCOUNTER_START") return LineKind::EncounterStart;
      break;
    case 13:
      if (name == "ENCOUNTER_END") return LineKind::EncounterEnd;
      break;
    case 14:
      if (name == "COMBATANT_INFO") return LineKind::CombatantInfo;
      break;
    default:
      break;
  }
  return LineKind::Event;
}

}  // namespace

LineKind line_kind(std::string_view name) { return kind_of(name); }

std::size_t find_line_end(std::string_view chunk, std::size_t start, bool& valid) {
  using namespace combatlog;
  const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
  const std::size_t n = chunk.size();
  std::size_t i = start;
  // Each byte with its top bit set must be a lead byte C2..DF followed by a continuation byte
  // 80..BF, or such a continuation byte. `lead_carry` is a lead in the last byte of the bytes
  // looked at so far; `other` is set once anything else turned up.
  uint32_t lead_carry = 0, other = 0;
  // 64 bytes a step, passed over with one test while every byte is an ASCII byte above the
  // newline's 10 (as a signed byte). Otherwise the bytes that fail the test are looked at one by
  // one: the newline ends the line, a lower byte is plain ASCII, and a byte with its top bit set
  // must open a two-byte sequence (a continuation carried into the next step has been checked
  // already). Anything else leaves only the newline to find.
  using Signed16 = signed char __attribute__((vector_size(16)));
  const Signed16 ten = {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
  const auto above_ten = [&](std::size_t at) { return as_bytes(reinterpret_cast<Signed16>(load16(p + at)) > ten); };
  for (; i + 64 <= n; i += 64) {
    const Bytes16 a0 = above_ten(i), a1 = above_ten(i + 16), a2 = above_ten(i + 32), a3 = above_ten(i + 48);
    if (bits_of((a0 & a1) & (a2 & a3)) == 0xFFFF) continue;
    uint64_t special = ~(uint64_t{bits_of(a0)} | uint64_t{bits_of(a1)} << 16 | uint64_t{bits_of(a2)} << 32 |
                         uint64_t{bits_of(a3)} << 48) &
                       ~uint64_t{lead_carry};
    lead_carry = 0;
    while (special != 0) {
      const unsigned k = static_cast<unsigned>(std::countr_zero(special));
      const unsigned char c = p[i + k];
      if (c < 0x80) {
        if (c == '\n') {
          valid = true;
          return i + k;
        }
        special &= special - 1;
        continue;
      }
      bool ok = c >= 0xC2 && c <= 0xDF;
      if (ok && k == 63) {
        // The continuation opens the next step, or is missing when the chunk ends here.
        if (i + 64 < n && (p[i + 64] & 0xC0) != 0x80) ok = false;
        lead_carry = 1;
        if (ok) break;
      }
      if (!ok || (p[i + k + 1] & 0xC0) != 0x80) {
        const void* nl = std::memchr(p + i + k, '\n', n - (i + k));
        valid = false;
        return nl ? static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - p) : n;
      }
      special &= special - 1;
      special &= special - 1;
    }
  }
  for (; i + 16 <= n; i += 16) {
    const Bytes16 b = load16(p + i);
    const uint32_t newline = bits_of(as_bytes(b == '\n'));
    const uint32_t top = bits_of(b);
    if (top == 0 && lead_carry == 0) {
      if (newline != 0) {
        valid = other == 0;
        return i + static_cast<std::size_t>(std::countr_zero(newline));
      }
      continue;
    }
    const uint32_t lead = bits_of(as_bytes(((b & 0xE0) == 0xC0) & ((b & 0xFE) != 0xC0)));
    const uint32_t cont = bits_of(as_bytes((b & 0xC0) == 0x80));
    const uint32_t follows = (lead << 1 | lead_carry) & 0xFFFF;
    if (newline != 0) {
      const unsigned k = static_cast<unsigned>(std::countr_zero(newline));
      const uint32_t upto = (2u << k) - 1;  // the bytes before the newline and the newline
      valid = other == 0 && ((follows ^ cont) & upto) == 0 && ((top & ~(lead | cont)) & upto) == 0;
      return i + k;
    }
    other |= (follows ^ cont) | (top & ~(lead | cont));
    lead_carry = lead >> 15;
  }
  bool high = other != 0 || lead_carry != 0;
  while (i < n && p[i] != '\n') high |= p[i++] >= 0x80;
  valid = !high;
  return i;
}

std::string_view decode_line(std::string_view bytes, std::string& scratch) {
  if (is_valid_utf8_fast(bytes)) return bytes;
  scratch = utf8_lossy(bytes);
  return scratch;
}

CombatLogParser::CombatLogParser(ParserData parser_data, LocalOffsetFn offset_fn)
    : data(std::move(parser_data)), local_offset(std::move(offset_fn)) {
  if (!local_offset) local_offset = computer_local_offset();
  spans.reserve(64);
}

uint64_t CombatLogParser::feed(std::string_view chunk, uint64_t base_offset) {
  return for_each_line(chunk, base_offset, decode_scratch_,
                       [this](std::string_view line, uint64_t end_offset) { parse_line(line, end_offset); });
}

void CombatLogParser::parse_line(std::string_view line, uint64_t end_offset) {
  ++lines;
  std::size_t n = line.size();
  while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) --n;
  line = line.substr(0, n);
  // Whatever the line holds, the next one starts where it ends.
  struct NextLine {
    uint64_t& start;
    uint64_t end;
    ~NextLine() { start = end; }
  } next_line{line_start, end_offset};
  if (line.empty()) {
    apply_safe_restart(end_offset, false);
    return;
  }

  const std::size_t sep = find_double_space(line);
  if (sep == std::string_view::npos) {
    ++bad_lines;
    return;
  }
  const auto time = time_reader_.read(line.substr(0, sep), year_hint);
  if (!time) {
    ++bad_lines;
    return;
  }
  const int32_t offset_min = time->suffix_offset_min ? *time->suffix_offset_min
                             : tz_offset_min         ? *tz_offset_min
                                                     : local_offset(time->local_ms);
  int64_t utc_ms = 0;
  if (__builtin_sub_overflow(time->local_ms, int64_t{offset_min} * 60'000, &utc_ms)) {
    ++bad_lines;
    return;
  }
  if (time->suffix_offset_min) tz_offset_min = time->suffix_offset_min;
  last_local_ms = time->local_ms;
  last_utc_ms = utc_ms;

  const std::string_view event = line.substr(sep + 2);
  const std::size_t comma = find_comma(event);
  const std::string_view name = event.substr(0, comma);
  const std::string_view rest = comma == std::string_view::npos ? std::string_view() : event.substr(comma + 1);
  split_fields(rest, spans);
  const EventFields fields{rest, spans};

  const LineKind kind = kind_of(name);
  switch (kind) {
    case LineKind::LogHeader:
      on_log_header(fields, last_local_ms, last_utc_ms);
      break;
    case LineKind::ZoneChange:
      on_zone_change(fields, last_local_ms, last_utc_ms);
      break;
    case LineKind::EncounterStart:
      on_encounter_start(fields, last_local_ms, last_utc_ms);
      break;
    case LineKind::EncounterEnd:
      on_encounter_end(fields, last_local_ms, last_utc_ms);
      break;
    case LineKind::CombatantInfo:
      on_combatant_info(fields, last_local_ms, last_utc_ms);
      break;
    case LineKind::Event:
      handle_event(name, fields, last_local_ms, last_utc_ms);
      break;
  }
  apply_safe_restart(end_offset, kind == LineKind::EncounterEnd);
}

void CombatLogParser::apply_safe_restart(uint64_t end_offset, bool encounter_end) {
  // A checkpoint holds no open encounter and no trash segment, so the offset may only pass lines
  // after which none is open; an encounter's end line always closes one.
  if ((!encounter && !trash.started) || encounter_end) move_offset(end_offset);
}

void CombatLogParser::move_offset(uint64_t to) {
  offset = to;
  if (auras_before_.empty()) return;
  // A map grown inside a long fight is let go rather than cleared, so that the many small
  // clears between fights do not sweep its buckets each time.
  if (auras_before_.bucket_count() > 64) {
    TextMap<std::optional<std::set<uint32_t>>>().swap(auras_before_);
  } else {
    auras_before_.clear();
  }
}

void CombatLogParser::note_aura_change(std::string_view name) {
  if (auras_before_.find(name) != auras_before_.end()) return;
  const auto it = auras.find(name);
  auras_before_.emplace(std::string(name),
                        it == auras.end() ? std::nullopt : std::optional<std::set<uint32_t>>(it->second));
}

std::map<std::string, std::vector<uint32_t>> CombatLogParser::auras_at_offset() const {
  std::map<std::string, std::vector<uint32_t>> out;
  for (const auto& [name, ids] : auras) {
    if (auras_before_.contains(name)) continue;
    out.emplace(name, std::vector<uint32_t>(ids.begin(), ids.end()));
  }
  for (const auto& [name, before] : auras_before_)
    if (before) out.emplace(name, std::vector<uint32_t>(before->begin(), before->end()));
  return out;
}

void CombatLogParser::finish(uint64_t end_offset) {
  if (encounter) {
    Encounter open = std::move(*encounter);
    encounter.reset();
    finished.push_back(close_encounter(std::move(open), last_local_ms, last_utc_ms, 2, std::nullopt));
  }
  close_trash();
  move_offset(end_offset);
  line_start = end_offset;
}

namespace {

// The end of a whole text: its last line, which has no newline, and then the parser finished.
std::vector<PullSummary> end_of_text(CombatLogParser& parser, std::string_view last_line, uint64_t end) {
  if (!last_line.empty()) {
    std::string scratch;
    parser.parse_line(decode_line(last_line, scratch), end);
  }
  parser.finish(end);
  return std::exchange(parser.finished, {});
}

}  // namespace

std::vector<PullSummary> parse_combat_log_text(CombatLogParser& parser, std::string_view text) {
  const uint64_t consumed = parser.feed(text, 0);
  return end_of_text(parser, text.substr(consumed), text.size());
}

namespace {

// One piece of a file as a reader hands it over: its bytes, or the read's error, or the end.
struct Piece {
  std::string_view bytes;
  int error = 0;     // errno of a failed read
  bool end = false;  // the end of the file, no bytes
};

// A piece read into `buf`, which is resized to `piece_bytes` first.
Piece read_piece(int fd, std::string& buf, std::size_t piece_bytes) {
  try {
    if (buf.size() < piece_bytes) buf.resize(piece_bytes);
  } catch (const std::bad_alloc&) {
    return {{}, ENOMEM, false};
  }
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), piece_bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {{}, errno, false};
    if (got == 0) return {{}, 0, true};
    return {std::string_view(buf.data(), static_cast<std::size_t>(got)), 0, false};
  }
}

// Reads the pieces here, each when it is asked for.
class PieceReader {
 public:
  PieceReader(int fd, std::size_t piece_bytes) : fd_(fd), piece_bytes_(piece_bytes) {}
  Piece next() { return read_piece(fd_, buf_, piece_bytes_); }
  void release() {}

 private:
  const int fd_;
  const std::size_t piece_bytes_;
  std::string buf_;
};

// Reads the pieces on a thread of its own, a few pieces ahead of the parser, so that the
// system's copy of the bytes does not wait for the parser nor the parser for it.
class PieceReaderAhead {
 public:
  // Throws std::system_error when no thread can be had.
  PieceReaderAhead(int fd, std::size_t piece_bytes) : fd_(fd), piece_bytes_(piece_bytes) {
    thread_ = std::thread([this] { run(); });
  }
  PieceReaderAhead(const PieceReaderAhead&) = delete;
  PieceReaderAhead& operator=(const PieceReaderAhead&) = delete;
  ~PieceReaderAhead() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // The next piece, once it is read; its bytes are the caller's until release().
  Piece next() {
    std::unique_lock lock(m_);
    parser_waits_ = true;
    changed_.wait(lock, [&] { return filled_ > used_; });
    parser_waits_ = false;
    return slots_[used_ % kPieces].piece;
  }
  void release() {
    bool wake = false;
    {
      std::lock_guard lock(m_);
      ++used_;
      // The reader, once it found every piece full, is woken when half of them are free again:
      // one wake for several pieces.
      wake = reader_waits_ && filled_ - used_ <= kPieces / 2;
    }
    if (wake) changed_.notify_all();
  }

 private:
  static constexpr std::size_t kPieces = 4;
  struct Slot {
    std::string buf;
    Piece piece;
  };

  void run() {
    for (std::size_t i = 0;; ++i) {
      {
        std::unique_lock lock(m_);
        if (i - used_ >= kPieces) {
          reader_waits_ = true;
          changed_.wait(lock, [&] { return stop_ || i - used_ <= kPieces / 2; });
          reader_waits_ = false;
        }
        if (stop_) return;
      }
      Slot& slot = slots_[i % kPieces];
      slot.piece = read_piece(fd_, slot.buf, piece_bytes_);
      bool wake = false;
      {
        std::lock_guard lock(m_);
        filled_ = i + 1;
        wake = parser_waits_;
      }
      if (wake) changed_.notify_all();
      if (slot.piece.end || slot.piece.error != 0) return;
    }
  }

  const int fd_;
  const std::size_t piece_bytes_;
  std::array<Slot, kPieces> slots_;
  std::mutex m_;
  std::condition_variable changed_;
  std::size_t filled_ = 0;  // pieces read
  std::size_t used_ = 0;    // pieces released by the parser
  bool stop_ = false;
  bool reader_waits_ = false;
  bool parser_waits_ = false;
  std::thread thread_;
};

// The pieces as a reader hands them over: a line cut by a piece's end is carried over and parsed
// once its newline has come, so a line longer than a piece is looked at once, when it ends.
template <class Reader>
Result<std::vector<PullSummary>> parse_pieces(CombatLogParser& parser, Reader& reader) {
  std::string carry;
  uint64_t carry_at = 0;  // the file offset of the carried bytes
  uint64_t at = 0;        // the file offset of the piece in hand
  for (;;) {
    const Piece piece = reader.next();
    if (piece.error != 0) return fail(errno_text(piece.error));
    if (piece.end) break;
    std::string_view rest = piece.bytes;
    uint64_t rest_at = at;
    at += rest.size();
    if (!carry.empty()) {
      const void* nl = std::memchr(rest.data(), '\n', rest.size());
      if (nl == nullptr) {
        carry.append(rest);
        reader.release();
        continue;
      }
      const std::size_t head = static_cast<std::size_t>(static_cast<const char*>(nl) - rest.data()) + 1;
      carry.append(rest.substr(0, head));
      parser.feed(carry, carry_at);
      carry.clear();
      rest.remove_prefix(head);
      rest_at += head;
    }
    const uint64_t consumed = parser.feed(rest, rest_at);
    carry.assign(rest.substr(static_cast<std::size_t>(consumed)));
    carry_at = rest_at + consumed;
    reader.release();
  }
  return end_of_text(parser, carry, at);
}

}  // namespace

Result<std::vector<PullSummary>> parse_combat_log_file(CombatLogParser& parser, const std::filesystem::path& path,
                                                       std::size_t piece_bytes) {
  auto opened = open_regular_file(path);
  if (!opened) return fail(std::move(opened.error()));
  Fd file(*opened);
  piece_bytes = std::max<std::size_t>(piece_bytes, 1);
  // Pieces of a useful size are read ahead on a second thread; smaller ones, or without a
  // thread, here in turn.
  constexpr std::size_t kReadAheadFrom = 64u << 10;
  if (piece_bytes >= kReadAheadFrom) {
    std::optional<PieceReaderAhead> ahead;
    try {
      ahead.emplace(file.fd, piece_bytes);
    } catch (const std::system_error&) {
    }
    if (ahead) return parse_pieces(parser, *ahead);
  }
  PieceReader here(file.fd, piece_bytes);
  return parse_pieces(parser, here);
}

}  // namespace kv
