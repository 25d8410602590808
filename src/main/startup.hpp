#pragma once
// The decisions start-up makes from its arguments, kept apart from the steps that act on them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kv {

// True when one argument equals the flag exactly.
bool args_contain(const std::vector<std::string>& args, std::string_view flag);

struct StartArgs {
  // Without the program path; a link replaces every other argument.
  std::vector<std::string> args;
  std::optional<std::string> link;
  bool background = false;
};
StartArgs start_args(std::vector<std::string> raw);

enum class OneShot { None, Version, Help, SelfTest, ParseLog, VerifyManifest, ParseSv, Uninstall };
struct OneShotChoice {
  OneShot command = OneShot::None;
  std::string file;  // for the commands that take one
  bool quiet = false;  // for --uninstall
};
// The first one-shot command that applies, in their fixed order.
OneShotChoice one_shot_command(const std::vector<std::string>& args);

// The body a second start posts to the running instance.
Json forward_request(const std::optional<std::string>& link, bool background);

// The after-install step: true after --setup, false after --installed or --updated-from.
std::optional<bool> after_install_step(const std::vector<std::string>& args);

enum class FirstAction { SendLink, OpenHome, Nothing };
FirstAction first_action(const StartArgs& start);

}  // namespace kv
