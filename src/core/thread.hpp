#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "core/result.hpp"

namespace kv {

// Starts a detached thread with a name and a stack size. The body's exceptions are caught and
// logged, so no thread takes the process down with an uncaught one.
Outcome spawn_named_thread(std::string name, std::size_t stack_bytes, std::function<void()> body);

}  // namespace kv
