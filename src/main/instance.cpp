#include "main/instance.hpp"

#include <system_error>

#include "core/text.hpp"
#include "settings/home.hpp"

namespace kv {

namespace fs = std::filesystem;


// Nothing answers forwards until the control server exists, so a second start runs on its own.
bool post_to_running_instance(std::string_view, const Json&) { return false; }

std::string canonical_lower_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) resolved = path;
  return unicode_lower(utf8_lossy(resolved.native()));
}

bool same_path(const fs::path& a, const fs::path& b) { return canonical_lower_path(a) == canonical_lower_path(b); }

}  // namespace kv
