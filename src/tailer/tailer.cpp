#include "tailer/tailer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <new>
#include <utility>

#include "combatlog/log_files.hpp"
#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "crypto/codec.hpp"
#include "settings/log.hpp"
#include "state/state.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kSecsPerDay = 86400;
constexpr uint64_t kIdentityBytes = 256;
constexpr std::size_t kIdentityDigits = 24;
// Idle times, in seconds, after which a log that has been read to its end is flushed.
constexpr int64_t kIdleBehindNewerSecs = 120;
constexpr int64_t kIdleNoGameSecs = 300;
constexpr int64_t kIdleAlwaysSecs = 1800;

// The first 24 hex digits of SHA-256 of the first 256 bytes, from one read; none when the file
// cannot be read or is still shorter.
std::optional<std::string> log_identity(const fs::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) return std::nullopt;
  char buf[kIdentityBytes];
  const ssize_t n = ::read(f.fd, buf, sizeof buf);
  if (n != static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  return sha256_hex(std::string_view(buf, sizeof buf)).substr(0, kIdentityDigits);
}

// Appends up to `n` bytes of the file from `offset` to `out`, one read call per piece of at most
// kTailPieceBytes, stopping early at the end of the file. The error is the system's text.
Outcome read_appending(const fs::path& path, uint64_t offset, uint64_t n, std::string& out) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) return fail(errno_text(errno));
  if (::lseek(f.fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(errno_text(errno));
  uint64_t left = n;
  while (left > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<uint64_t>(left, kTailPieceBytes));
    const std::size_t at = out.size();
    out.resize(at + piece);
    ssize_t got;
    do {
      got = ::read(f.fd, out.data() + at, piece);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      const int err = errno;
      out.resize(at);
      return fail(errno_text(err));
    }
    out.resize(at + static_cast<std::size_t>(got));
    if (got == 0) break;
    left -= static_cast<uint64_t>(got);
  }
  return {};
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::optional<int32_t> utc_year_of(int64_t unix_secs) {
  using namespace std::chrono;
  // Past what a calendar date can hold the year is simply not known.
  constexpr int64_t kLimit = int64_t{365} * 30000 * kSecsPerDay;
  if (unix_secs > kLimit || unix_secs < -kLimit) return std::nullopt;
  const sys_days day{days{floor_div(unix_secs, kSecsPerDay)}};
  return static_cast<int32_t>(int{year_month_day(day).year()});
}

TailedLog& restore_from_checkpoint(TailedLogs& tailed_logs, const std::string& key, const Checkpoint& cp,
                                   const ParserData& data, int64_t mtime) {
  TailedLog log{CombatLogParser(data, computer_local_offset()), {}, cp.offset, {}};
  CombatLogParser& p = log.parser;
  p.meta = cp.meta;
  p.zone = cp.zone;
  p.year_hint = cp.year_hint;
  p.tz_offset_min = cp.tz_offset_min;
  p.pet_owner = cp.pet_owner;
  p.guid_name = cp.guid_name;
  for (const auto& [name, ids] : cp.auras) p.auras[name] = std::set<uint32_t>(ids.begin(), ids.end());
  p.offset = cp.offset;
  p.line_start = cp.offset;
  if (!cp.year_hint) p.year_hint = utc_year_of(mtime);
  return tailed_logs.insert_or_assign(key, std::move(log)).first->second;
}

Checkpoint checkpoint_of(const CombatLogParser& p) {
  Checkpoint cp;
  cp.offset = p.offset;
  cp.meta = p.meta;
  cp.zone = p.zone;
  cp.year_hint = p.year_hint;
  cp.tz_offset_min = p.tz_offset_min;
  cp.pet_owner = p.pet_owner;
  cp.guid_name = p.guid_name;
  trim_guid_map(cp.pet_owner);
  trim_guid_map(cp.guid_name);
  cp.auras = p.auras_at_offset();
  return cp;
}

struct FileFacts {
  uint64_t size = 0;
  int64_t mtime = 0;
};

std::optional<FileFacts> file_facts(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileFacts{static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)), file_mtime_unix_secs(path)};
}

bool is_idle(int64_t now, int64_t mtime, int64_t newest, bool game_running) {
  const int64_t idle = sat_sub(now, mtime);
  return (newest > mtime && idle > kIdleBehindNewerSecs) || idle > kIdleAlwaysSecs ||
         (!game_running && idle > kIdleNoGameSecs);
}

}  // namespace

LogFileState mark_for_replay(State& state, const LogSummaries& result, Replay made_with) {
  made_with.to = result.read_to;
  made_with.flush = result.flushed;
  LogFileState marked = result.before;
  marked.replay = std::move(made_with);
  return std::exchange(state.logs[result.key], std::move(marked));
}

void hold_back_log(TailedLogs& tailed_logs, const std::string& key) { tailed_logs.erase(key); }

void trim_guid_map(InsertionMap<std::string>& map) {
  if (map.size() > kCheckpointGuidCap) map.keep_last(kCheckpointGuidCap);
}

