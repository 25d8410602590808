// tools/check-libcxx on a small tree: every source under src/ but the Linux host is compiled with
// libc++ with the flags the build's compile_commands.json gives it, and once more without SSE2;
// each failure names the file, the variant and its first error (a warning counts as one), and a
// source the build does not know fails the check.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/find_program.hpp"
#include "support/repo_tool.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

using testing::TempDir;

// A compile command for each source, as CMake writes them, with two include folders of the tree.
void write_compile_commands(const TempDir& repo, const std::vector<std::string>& sources) {
  Json entries = Json::array();
  for (const std::string& source : sources)
    entries.push_back(Json{{"directory", (repo / "build").string()},
                           {"command", fmt::format("/usr/bin/c++ -DKV_SEEN=1 -I{} -I {} -O1 -std=c++23 -o x.o -c {}",
                                                   (repo / "src").string(), (repo / "include").string(),
                                                   (repo / source).string())},
                           {"file", (repo / source).string()}});
  TempDir::write(repo / "build/compile_commands.json", entries.dump());
}

TEST(CheckLibcxx, NamesEachSourceThatLibcxxRefusesWithItsFirstError) {
  const auto python = testing::find_program("python3");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  if (!testing::find_program("clang++-19")) GTEST_SKIP() << "clang++-19 is not installed";
  TempDir repo;
  TempDir::write(repo / "include/seen.hpp", "#pragma once\nstatic_assert(KV_SEEN == 1);\n");
  // Compiles with either library, with the build's include folder and definition.
  TempDir::write(repo / "src/core/ok.cpp", "#include <seen.hpp>\n#include <string>\nstd::string s = \"x\";\n");
  // libc++ before 20 has no floating-point from_chars.
  TempDir::write(repo / "src/core/float.cpp",
                 "#include <charconv>\ndouble read(const char* p, const char* e) {\n  double d = 0;\n"
                 "  std::from_chars(p, e, d);\n  return d;\n}\n");
  // Only the path without SSE2 is broken, in a header of the tree that the source includes.
  TempDir::write(repo / "src/platform/fold.hpp", "#pragma once\n#if !defined(__SSE2__)\nint broken = missing_name;\n#endif\n");
  TempDir::write(repo / "src/core/scan.cpp", "#include \"platform/fold.hpp\"\nint s = 1;\n");
  // The Linux host is not the check's: it may use what only Linux has.
  TempDir::write(repo / "src/platform/host.cpp", "#include <malloc.h>\nint x = not_declared_anywhere;\n");
  write_compile_commands(repo, {"src/core/ok.cpp", "src/core/float.cpp", "src/core/scan.cpp"});
  const testing::ToolRun run =
      testing::run_repo_tool(*python, "check-libcxx", {(repo / "build").string(), repo.path().string()});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("FAILED src/core/float.cpp (as is):\n" + (repo / "src/core/float.cpp").string() + ":4:"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("FAILED src/core/scan.cpp (without SSE2):\n" + (repo / "src/platform/fold.hpp").string() +
                         ":3:"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("scan.cpp (as is)"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("ok.cpp"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("host.cpp"), std::string::npos) << run.out;
  // Every source twice: float.cpp fails both times, scan.cpp only without SSE2.
  EXPECT_NE(run.out.find("FAILED src/core/float.cpp (without SSE2)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("3 of 6 compiles with libc++ failed"), std::string::npos) << run.out;

  // A warning of clang's fails the check as an error does, named as clang names it.
  TempDir::write(repo / "src/core/float.cpp", "int f() {\n  int unused = 0;\n  return 1;\n}\n");
  TempDir::write(repo / "src/core/scan.cpp", "int s = 1;\n");
  const testing::ToolRun warned =
      testing::run_repo_tool(*python, "check-libcxx", {(repo / "build").string(), repo.path().string()});
  EXPECT_EQ(warned.status, 1) << warned.out;
  EXPECT_NE(warned.out.find("FAILED src/core/float.cpp (as is):\n" + (repo / "src/core/float.cpp").string() + ":2:"),
            std::string::npos)
      << warned.out;
  EXPECT_NE(warned.out.find("-Wunused-variable"), std::string::npos) << warned.out;
  EXPECT_NE(warned.out.find("2 of 6 compiles with libc++ failed"), std::string::npos) << warned.out;

  // Without the two broken sources it passes; a source the build does not know fails it.
  TempDir::write(repo / "src/core/float.cpp", "int f = 1;\n");
  TempDir::write(repo / "src/core/scan.cpp", "int s = 1;\n");
  const testing::ToolRun passing =
      testing::run_repo_tool(*python, "check-libcxx", {(repo / "build").string(), repo.path().string()});
  EXPECT_EQ(passing.status, 0) << passing.out;
  TempDir::write(repo / "src/ui/new.cpp", "int n = 1;\n");
  const testing::ToolRun unknown =
      testing::run_repo_tool(*python, "check-libcxx", {(repo / "build").string(), repo.path().string()});
  EXPECT_EQ(unknown.status, 1) << unknown.out;
  EXPECT_NE(unknown.out.find("src/ui/new.cpp is not in"), std::string::npos) << unknown.out;
}

}  // namespace
}  // namespace kv
