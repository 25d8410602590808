#include "main/program.hpp"

#include <fmt/core.h>

#include <string_view>

#include "core/constants.hpp"

namespace kv {

int program_main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--version") fmt::print("Korvane {}\n", kAppVersion);
  return 0;
}

}  // namespace kv
