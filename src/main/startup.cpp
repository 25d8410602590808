/*
 * Turns the command line into decisions without carrying them out. start_args comes first: a link
 * reduces the argument list to itself, so the flag tests made later on that list find no flag
 * beside a link. The other functions only look through what they are given and share no state;
 * where several flags are present, the order of the tests settles which one wins.
 */
#include "main/startup.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kv {

bool args_contain(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

StartArgs start_args(std::vector<std::string> raw) {
  StartArgs s;
  for (const std::string& a : raw)
    if (starts_with_ascii_ci(a, "korvane://")) {
      s.link = a;
      break;
    }
  // The list is moved only here, once the loop over it has ended and the link has been copied out.
  s.args = s.link ? std::vector<std::string>{*s.link} : std::move(raw);
  s.background = args_contain(s.args, "--background");
  return s;
}

namespace {

// The argument after the first occurrence of the flag, when there is one.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  // A flag given last has no value and counts as absent: {"--parse-log"} alone passes through
  // one_shot_command to None.
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

}  // namespace

OneShotChoice one_shot_command(const std::vector<std::string>& args) {
  if (args_contain(args, "--version")) return {OneShot::Version, {}, false};
  if (args_contain(args, "--help")) return {OneShot::Help, {}, false};
  if (args_contain(args, "--self-test")) return {OneShot::SelfTest, {}, false};
  if (auto f = flag_value(args, "--parse-log")) return {OneShot::ParseLog, *f};
  if (auto f = flag_value(args, "--verify-manifest")) return {OneShot::VerifyManifest, *f};
  if (auto f = flag_value(args, "--parse-sv")) return {OneShot::ParseSv, *f};
  if (args_contain(args, "--uninstall")) return {OneShot::Uninstall, {}, args_contain(args, "--quiet")};
  return {OneShot::None, {}, false};
}

Json forward_request(const std::optional<std::string>& link, bool background) {
  Json args = Json::array();
  if (link) args.push_back(*link);
  // Only a start with neither link nor background flag asks for the page to be shown.
  return Json{{"args", std::move(args)}, {"show", !link && !background}};
}

std::optional<bool> after_install_step(const std::vector<std::string>& args) {
  if (args_contain(args, "--setup")) return true;
  if (args_contain(args, "--installed") || args_contain(args, "--updated-from")) return false;
  return std::nullopt;
}

FirstAction first_action(const StartArgs& start) {
  if (start.link) return FirstAction::SendLink;
  // Tested before the quiet flags, so {"--setup", "--background"} still opens the home page.
  if (args_contain(start.args, "--setup")) return FirstAction::OpenHome;
  if (start.background || args_contain(start.args, "--installed") || args_contain(start.args, "--updated-from"))
    return FirstAction::Nothing;
  return FirstAction::OpenHome;
}

}  // namespace kv
