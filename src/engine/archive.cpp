// The combat-log archive step and the streaming zstd writer and reader it uses. Logs run to
// gigabytes, so nothing here holds a whole file: both directions go through the library's fixed
// stream buffers.
#include "engine/archive.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "combatlog/log_files.hpp"
#include "core/home_gate.hpp"
#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "engine/engine.hpp"
#include "platform/file_times.hpp"
#include "platform/platform.hpp"
#include "settings/log.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_check_hook;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

std::unexpected<std::string> zstd_failure(std::size_t code) { return fail(ZSTD_getErrorName(code)); }

// One read, retried when interrupted; the count of bytes, 0 at the end.
Result<std::size_t> read_some(int fd, std::vector<char>& buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errno_text(errno));
  }
}

// The log's bytes as one zstd frame into the open file `out`.
Outcome compress_stream(int in, int out) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return fail("out of memory");
  if (const std::size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kArchiveZstdLevel);
      ZSTD_isError(r))
    return zstd_failure(r);
  std::vector<char> in_buf(ZSTD_CStreamInSize());
  std::vector<char> out_buf(ZSTD_CStreamOutSize());
  uint64_t written = 0;
  for (;;) {
    // A log of hundreds of MB takes seconds: a copy that quits or loses its home stops here.
    if (auto open = home_gate_still_open(); !open) return open;
    auto got = read_some(in, in_buf);
    if (!got) return fail(std::move(got.error()));
    const bool last = *got == 0;
    const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer input{in_buf.data(), *got, 0};
    for (;;) {
      ZSTD_outBuffer output{out_buf.data(), out_buf.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx.get(), &output, &input, mode);
      if (ZSTD_isError(left)) return zstd_failure(left);
      if (auto w = write_fd_all(out, std::string_view(out_buf.data(), output.pos), written); !w) return w;
      written += output.pos;
      // The frame is finished once nothing is left to flush; a middle piece once it is taken in.
      if (last ? left == 0 : input.pos == input.size) break;
    }
    if (last) return {};
  }
}

// Writes, flushes and closes the temporary archive; the caller removes it on failure.
Outcome write_temp_archive(const fs::path& log, const fs::path& temp) {
  auto opened = open_regular_file(log);
  if (!opened) return fail(std::move(opened.error()));
  Fd in(*opened);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return fail(errno_text(errno));
  // O_NOFOLLOW: a link left in the temporary file's place must not lead the write elsewhere.
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (out.fd < 0) return fail(errno_text(errno));
  if (auto c = compress_stream(in.fd, out.fd); !c) return c;
  // The archive dates from the log, so the retention time counts from the log's last write. Set
  // before the flush so it reaches the disk with the data; a failure only costs the date.
  const struct timespec times[2] = {{0, UTIME_OMIT}, platform::modification_time(st)};
  (void)::futimens(out.fd, times);
  if (auto s = platform::current().full_fsync(out.fd); !s) return s;
  return out.close();
}

void run_check_hook(const fs::path& temp) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard l(g_hook_mutex);
    hook = g_check_hook;
  }
  if (hook) hook(temp);
}

// Decompresses the temporary archive and compares its length with the log's size now.
Outcome check_temp_archive(const fs::path& log, const fs::path& temp) {
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return fail(errno_text(errno));
  const uint64_t expected = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  auto count = zstd_decompress_file(temp, {}, expected);
  if (!count) return fail(std::move(count.error()));
  if (*count != expected) return fail(fmt::format("archive holds {} bytes, the log {}", *count, expected));
  return {};
}

bool is_regular_file_entry(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Archives in the folder whose age is past the retention time; "tmp" files are left alone.
void remove_old_archives(const fs::path& archive_folder, int64_t retention_s, int64_t t,
                         std::vector<std::string>& done) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(archive_folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    if (p.extension() != ".zst" || !is_regular_file_entry(p)) continue;
    if (sat_sub(t, file_mtime_unix_secs(p)) <= retention_s) continue;
    if (::unlink(p.c_str()) == 0) done.push_back(fmt::format("deleted old archive {}", file_name_lossy(p)));
  }
}

