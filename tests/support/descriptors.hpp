#pragma once
// This process's open descriptors and threads, for tests that must see every socket closed and
// every thread ended again.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kv::testing {

// The descriptors open in this process (the listing's own excepted).
inline std::vector<int> open_descriptors() {
  std::vector<int> fds;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) names.push_back(entry.path().filename());
  for (const std::string& name : names) {
    const int fd = std::stoi(name);
    if (std::filesystem::exists("/proc/self/fd/" + name, ec)) fds.push_back(fd);
  }
  return fds;
}

// Waits until as many descriptors are open as `count`, up to `limit`; the count then.
inline std::size_t wait_for_descriptor_count(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::size_t now = open_descriptors().size();
  while (now != count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = open_descriptors().size();
  }
  return now;
}

// The threads of this process.
inline std::size_t thread_count() {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

}  // namespace kv::testing
