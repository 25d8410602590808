#pragma once
// A folder's whole content as a set of relative paths, for comparing what a step removed or left.
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace kv::testing {

// Every path below the folder, relative to it, links not followed.
inline std::set<std::string> tree_of(const std::filesystem::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out.insert(std::filesystem::relative(it->path(), root).string());
  return out;
}

// The set without the given paths and everything below them.
inline std::set<std::string> without(std::set<std::string> all, const std::vector<std::string>& gone) {
  for (const std::string& prefix : gone)
    std::erase_if(all, [&](const std::string& p) { return p == prefix || p.starts_with(prefix + "/"); });
  return all;
}

}  // namespace kv::testing
