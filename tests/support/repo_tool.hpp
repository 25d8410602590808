#pragma once
// Runs one of the checks in tools/ on a tree, as tools/run-tests does, for tests that hold the
// check to small trees of their own.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace kv::testing {

struct ToolRun {
  int status = -1;
  std::string out;  // standard output, then standard error
};

// `tool` is the script's name under tools/, given the arguments.
inline ToolRun run_repo_tool(const std::string& python, const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(KV_SOURCE_DIR) + "/tools/" + tool};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(python, argv);
  std::optional<int> status;
  while (!(status = child.wait_for(std::chrono::seconds(1)))) {
  }
  return {*status, child.out() + child.err()};
}

// The same for a check whose one argument is `repo`, the tree it checks.
inline ToolRun run_repo_tool(const std::string& python, const std::string& tool, const std::string& repo) {
  return run_repo_tool(python, tool, std::vector<std::string>{repo});
}

}  // namespace kv::testing
