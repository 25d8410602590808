// tools/check-layers on small trees of three layers: every include against the README's order
// fails the check with the including file and line named, downward includes pass, and so does
// this checkout.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/find_program.hpp"
#include "support/repo_tool.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

using testing::TempDir;

// Both tests go through here, so a small tree and the real checkout are checked in the same way.
// The callers pass the path that find_program gave, after testing that there is one.
testing::ToolRun check_layers(const std::string& python, const std::string& repo) {
  return testing::run_repo_tool(python, "check-layers", repo);
}

// Every case gets this same README, so the order low, mid, high is fixed for the whole table;
// swapping two bullets would turn allowed includes into faults.
constexpr const char* kReadme =
    "# A small tree\n"
    "\n"
    "## Layout\n"
    "\n"
    "Lowest first.\n"
    "\n"
    "- `src/low`: the bottom layer.\n"
    "- `src/mid`: the next one up.\n"
    "- `src/high`: the top layer.\n"
    "\n"
    "## Building\n"
    "\n"
    "- `src/high`: listed again outside the Layout, which does not count.\n";

// Every layer has one header; a case replaces some of them.
const std::map<std::string, std::string> kBase = {
    {"src/low/low.hpp", "#pragma once\n#include <string>\n"},
    {"src/mid/mid.hpp", "#pragma once\n#include \"low/low.hpp\"\n"},
    {"src/high/high.hpp",
     "#pragma once\n#include \"mid/mid.hpp\"\n#include <low/low.hpp>\n#include \"../low/low.hpp\"\n"},
};

struct LayerCase {
  std::string name;
  // Path to whole text. A path that kBase has replaces that header, as src/low/low.hpp does; a new
  // one such as src/low/low.cpp adds a file.
  std::map<std::string, std::string> files;  // on top of kBase
  int status;
  // Must list every fault, since its size is also the expected total. Lines count from 1 and blank
  // ones count too: the second case has an empty third line, so its fault is at 4.
  std::vector<std::string> named;  // "file:line" each fault names
};

TEST(CheckLayers, NamesTheFileAndLineOfEveryIncludeAgainstTheOrder) {
  const auto python = testing::find_program("python3");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  const std::vector<LayerCase> cases = {
      {"downward includes only", {}, 0, {}},
      {"the bottom includes from the top",
       {{"src/low/low.hpp", "#pragma once\n#include <string>\n\n#include \"high/high.hpp\"\n"}},
       1,
       {"src/low/low.hpp:4"}},
      {"an include from the next layer up, angled",
       {{"src/low/low.cpp", "// text\n#include <mid/mid.hpp>\n"}},
       1,
       {"src/low/low.cpp:2"}},
      {"a relative include into a higher folder",
       {{"src/mid/mid.cpp", "#include \"mid.hpp\"\n#include \"../high/high.hpp\"\n"}},
       1,
       {"src/mid/mid.cpp:2"}},
      {"a relative include of a file not there yet",
       {{"src/low/low.cpp", "#include \"../high/later.hpp\"\n"}},
       1,
       {"src/low/low.cpp:1"}},
      {"every fault of a tree is named",
       {{"src/low/low.hpp", "#pragma once\n  #  include \"mid/mid.hpp\"\n"},
        {"src/mid/mid.cpp", "#include \"low/low.hpp\"\n#include \"../high/high.hpp\"\n#include \"high/high.hpp\"\n"}},
       1,
       {"src/low/low.hpp:2", "src/mid/mid.cpp:2", "src/mid/mid.cpp:3"}},
  };
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir repo;
    TempDir::write(repo / "README.md", kReadme);
    std::map<std::string, std::string> files = kBase;
    // Assigning through the index overwrites a header copied from kBase; insert would keep the old
    // text, and the case would test nothing.
    for (const auto& [path, text] : c.files) files[path] = text;
    for (const auto& [path, text] : files) TempDir::write(repo / path, text);

    const testing::ToolRun run = check_layers(*python, repo.path().string());
    EXPECT_EQ(run.status, c.status) << run.out;
    // The colon after the number keeps low.hpp:2 from matching a fault at low.hpp:21.
    for (const std::string& at : c.named)
      EXPECT_NE(run.out.find(at + ": #include"), std::string::npos) << at << "\n" << run.out;
    // Nothing else is reported: each fault is one line of its own.
    std::size_t faults = 0;
    for (std::size_t at = run.out.find(": #include"); at != std::string::npos; at = run.out.find(": #include", at + 1))
      ++faults;
    EXPECT_EQ(faults, c.named.size()) << run.out;
  }
}

TEST(CheckLayers, ThisCheckoutFollowsItsLayout) {
  const auto python = testing::find_program("python3");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  // This reads the real tree, so an include added there against the README's order fails here, and
  // the tool's output says where.
  const testing::ToolRun run = check_layers(*python, KV_SOURCE_DIR);
  EXPECT_EQ(run.status, 0) << run.out;
}

}  // namespace
}  // namespace kv
