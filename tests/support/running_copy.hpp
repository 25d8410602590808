#pragma once
// A test service standing in for the running app towards a second start: it gives the proof the
// real app gives, knowing the token of the control.json it is reached through.
#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "app/control_client.hpp"
#include "app/home_lock.hpp"
#include "platform/platform.hpp"
#include "support/child.hpp"
#include "support/korvane_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace kv::testing {

inline Reply instance_proof_reply(const RecordedRequest& r) {
  const auto address = read_control_address();
  const auto challenge = r.header(kChallengeHeader);
  if (!address || !challenge) return Reply::json(403, Json{{"error", "forbidden"}});
  return Reply::json(200, Json{{"proof", instance_proof(address->token, *challenge)}});
}

inline void answer_as_running_copy(TestService& service) {
  service.on("GET", std::string(kInstanceProofPath), instance_proof_reply);
}
// The same for a copy of another process's home, which knows its token.
inline void answer_as_running_copy(TestService& service, std::string token) {
  service.on("GET", std::string(kInstanceProofPath), [token](const RecordedRequest& r) {
    const auto challenge = r.header(kChallengeHeader);
    if (!challenge) return Reply::json(403, Json{{"error", "forbidden"}});
    return Reply::json(200, Json{{"proof", instance_proof(token, *challenge)}});
  });
}

// A copy of an earlier build running on a home, as a start, an uninstall or a self-install meets
// it: a process that runs under the app's name (KorvaneStandIn), instance.lock locked alone, and a control.json that
// names the process and the service, whose proof is answered as those builds answer every
// request without the token. The test says what its /api/quit does; end_after lets it go.
class EarlierCopy {
 public:
  EarlierCopy(const std::filesystem::path& home, TestService& service,
              std::string token = "0123456789abcdef0123456789abcdef", bool locks = true)
      : process_(korvane_named_sleep().string(), {"600"}) {
    std::filesystem::create_directories(home);
    if (locks) {
      lock_ = platform::host().lock_instance_file(home / kInstanceLockName);
      if (!lock_.held) throw std::runtime_error("the earlier copy could not lock " + (home / kInstanceLockName).string());
    }
    TempDir::write(home / "control.json", fmt::format(R"({{"pid": {}, "port": {}, "token": "{}", "version": "1.3.2"}})",
                                                      process_.pid(), service.port(), token));
    service.on("GET", std::string(kInstanceProofPath),
               [](const RecordedRequest&) { return Reply::json(403, Json{{"error", "forbidden"}}); });
  }
  ~EarlierCopy() {
    end_after(std::chrono::milliseconds(0));
    if (ending_.joinable()) ending_.join();
  }
  EarlierCopy(const EarlierCopy&) = delete;
  EarlierCopy& operator=(const EarlierCopy&) = delete;

  int pid() const { return process_.pid(); }
  // Lets its lock go and ends its process after the pause, from a thread of its own (so that a
  // handler can call it and answer at once); at once with no pause.
  void end_after(std::chrono::milliseconds pause) {
    std::lock_guard l(mutex_);
    if (ending_.joinable()) {
      if (pause.count() > 0) return;
      ending_.join();
    }
    ending_ = std::thread([this, pause] {
      std::this_thread::sleep_for(pause);
      end();
    });
    if (pause.count() == 0) ending_.join();
  }
  bool ended() {
    std::lock_guard l(end_mutex_);
    return ended_;
  }

 private:
  void end() {
    std::lock_guard l(end_mutex_);
    if (ended_) return;
    if (lock_.fd >= 0) platform::host().close_file(lock_.fd);
    lock_.fd = -1;
    process_.send_signal(SIGKILL);
    process_.wait_for(std::chrono::seconds(5));
    ended_ = true;
  }

  Child process_;
  platform::InstanceLock lock_;
  std::mutex mutex_, end_mutex_;
  std::thread ending_;
  bool ended_ = false;
};

}  // namespace kv::testing
