#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kv {

// Starts a detached thread with a name and a stack size. The body's exceptions are caught and
// logged, so no thread takes the process down with an uncaught one.
Outcome spawn_named_thread(std::string name, std::size_t stack_bytes, std::function<void()> body);

// Where a thread's uncaught failure is told. The app log sits above core and hands itself in;
// until it does, standard error.
using ThreadFailureLog = void (*)(std::string_view message);
void set_thread_failure_log(ThreadFailureLog log);

}  // namespace kv
