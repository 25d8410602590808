#include "updater/self_test.hpp"

#include <cstdio>

namespace kv {

int run_self_test() {
  std::fputs("self-test is not available yet\n", stderr);
  return 1;
}

}  // namespace kv
