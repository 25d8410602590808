#pragma once
// Small real addon packages for installer tests: zip archives written with libzip in memory, and
// the package record around one.
#include <zip.h>

#include <fmt/core.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "addons/packages.hpp"
#include "crypto/codec.hpp"

namespace kv::testing {

// A zip archive of the entries (name, bytes), in order; a name ending in "/" is a folder entry.
// Empty when libzip fails.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) return {};
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(buffer);
    return {};
  }
  for (const auto& [name, bytes] : entries) {
    if (name.ends_with('/')) {
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* data = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    if (data && zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8) < 0) zip_source_free(data);
  }
  std::string out;
  if (zip_close(archive) == 0 && zip_source_open(buffer) == 0) {
    char piece[8192];
    for (zip_int64_t n; (n = zip_source_read(buffer, piece, sizeof piece)) > 0;)
      out.append(piece, static_cast<std::size_t>(n));
    zip_source_close(buffer);
  } else {
    zip_discard(archive);
  }
  zip_source_free(buffer);
  return out;
}

// The TOC an addon folder of that version holds.
inline std::string addon_toc(const std::string& version) {
  return fmt::format("## Interface: 11507\n## Title: Test\n## Version: {}\n\nMain.lua\n", version);
}

// A package whose archive holds <name>/<name>.toc at the version and <name>/Main.lua.
inline AddonPackage addon_package(const std::string& name, const std::string& version,
                                  std::vector<std::string> flavors = {"classic_era", "forever"},
                                  std::vector<std::string> replaces = {}, std::vector<Migrate> migrate = {}) {
  AddonPackage p;
  p.bytes = make_zip({{name + "/", ""},
                      {name + "/" + name + ".toc", addon_toc(version)},
                      {name + "/Main.lua", "-- " + name + " " + version + "\n"}});
  p.spec.name = name;
  p.spec.version = version;
  p.spec.flavors = std::move(flavors);
  p.spec.sha256 = sha256_hex(p.bytes);
  p.spec.size = p.bytes.size();
  p.spec.replaces = std::move(replaces);
  p.spec.migrate = std::move(migrate);
  return p;
}

}  // namespace kv::testing
