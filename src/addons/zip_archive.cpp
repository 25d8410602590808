#include "addons/zip_archive.hpp"

#include <zip.h>

#include <utility>

namespace kv {

namespace {

// Owns a zip_error_t, whose text libzip allocates on first use.
struct ZipError {
  zip_error_t error;
  ZipError() { zip_error_init(&error); }
  ~ZipError() { zip_error_fini(&error); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;
};

std::string error_text(zip_error_t* error) { return zip_error_strerror(error); }

// A zip_source over the bytes in place, and the archive opened from it; the archive owns the
// source once opened.
zip_t* open_archive(std::string_view bytes, int flags, zip_error_t* error) {
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, error);
  if (!source) return nullptr;
  zip_t* archive = zip_open_from_source(source, flags | ZIP_RDONLY, error);
  if (!archive) zip_source_free(source);
  return archive;
}

bool is_io_code(int code) {
  return code == ZIP_ER_SEEK || code == ZIP_ER_READ || code == ZIP_ER_EOF || code == ZIP_ER_INVAL;
}

// Opening an entry: the reader's own errors in the texts the callers know.
std::string open_error_text(zip_error_t* error) {
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
      return std::string(kZipEncryptedText);
    case ZIP_ER_COMPNOTSUPP:
      return std::string(kZipMethodText);
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
      return std::string(kZipLocalHeaderText);
    default:
      return is_io_code(zip_error_code_zip(error)) ? std::string(kZipIoText) : error_text(error);
  }
}

}  // namespace

ZipEntryReader::ZipEntryReader(ZipEntryReader&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}

ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&& other) noexcept {
  if (this != &other) {
    if (file_) zip_fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
  }
  return *this;
}

ZipEntryReader::~ZipEntryReader() {
  if (file_) zip_fclose(file_);
}

Result<std::size_t> ZipEntryReader::read(char* into, std::size_t size) {
  const zip_int64_t n = zip_fread(file_, into, size);
  if (n >= 0) return static_cast<std::size_t>(n);
  zip_error_t* error = zip_file_get_error(file_);
  if (zip_error_code_zip(error) == ZIP_ER_CRC) return fail(std::string(kZipChecksumText));
  return fail(is_io_code(zip_error_code_zip(error)) ? std::string(kZipIoText) : error_text(error));
}

Result<ZipArchive> ZipArchive::open(std::string_view bytes) {
  // The consistency check compares every local header with its central-directory entry, so the
  // data read is the data whose name, sizes and CRC-32 were checked.
  ZipError checked_error;
  if (zip_t* archive = open_archive(bytes, ZIP_CHECKCONS, &checked_error.error)) return ZipArchive(archive);

  // Opened without the check, an archive whose central directory reads on its own has its fault
  // in a local header: that is a fault of an entry. When even that fails, the archive is bad.
  ZipError plain_error;
  zip_t* plain = open_archive(bytes, 0, &plain_error.error);
  if (!plain) return fail(error_text(&checked_error.error));
  ZipArchive result(plain);
  if (zip_error_code_zip(&checked_error.error) != ZIP_ER_NOZIP) {
    // A header that disagrees with its entry, or bytes after the end record.
    return fail(error_text(&checked_error.error));
  }
  // A local header without its signature, or one lying where the data cannot hold it: only the
  // second cannot be opened even without the check.
  result.entry_fault_ = std::string(kZipLocalHeaderText);
  const zip_int64_t count = zip_get_num_entries(plain, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_file_t* file = zip_fopen_index(plain, static_cast<zip_uint64_t>(i), 0);
    if (file) {
      zip_fclose(file);
      continue;
    }
    const bool io = is_io_code(zip_error_code_zip(zip_get_error(plain)));
    zip_error_clear(plain);
    if (io) {
      result.entry_fault_ = std::string(kZipIoText);
      break;
    }
  }
  return result;
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), entry_fault_(std::move(other.entry_fault_)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    if (archive_) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
    entry_fault_ = std::move(other.entry_fault_);
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  if (archive_) zip_discard(archive_);
}

std::uint64_t ZipArchive::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(archive_, 0);
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

Result<std::string> ZipArchive::entry_name(std::uint64_t index) const {
  const char* name = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
  if (!name) {
    std::string text = error_text(zip_get_error(archive_));
    zip_error_clear(archive_);
    return fail(std::move(text));
  }
  return std::string(name);
}

Result<ZipEntryReader> ZipArchive::open_entry(std::uint64_t index) {
  if (entry_fault_) return fail(*entry_fault_);
  // Refused from the directory alone, before any data is touched: libzip would read bzip2, LZMA
  // and the like too, and would decrypt with a default password had one been set.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0) {
    std::string text = open_error_text(zip_get_error(archive_));
    zip_error_clear(archive_);
    return fail(std::move(text));
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return fail(std::string(kZipEncryptedText));
  if (!(st.valid & ZIP_STAT_COMP_METHOD) || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
    return fail(std::string(kZipMethodText));
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (!file) {
    std::string text = open_error_text(zip_get_error(archive_));
    zip_error_clear(archive_);
    return fail(std::move(text));
  }
  return ZipEntryReader(file);
}

std::optional<std::uint32_t> ZipArchive::entry_unix_mode(std::uint64_t index) const {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, index, 0, &system, &attributes) != 0) {
    zip_error_clear(archive_);
    return std::nullopt;
  }
  if (system != ZIP_OPSYS_UNIX) return std::nullopt;
  return attributes >> 16;
}

}  // namespace kv
