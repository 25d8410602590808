/*
 * Builds zip archives in memory as one byte string and makes the entries that go into them. Each
 * entry is packed first, which also gives its CRC-32 and true size; then its local header and data
 * go straight to the output while its central directory record collects in a second string. That
 * string follows the last entry, and the end record closes the archive. The faults an entry asks
 * for change header fields alone, so the packed bytes still match the real content.
 */
#include "support/zip_builder.hpp"

#include <zlib.h>

#include <stdexcept>
#include <string_view>

namespace kv::testing {

namespace {

constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflate = 8;

// Zip fields are little-endian, so the low byte goes first whatever the host's own order: 0x4b50
// comes out as 50 4b. Bits above the lower 16 are dropped.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// Raw deflate of the content, given as pieces by `next` (an empty piece ends it); the CRC-32
// and length of the content come along.
struct Packed {
  std::string bytes;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

template <class Next>
Packed pack(bool deflate, Next next) {
  Packed p;
  p.crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
  z_stream z{};
  // Negative window bits ask zlib for raw deflate without its own header and trailer, which is the
  // form a zip entry holds.
  if (deflate && ::deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  char out[65536];
  for (;;) {
    const std::string_view piece = next();
    // (zlib takes a null buffer as a request for the initial value.)
    if (!piece.empty())
      p.crc = static_cast<std::uint32_t>(
          ::crc32(p.crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
    p.size += piece.size();
    if (!deflate) {
      p.bytes.append(piece);
      if (piece.empty()) break;
      continue;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    // The empty piece that ends the content is also what tells zlib to finish the stream, so
    // `next` must return one in the end.
    const int flush = piece.empty() ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A full output buffer may mean zlib holds more, so the call repeats. After the last piece it
    // goes on until zlib reports the end of the stream.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      rc = ::deflate(&z, flush);
      p.bytes.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (piece.empty()) break;
  }
  if (deflate) ::deflateEnd(&z);
  return p;
}

// `zeros` wins over `data`. Given data is handed out once and then followed by the empty piece;
// empty data ends at once.
Packed pack_entry(const ZipEntry& e) {
  if (e.zeros == 0) {
    bool given = false;
    return pack(e.deflate, [&]() -> std::string_view {
      if (given || e.data.empty()) return {};
      given = true;
      return e.data;
    });
  }
  static const std::string zeros(1 << 20, '\0');
  std::uint64_t left = e.zeros;
  return pack(e.deflate, [&]() -> std::string_view {
    // The last piece is whatever is left, and the call after it gives zero bytes, which ends the
    // content. For 2.5 MiB the pieces are 1, 1, 0.5 and 0 MiB.
    const std::size_t n = left < zeros.size() ? static_cast<std::size_t>(left) : zeros.size();
    left -= n;
    return std::string_view(zeros).substr(0, n);
  });
}

}  // namespace

std::string build_zip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const ZipEntry& e : entries) {
    const Packed p = pack_entry(e);
    const std::uint16_t method = e.declared_method ? *e.declared_method : e.deflate ? kDeflate : kStored;
    // Bit 11 (0x800) marks the name as UTF-8.
    const std::uint16_t flags = static_cast<std::uint16_t>((e.encrypted ? 1u : 0u) | 0x800u);
    const std::uint32_t crc = e.wrong_crc ? p.crc + 1 : p.crc;
    const auto size = static_cast<std::uint32_t>(e.declared_size ? *e.declared_size : p.size);
    const auto packed_size = static_cast<std::uint32_t>(p.bytes.size());
    // Taken before the local header is appended, so it points at that header's signature.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::string& local_name = e.local_name ? *e.local_name : e.name;
    // DOS time 2024-01-01 00:00.
    const std::uint32_t dos_time = 0, dos_date = ((2024 - 1980) << 9) | (1 << 5) | 1;

    put32(out, e.bad_local_signature ? 0x04034b51 : 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, method);
    put16(out, dos_time);
    put16(out, dos_date);
    put32(out, crc);
    put32(out, packed_size);
    put32(out, e.local_size ? *e.local_size : size);
    put16(out, static_cast<std::uint32_t>(local_name.size()));
    put16(out, 0);
    out += local_name;
    out += p.bytes;

    const bool folder = !e.name.empty() && e.name.back() == '/';
    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 20);  // made on Unix
    put16(central, 20);
    put16(central, flags);
    put16(central, method);
    put16(central, dos_time);
    put16(central, dos_date);
    put32(central, crc);
    put32(central, packed_size);
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The Unix mode sits in the upper 16 bits of the external attributes; the lower half, for DOS
    // attributes, stays 0.
    put32(central, (e.unix_mode ? *e.unix_mode : folder ? 040755u : 0100644u) << 16);
    put32(central, e.offset_past_end ? 0x7ffffff0u : offset);
    central += e.name;
  }
  // Must be read before the directory is appended, since the end record needs the place where it
  // starts.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

// The deflate default stays on, so a folder entry carries an empty deflate stream.
ZipEntry zip_folder(std::string name) {
  ZipEntry e;
  e.name = std::move(name);
  return e;
}

ZipEntry zip_file(std::string name, std::string data) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

ZipEntry zip_zeros(std::string name, std::uint64_t count) {
  ZipEntry e;
  e.name = std::move(name);
  e.zeros = count;
  return e;
}

std::vector<ZipEntry> addon_entries(const std::string& addon, const std::vector<std::string>& files,
                                    const std::string& toc_head) {
  // `toc_head` has to end with a line break, or the first file name would join its last line.
  std::string toc = toc_head;
  for (const std::string& f : files) toc += f + "\n";
  std::vector<ZipEntry> entries{zip_folder(addon + "/"), zip_file(addon + "/" + addon + ".toc", toc)};
  for (const std::string& f : files) entries.push_back(zip_file(addon + "/" + f, "-- " + f + "\n"));
  return entries;
}

}  // namespace kv::testing
