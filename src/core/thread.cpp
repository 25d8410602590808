/*
 * Runs a function on a detached, named thread and reports an exception that escapes it.
 * spawn_named_thread packs the name and body into a Start, which thread_main takes over on the new
 * thread. Failures go to the log held in an atomic pointer, or to standard error while none is
 * set.
 */
#include "core/thread.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>

#include "core/fs.hpp"

namespace kv {

namespace {

std::atomic<ThreadFailureLog> g_failure_log{nullptr};

void tell_failure(const std::string& message) {
  if (ThreadFailureLog log = g_failure_log.load(std::memory_order_acquire))
    log(message);
  else
    std::fprintf(stderr, "%s\n", message.c_str());
}

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Names are cut to the 15 bytes Linux keeps, so a thread has the same name on both systems.
#if defined(__APPLE__)
  // macOS names only the calling thread.
  (void)pthread_setname_np(start->name.substr(0, 15).c_str());
#else
  (void)pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
#endif
  try {
    start->body();
  } catch (const std::exception& e) {
    tell_failure("thread " + start->name + " failed: " + e.what());
  } catch (...) {
    tell_failure("thread " + start->name + " failed");
  }
  return nullptr;
}

}  // namespace

// The release pairs with the acquire in tell_failure, so a thread that sees the log also sees what
// was set up before it.
void set_thread_failure_log(ThreadFailureLog log) { g_failure_log.store(log, std::memory_order_release); }

Outcome spawn_named_thread(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(errno_text(rc));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_bytes) pthread_attr_setstacksize(&attr, stack_bytes);
  // On the heap because this function may return before the new thread reads it.
  auto* start = new Start{std::move(name), std::move(body)};
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread was started to take ownership, so it is freed here.
    delete start;
    return fail(errno_text(rc));
  }
  return {};
}

}  // namespace kv
