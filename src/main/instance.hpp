#pragma once
// The single instance: asking a running copy to do something, and comparing folder paths.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kv {

// Posts the body to the running instance's control server; true only for a reply with status 200.
bool post_to_running_instance(std::string_view path, const Json& body);
// The path made absolute with links resolved (unchanged when that fails), Unicode lower-cased.
std::string canonical_lower_path(const std::filesystem::path& path);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kv