// A record's file is gone only when the system says there is no such file; a folder that cannot
// be read for the moment does not lose the record.
bool record_file_gone(const std::string& path_text) {
  struct stat st {};
  return ::stat(path_text.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

void set_archive_check_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard l(g_hook_mutex);
  g_check_hook = std::move(hook);
}

fs::path archive_path_for(const fs::path& log, const fs::path& archive_folder) {
  fs::path name = log.filename();
  name += ".zst";
  return archive_folder / name;
}

Result<uint64_t> zstd_decompress_file(const fs::path& file, const std::function<void(std::string_view)>& sink,
                                      uint64_t limit) {
  auto opened = open_regular_file(file);
  if (!opened) return fail(std::move(opened.error()));
  Fd in(*opened);
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return fail("out of memory");
  std::vector<char> in_buf(ZSTD_DStreamInSize());
  std::vector<char> out_buf(ZSTD_DStreamOutSize());
  uint64_t total = 0;
  bool any_input = false;
  std::size_t last = 0;
  for (;;) {
    auto got = read_some(in.fd, in_buf);
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) break;
    any_input = true;
    ZSTD_inBuffer input{in_buf.data(), *got, 0};
    while (input.pos < input.size) {
      ZSTD_outBuffer output{out_buf.data(), out_buf.size(), 0};
      last = ZSTD_decompressStream(dctx.get(), &output, &input);
      if (ZSTD_isError(last)) return zstd_failure(last);
      total += output.pos;
      if (total > limit) return fail("longer than expected");
      if (sink && output.pos > 0) sink(std::string_view(out_buf.data(), output.pos));
    }
  }
  // The decoder takes a frame's last byte only once it has handed out all of the frame, so at
  // the end of the input a complete file leaves nothing pending.
  if (!any_input) return fail("empty file");
  if (last != 0) return fail("cut off before the end of its frame");
  return total;
}

Outcome compress_log_to_archive(const fs::path& log, const fs::path& archive_folder) {
  std::error_code ec;
  fs::create_directories(archive_folder, ec);
  if (ec) return fail(ec.message());
  const fs::path target = archive_path_for(log, archive_folder);
  fs::path temp = target;
  temp += ".tmp";
  auto give_up = [&](std::string text) -> Outcome {
    ::unlink(temp.c_str());
    return fail(std::move(text));
  };
  if (auto w = write_temp_archive(log, temp); !w) return give_up(std::move(w.error()));
  run_check_hook(temp);
  if (auto c = check_temp_archive(log, temp); !c) return give_up(std::move(c.error()));
  // The check reads the whole archive again; the name goes in only while the home is still ours.
  if (auto open = home_gate_still_open(); !open) return give_up(std::move(open.error()));
  if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(errno_text(errno));
  // The archive's name must be on the disk before the caller deletes the log.
  flush_folder(archive_folder);
  return {};
}

void archive_combat_logs(EngineContext& ctx, const Settings& settings, int64_t t) {
  ctx.last_archive_at = t;
  const int64_t retention_s = log_retention_secs(settings.log_retention_days);
  for (const WowClient& client : stats_installations(ctx.installs)) {
    if (settings.log_archive == LogArchive::Keep) continue;
    const fs::path logs = client.folder / "Logs";
    const fs::path archive_folder = logs / kArchiveFolderName;
    std::vector<std::string> done;
    for (const fs::path& log : list_combat_log_files(logs)) {
      const auto rec = ctx.state.logs.find(utf8_lossy(log.native()));
      if (rec == ctx.state.logs.end() || !rec->second.finished || !rec->second.uploaded) continue;
      const int64_t age = sat_sub(t, file_mtime_unix_secs(log));
      if (age < kArchiveMinAgeSecs) continue;
      const std::string name = file_name_lossy(log);
      // The archive and the log's removal as one change: never a log gone without its archive.
      const HomeGatePass pass;
      if (!pass) return;
      if (settings.log_archive == LogArchive::Compress) {
        // A failure leaves the log for the next archive step, silently.
        if (!compress_log_to_archive(log, archive_folder)) continue;
        // Should the log stay, the next step archives it again over the same archive.
        (void)::unlink(log.c_str());
        done.push_back(fmt::format("compressed {}", name));
      } else if (age > retention_s && ::unlink(log.c_str()) == 0) {
        done.push_back(fmt::format("deleted {}", name));
      }
    }
    if (const HomeGatePass pass; pass) remove_old_archives(archive_folder, retention_s, t, done);
    std::erase_if(ctx.state.logs, [](const auto& entry) { return record_file_gone(entry.first); });
    for (const std::string& text : done) log_line(kInfo, text);
  }
  ctx.state_dirty = true;
}

}  // namespace kv
