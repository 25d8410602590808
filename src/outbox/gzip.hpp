#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kv {

// A gzip stream (no file name, time 0, operating system 255) at the given level.
Result<std::string> gzip_compress(std::string_view data, int level = 6);
// Tests make zlib's allocations for compressing fail, as when memory runs short (deflateInit2
// then gives Z_MEM_ERROR): every compression after the first `fail_after`; none fails again once
// it is cleared. Process-wide.
void inject_gzip_fault(std::optional<std::size_t> fail_after);
// Unpacks the first gzip member, refusing more than `cap` bytes of output with "too large".
Result<std::string> gunzip_capped(std::string_view bytes, std::size_t cap);

}  // namespace kv
