#pragma once
// Writes zip archives by hand for tests, so an archive can be wrong in exactly one chosen way
// (a library's writer would refuse to). Entries are stored or deflated (zlib, raw deflate).
//
//   kv::testing::ZipEntry toc{"VI-Divav/VI-Divav.toc", "## Interface: 16001\nCore.lua\n"};
//   toc.wrong_crc = true;
//   std::string zip = kv::testing::build_zip({{"VI-Divav/"}, toc});
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::testing {

struct ZipEntry {
  std::string name;
  // The entry's content as it unpacks; with `zeros` set, that many zero bytes instead, deflated
  // piece by piece so a huge entry never sits in memory.
  std::string data;
  std::uint64_t zeros = 0;
  bool deflate = true;
  // The Unix mode (type and permission bits) the central directory records; by default a folder
  // 040755 and a file 0100644.
  std::optional<std::uint32_t> unix_mode;

  // Faults, each off by default.
  std::optional<std::uint16_t> declared_method;  // the method written in both headers (e.g. 99)
  bool encrypted = false;                        // general-purpose bit 0, the data left plain
  bool wrong_crc = false;                        // both headers carry a CRC-32 off by one
  // The unpacked size both headers declare, in place of the true one (a lying bomb says 1).
  std::optional<std::uint32_t> declared_size;
  // The local header alone says something else than the central directory.
  std::optional<std::string> local_name;
  std::optional<std::uint32_t> local_size;
  bool bad_local_signature = false;
  // The central directory points past the end of the archive for this entry's local header.
  bool offset_past_end = false;
};

// The archive: local headers and data in entry order, then the central directory.
std::string build_zip(const std::vector<ZipEntry>& entries);

// A folder entry, or a deflated file entry.
ZipEntry zip_folder(std::string name);
ZipEntry zip_file(std::string name, std::string data);
// A deflated file entry of that many zero bytes.
ZipEntry zip_zeros(std::string name, std::uint64_t count);

// An addon whose TOC lists `files` (each holding a line of Lua), with the folder entry first.
std::vector<ZipEntry> addon_entries(const std::string& addon, const std::vector<std::string>& files,
                                    const std::string& toc_head = "## Interface: 16001\n## Version: 0.5.0\n");

}  // namespace kv::testing
