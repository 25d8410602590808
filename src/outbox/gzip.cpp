/*
 * Packs and unpacks gzip data in memory through zlib. Compression is one deflate call into a
 * buffer sized beforehand, while unpacking runs in chunks because the output size is unknown and
 * has to be held to a cap. Compression also goes through its own allocator, which a process-wide
 * atomic countdown can make fail; unpacking does not touch that countdown.
 */
#include "outbox/gzip.hpp"

#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/fs.hpp"

namespace kv {

namespace {

// Compressions left before they fail; negative: no fault.
std::atomic<std::int64_t> g_fault{-1};

// Whether this compression is to fail, by the injected fault.
bool fault_strikes() {
  std::int64_t left = g_fault.load(std::memory_order_relaxed);
  // A failed exchange reloads left, so concurrent compressions each use up one count. After a
  // successful one, left keeps the old value: starting from 2, two calls see 2 and 1 and pass, and
  // later calls see 0 and fail, since 0 is not lowered further.
  while (left > 0 && !g_fault.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left == 0;
}

// Only its address matters, as a mark that gzip_alloc recognises.
int g_failing;  // the allocator's opaque value of a compression that is to fail

// zlib's own allocator, but for the fault.
voidpf gzip_alloc(voidpf opaque, uInt items, uInt size) {
  if (opaque == &g_failing) return Z_NULL;
  return std::malloc(std::size_t{items} * size);
}
void gzip_free(voidpf, voidpf address) { std::free(address); }

}  // namespace

void inject_gzip_fault(std::optional<std::size_t> fail_after) {
  g_fault.store(fail_after ? static_cast<std::int64_t>(*fail_after) : -1, std::memory_order_relaxed);
}

Result<std::string> gzip_compress(std::string_view data, int level) {
  z_stream z{};
  z.zalloc = gzip_alloc;
  z.zfree = gzip_free;
  z.opaque = fault_strikes() ? &g_failing : Z_NULL;
  // 15 is the largest window; adding 16 selects a gzip wrapper instead of a zlib one.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("could not start gzip");
  gz_header header{};
  header.os = 255;
  header.time = 0;
  // zlib keeps this pointer, so header must live until deflate has written it, and it must be set
  // before the first deflate call.
  deflateSetHeader(&z, &header);
  std::string out;
  // The single Z_FINISH call below needs room for the whole stream; anything but Z_STREAM_END
  // counts as failure.
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("could not compress");
  out.resize(written);
  return out;
}

Result<std::string> gunzip_capped(std::string_view bytes, std::size_t cap) {
  z_stream z{};
  if (inflateInit2(&z, 16 + 15) != Z_OK) return fail("could not start gunzip");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[32768];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = z.msg ? z.msg : (rc == Z_BUF_ERROR ? "unexpected end of stream" : "broken gzip stream");
      inflateEnd(&z);
      return fail(why);
    }
    out.append(buf, sizeof buf - z.avail_out);
    // Checked after each chunk, so out passes the cap by at most one buffer. With a cap of 40000,
    // a second full chunk makes 65536 bytes and is refused; exactly 40000 is accepted.
    if (out.size() > cap) {
      inflateEnd(&z);
      return fail(std::string(kTooLargeText));
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace kv
