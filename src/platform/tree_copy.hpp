#pragma once
// Copying a folder tree the way the system's copier does for an app bundle: folders, regular
// files and symbolic links, with their permission bits and modification times.
#include <filesystem>

#include "core/result.hpp"

namespace kv::platform {

// Copies `from` (followed when it is itself a link) to `to`, which must not exist yet. Inside the
// tree a symbolic link is copied as a link with the same target text and is never followed. The
// permission bits (without set-id and sticky bits) and modification times are kept. Anything but
// a folder, regular file or link (a named pipe, socket or device) is refused as "not a regular
// file": reading one could block or never end. The error is the failing step's system text; what
// was copied before it stays.
Outcome copy_tree_in_process(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kv::platform
