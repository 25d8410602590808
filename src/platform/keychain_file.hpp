#pragma once
// The host's stand-in for the system keychain's generic passwords: one JSON file,
// {"<service>":{"<account>":"<secret>"}}, in a folder only the user may enter (0700), the file
// itself 0600 from its creation. A file that cannot be read or is damaged is never overwritten:
// that would lose every other item in it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kv::platform {

// $XDG_DATA_HOME/korvane when that is an absolute path, else <home>/.local/share/korvane when the
// home is an absolute path; none when neither is known.
std::optional<std::filesystem::path> default_keychain_folder(
    const std::optional<std::string>& xdg_data_home, const std::optional<std::filesystem::path>& home);

class KeychainFile {
 public:
  explicit KeychainFile(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path file() const;

  // None when there is no such item (also when the file does not exist yet).
  Result<std::optional<std::string>> find(std::string_view service, std::string_view account) const;
  // Adds the item or replaces its secret.
  Outcome store(std::string_view service, std::string_view account, std::string_view secret);
  // An error when the item does not exist, as the system keychain reports it.
  Outcome remove(std::string_view service, std::string_view account);

 private:
  std::filesystem::path folder_;
};

}  // namespace kv::platform
