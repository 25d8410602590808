#include "app/control_file.hpp"

#include <fmt/core.h>

#include "core/constants.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "settings/home.hpp"

namespace kv {

std::string control_file_text(std::uint32_t pid, std::uint16_t port, std::string_view token) {
  return dump_pretty(Json{{"pid", pid}, {"port", port}, {"token", std::string(token)}, {"version", std::string(kAppVersion)}});
}

Outcome write_control_file(std::string_view text) {
  AtomicWriteOptions options;
  options.mode = 0600;  // the token never sits in a file others can read, not even for a moment
  options.fsync = true;
  options.fsync_folder = true;
  options.remove_temp_on_failure = false;
  return write_file_atomic(control_file_path(), text, options);
}

std::string control_file_failure_text(std::string_view cause) {
  return fmt::format("cannot write control.json: {}", cause);
}

}  // namespace kv
