#pragma once
// The single instance: asking a running copy to do something, comparing folder paths, and the
// self-install of a copy started from outside the applications folders.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "main/startup.hpp"
#include "platform/platform.hpp"

namespace kv {

// The whole post to the running instance, connecting included.
inline constexpr std::chrono::seconds kInstancePostLimit{5};
// A second start that is not answered tries once more after this.
inline constexpr std::chrono::seconds kForwardRetryPause{3};
// After a self-install the new copy gets this long to answer the link's post, tried this often.
inline constexpr std::chrono::seconds kInstalledLinkPostLimit{15};
inline constexpr std::chrono::milliseconds kInstalledLinkPostPause{500};

// What control.json tells another process: where the control server listens and its token.
struct ControlAddress {
  std::uint64_t port = 0;  // not range-checked: written into the address as given
  std::string token;
};
// control.json read as an object with a non-negative integer `port` and a text `token`; none
// when it is missing or anything else.
std::optional<ControlAddress> read_control_address();
// The `port` of control.json when it is a whole number from 0 to 65535 (no token needed).
std::optional<std::uint16_t> read_control_port();

// Posts the body, compact JSON, to the running instance's control server at the path, with the
// token in its header; true only for a reply with status 200. Never follows a redirect, never
// uses a proxy, logs nothing.
bool post_to_running_instance(std::string_view path, const Json& body);

// A second start's forward: posted, and when that is not answered posted once more after the
// pause. True when either post was answered.
bool forward_to_running_instance(const Json& request, std::chrono::milliseconds retry_pause = kForwardRetryPause);

// The path made absolute with links resolved (unchanged when that fails), Unicode lower-cased.
std::string canonical_lower_path(const std::filesystem::path& path);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// True when the running executable lies in an app bundle whose folder is neither applications
// folder and --run-here was not given.
bool self_install_wanted(const std::vector<std::string>& args);

// Installs the running bundle into an applications folder, relaunches the installed copy and
// hands it the link; the exit status start-up ends with (0 after success, 1 after a failure,
// which has been logged and shown). Closes the lock file first: the new copy takes the lock.
int self_install(const StartArgs& start, platform::InstanceLock& lock);

// Posts {"args": [link]} to the freshly started copy until it answers, within the time limit.
bool post_link_to_installed_copy(const std::string& link,
                                 std::chrono::milliseconds limit = kInstalledLinkPostLimit,
                                 std::chrono::milliseconds pause = kInstalledLinkPostPause);

}  // namespace kv
