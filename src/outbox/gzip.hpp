#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kv {

// A gzip stream (no file name, time 0, operating system 255) at the given level.
Result<std::string> gzip_compress(std::string_view data, int level = 6);
// Unpacks the first gzip member, refusing more than `cap` bytes of output with "too large".
Result<std::string> gunzip_capped(std::string_view bytes, std::size_t cap);

}  // namespace kv
