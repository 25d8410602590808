#pragma once
// Reading a zip archive held in memory, through libzip. Only stored and deflated entries without
// encryption are read; every entry's CRC-32 is checked when its data ends. Entry names come as
// stored: checking where they lead is the caller's business.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

struct zip;
struct zip_file;

namespace kv {

// The reader's texts for the faults the placement names.
inline constexpr std::string_view kZipEncryptedText = "unsupported Zip archive: Password required to decrypt file";
inline constexpr std::string_view kZipMethodText = "unsupported Zip archive: Compression method not supported";
inline constexpr std::string_view kZipLocalHeaderText = "invalid Zip archive: Invalid local file header";
inline constexpr std::string_view kZipIoText = "i/o error";
inline constexpr std::string_view kZipChecksumText = "Invalid checksum";

// One entry's data, read in pieces.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Up to `size` bytes; 0 once the data has ended and its CRC-32 matched.
  Result<std::size_t> read(char* into, std::size_t size);

 private:
  friend class ZipArchive;
  explicit ZipEntryReader(zip_file* file) : file_(file) {}
  zip_file* file_ = nullptr;
};

class ZipArchive {
 public:
  // The bytes must outlive the archive: they are read in place, never copied. A local header that
  // disagrees with the central directory is refused here already.
  static Result<ZipArchive> open(std::string_view bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Entries in the order of the central directory.
  std::uint64_t entry_count() const;
  // The name as stored, bytes unchanged (the reader turns a zero byte into a space).
  Result<std::string> entry_name(std::uint64_t index) const;
  Result<ZipEntryReader> open_entry(std::uint64_t index);
  // The Unix mode an entry was stored with (file type and permission bits), or none when the
  // archive was not made on a Unix-like system.
  std::optional<std::uint32_t> entry_unix_mode(std::uint64_t index) const;

 private:
  explicit ZipArchive(zip* archive) : archive_(archive) {}
  zip* archive_ = nullptr;
  // A fault of the local headers found when the archive was opened; the reader cannot tell which
  // entry it belongs to, so the first entry opened reports it.
  std::optional<std::string> entry_fault_;
};

}  // namespace kv
