#include "core/thread.hpp"

#include <pthread.h>

#include <exception>
#include <memory>

#include "core/fs.hpp"
#include "settings/log.hpp"

namespace kv {

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Thread names are limited to 15 bytes here.
  (void)pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  try {
    start->body();
  } catch (const std::exception& e) {
    log_line(kError, "thread " + start->name + " failed: " + e.what());
  } catch (...) {
    log_line(kError, "thread " + start->name + " failed");
  }
  return nullptr;
}

}  // namespace

Outcome spawn_named_thread(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(errno_text(rc));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_bytes) pthread_attr_setstacksize(&attr, stack_bytes);
  auto* start = new Start{std::move(name), std::move(body)};
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return fail(errno_text(rc));
  }
  return {};
}

}  // namespace kv
