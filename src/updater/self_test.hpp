#pragma once

namespace kv {

// Runs the self-test, prints its report and gives the exit status (0 when every check passed).
int run_self_test();

}  // namespace kv