std::vector<LogSummaries> tail_combat_logs(TailedLogs& tailed_logs, const fs::path& logs_folder, State& state,
                                           uint32_t retention_days, const ParserData& data, bool game_running,
                                           int64_t now, const std::function<bool(const std::string&)>& read_again) {
  std::vector<LogSummaries> out;
  const std::vector<fs::path> files = list_combat_log_files(logs_folder);
  const int64_t newest = files.empty() ? 0 : file_mtime_unix_secs(files.back());
  const int64_t window = int64_t{std::max<uint32_t>(retention_days, 1)} * kSecsPerDay;
  uint64_t budget = kTailBudgetBytes;

  // One file; what throws (memory running short) leaves its record as it was, but for the
  // checks made on it, and drops its parser, so the next call reads its lines again.
  const auto tail_file = [&](const fs::path& path, const std::string& key) {
    const auto facts = file_facts(path);
    if (!facts) return;
    const uint64_t size = facts->size;
    const int64_t mtime = facts->mtime;
    const std::string name = file_name_lossy(path);

    auto [it, created] = state.logs.try_emplace(key);
    LogFileState& rec = it->second;
    if (created) {
      rec.mtime = mtime;
      // A record made anew means the file is new to us: whatever was read of an earlier file of
      // that name belongs to it, not to this one.
      tailed_logs.erase(key);
    }

    const bool tracked = !rec.identity.empty() || rec.checkpoint.offset != 0 || rec.finished || rec.replay ||
                         sat_sub(now, mtime) <= window;
    if (!tracked) {
      rec.finished = true;
      rec.uploaded = true;
      rec.size = size;
      return;
    }

    if (auto id = log_identity(path)) {
      if (rec.identity.empty()) {
        rec.identity = *id;
      } else if (rec.identity != *id) {
        log_line(kInfo, fmt::format("{} was replaced; starting it again", name));
        rec = LogFileState{};
        rec.identity = *id;
        tailed_logs.erase(key);
      }
    }

    if (size < rec.checkpoint.offset || (rec.finished && size < rec.size)) {
      log_line(kInfo, fmt::format("{} got shorter; starting it again", name));
      std::string identity = std::move(rec.identity);
      rec = LogFileState{};
      rec.identity = std::move(identity);
      tailed_logs.erase(key);
    }

    if (rec.finished) {
      if (size == rec.size) return;
      rec.finished = false;
      rec.uploaded = false;
    }

    // Read again after its documents waited, a log is read to where that reading ended. Cut
    // shorter than that meanwhile, it can no longer give the same lines and is read as it is (as
    // is a mark that ends before the checkpoint, which no reading left).
    if (rec.replay && (size < rec.replay->to || rec.replay->to < rec.checkpoint.offset)) {
      rec.replay.reset();
      tailed_logs.erase(key);
    }
    if (rec.replay && read_again && !read_again(key)) return;

    auto tl = tailed_logs.find(key);
    // Shorter than what was read, though not below the checkpoint: the parser has taken in bytes
    // that are gone, so it starts again from the checkpoint rather than take them a second time.
    if (tl != tailed_logs.end() && tl->second.read_offset > size) {
      tailed_logs.erase(tl);
      tl = tailed_logs.end();
    }
    TailedLog& log = tl != tailed_logs.end() ? tl->second
                                             : restore_from_checkpoint(tailed_logs, key, rec.checkpoint, data, mtime);

    const uint64_t end = rec.replay ? rec.replay->to : size;
    const uint64_t fresh = end > log.read_offset ? end - log.read_offset : 0;
    if (fresh > 0 && budget > 0) {
      const uint64_t n = std::min(fresh, budget);
      std::string bytes;
      bytes.reserve(log.carried.size() + static_cast<std::size_t>(std::min<uint64_t>(n, kTailBufferBytes)));
      bytes = log.carried;
      const std::size_t carried_len = log.carried.size();
      const Outcome read = read_appending(path, log.read_offset, n, bytes);
      const uint64_t got = bytes.size() - carried_len;
      budget -= std::min(budget, got);
      if (!read) {
        log_line(kWarn, fmt::format("cannot read {}: {}", name, read.error()));
      } else {
        const uint64_t consumed = log.parser.feed(bytes, log.read_offset - carried_len);
        log.read_offset += got;
        log.carried.assign(bytes, static_cast<std::size_t>(consumed));
      }
    }

    bool flushed = false;
    if (rec.replay) {
      if (log.read_offset < end) {
        // Not there yet: what came out waits with the log, and the record stays as it was.
        std::move(log.parser.finished.begin(), log.parser.finished.end(), std::back_inserter(log.held));
        log.parser.finished.clear();
        return;
      }
      flushed = rec.replay->flush;
    } else {
      flushed = log.read_offset >= size && is_idle(now, mtime, newest, game_running);
    }
    if (flushed) {
      if (!log.carried.empty()) {
        log.parser.parse_line(utf8_lossy(log.carried), end);
        log.carried.clear();
      }
      log.parser.finish(end);
    }

    // All that can throw comes before the record moves on.
    Checkpoint checkpoint = checkpoint_of(log.parser);
    if (flushed) checkpoint.offset = end;
    if (!log.held.empty() || !log.parser.finished.empty()) {
      std::vector<PullSummary> summaries = std::move(log.held);
      std::move(log.parser.finished.begin(), log.parser.finished.end(), std::back_inserter(summaries));
      out.push_back(LogSummaries{name, log.parser.meta, std::move(summaries), key, rec, log.read_offset, flushed});
    }
    log.held.clear();
    log.parser.finished.clear();
    rec.checkpoint = std::move(checkpoint);
    rec.size = end;
    rec.mtime = mtime;
    rec.replay.reset();
    if (flushed) {
      rec.finished = true;
      tailed_logs.erase(key);
    }
  };

  for (const fs::path& path : files) {
    const std::string key = utf8_lossy(path.native());
    const std::size_t handed = out.size();
    try {
      tail_file(path, key);
    } catch (const std::bad_alloc&) {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(handed), out.end());
      tailed_logs.erase(key);
      log_line(kWarn, fmt::format("{} is read again later: not enough memory", file_name_lossy(path)));
    }
  }

  const std::string prefix = utf8_lossy(logs_folder.native());
  std::erase_if(state.logs, [&](const auto& entry) {
    if (!entry.first.starts_with(prefix)) return false;
    struct stat st {};
    return ::stat(entry.first.c_str(), &st) != 0;
  });
  return out;
}

}  // namespace kv
