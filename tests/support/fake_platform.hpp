#pragma once
// A recording fake of the platform seam. Install it with kv::platform::ScopedPlatform.
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace kv::testing {

// Thrown by FakePlatform::end_process so a test can see the status.
struct ProcessEnded {
  int status;
};

class FakePlatform : public platform::Platform {
 public:
  std::map<std::string, std::string> env_vars;
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> executable;
  platform::Locations places;

  std::map<std::pair<std::string, std::string>, std::string> keychain;
  // When set, that keychain call fails with this text.
  std::optional<std::string> keychain_find_error, keychain_store_error, keychain_delete_error;

  std::vector<platform::ProcessEntry> processes;
  // Answers for run(), by the program path; a program without an answer "cannot be started".
  std::map<std::string, platform::ChildResult> run_answers;
  // When set, run() answers through it instead (called outside the fake's lock), so a test can
  // answer each call differently or act while a child would be running.
  std::function<Result<platform::ChildResult>(const std::vector<std::string>&)> runner;

  // What was asked.
  std::vector<std::vector<std::string>> run_calls;
  std::vector<std::vector<std::string>> spawn_calls;
  std::vector<std::string> opened;
  // The opener's error, as where none can be started; what is asked is recorded all the same.
  std::optional<std::string> open_error;
  int lower_priority_calls = 0;
  int fsync_calls = 0;
  // What each full_fsync call flushed, in order: the open file's path as the system names it.
  std::vector<std::filesystem::path> fsynced;
  // Every flush and every rename made, in order, as the disk would see them; fsync_error fails
  // both kinds of flush.
  struct FileEvent {
    enum Kind { FullFlush, OrderedFlush, Rename } kind;
    std::filesystem::path path;  // what was flushed, or what was renamed
    std::filesystem::path to;    // a rename's target
  };
  std::vector<FileEvent> file_events;
  std::vector<int> end_process_calls;
  std::optional<std::string> fsync_error;
  // Renames are made for real, except into a folder named here: those fail with that errno value,
  // as on a full or read-only disk, and are counted.
  std::map<std::filesystem::path, int> rename_errors;
  // When not 0, every rename fails with this errno value, as in a process that has ended: nothing
  // it does from then on reaches the disk.
  int every_rename_fails = 0;
  // Called after each rename that was made (outside the fake's lock), so a test can end the
  // process there.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> after_rename;
  int failed_renames = 0;
  std::vector<std::vector<std::string>> launchctl_calls;
  unsigned uid = 501;
  // The answer of lock_instance_file; by default the real call on the real file.
  std::optional<platform::InstanceLock> instance_lock;
  int ignore_sigpipe_calls = 0;
  // The limits of open files file_limits() gives, every soft limit asked for, and the most that is
  // taken (none: any).
  std::optional<platform::FileLimits> file_limits_now = platform::FileLimits{256, 256};
  std::vector<std::uint64_t> file_limit_requests;
  std::optional<std::uint64_t> most_file_limit_taken;

  // App bundles started as new copies, and what was registered with the app database.
  struct AppLaunch {
    std::filesystem::path bundle, executable;
    std::vector<std::string> args;
  };
  std::vector<AppLaunch> app_launches;
  std::optional<std::string> launch_app_error;
  // Runs after a launch was recorded (outside the fake's lock): a test starts its stand-in there.
  std::function<void(const AppLaunch&)> on_launch_app;
  std::vector<std::filesystem::path> registered_apps;
  // Tree copies, made for real on the host's files unless a test puts its own copier in place.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> copy_calls;
  std::function<Outcome(const std::filesystem::path&, const std::filesystem::path&)> copier;
  // When set, run and spawn_detached start real processes through the host.
  bool real_processes = false;

  std::optional<std::string> env(const std::string& name) override {
    std::lock_guard l(mutex_);
    auto it = env_vars.find(name);
    if (it == env_vars.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::filesystem::path> user_home() override { return home; }
  std::optional<std::filesystem::path> own_executable() override { return executable; }
  const platform::Locations& locations() override { return places; }

  Result<std::optional<std::string>> keychain_find(std::string_view service, std::string_view account) override {
    std::lock_guard l(mutex_);
    if (keychain_find_error) return fail(*keychain_find_error);
    auto it = keychain.find({std::string(service), std::string(account)});
    if (it == keychain.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  Outcome keychain_store(std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard l(mutex_);
    if (keychain_store_error) return fail(*keychain_store_error);
    keychain[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }
  Outcome keychain_delete(std::string_view service, std::string_view account) override {
    std::lock_guard l(mutex_);
    if (keychain_delete_error) return fail(*keychain_delete_error);
    if (keychain.erase({std::string(service), std::string(account)}) == 0) return fail("the item was not found");
    return {};
  }

  std::vector<platform::ProcessEntry> list_processes() override {
    std::lock_guard l(mutex_);
    return processes;
  }
  // A process of the fake's list by its entry there, any other as the system gives it: a real
  // stand-in process counts by its real executable.
  std::optional<std::filesystem::path> process_executable(int pid) override {
    {
      std::lock_guard l(mutex_);
      for (const auto& entry : processes)
        if (entry.pid == pid) return entry.executable;
    }
    return platform::host().process_executable(pid);
  }
  Result<platform::ChildResult> run(const std::vector<std::string>& argv) override {
    std::unique_lock l(mutex_);
    run_calls.push_back(argv);
    if (runner) {
      auto answer = runner;
      l.unlock();
      return answer(argv);
    }
    if (real_processes) {
      l.unlock();
      return platform::host().run(argv);
    }
    auto it = argv.empty() ? run_answers.end() : run_answers.find(argv[0]);
    if (it == run_answers.end()) return fail("No such file or directory");
    return it->second;
  }
  // As run() would: with an answer or a runner for it, or through the host with real processes.
  bool can_start(const std::filesystem::path& program) override {
    std::unique_lock l(mutex_);
    if (runner) return true;
    if (real_processes) {
      l.unlock();
      return platform::host().can_start(program);
    }
    return run_answers.contains(program.string());
  }
  Result<platform::ChildResult> run_with_limit(const std::vector<std::string>& argv,
                                               std::chrono::milliseconds limit) override {
    std::unique_lock l(mutex_);
    run_calls.push_back(argv);
    if (real_processes) {
      l.unlock();
      return platform::host().run_with_limit(argv, limit);
    }
    auto it = argv.empty() ? run_answers.end() : run_answers.find(argv[0]);
    if (it == run_answers.end()) return fail("No such file or directory");
    return it->second;
  }
  Outcome spawn_detached(const std::vector<std::string>& argv) override {
    std::lock_guard l(mutex_);
    spawn_calls.push_back(argv);
    if (real_processes) return platform::host().spawn_detached(argv);
    return {};
  }
  Outcome open_with_system(std::string_view target) override {
    std::lock_guard l(mutex_);
    opened.emplace_back(target);
    if (open_error) return fail(*open_error);
    return {};
  }
  Outcome launch_app(const std::filesystem::path& bundle, const std::filesystem::path& executable,
                     const std::vector<std::string>& args) override {
    AppLaunch launch{bundle, executable, args};
    std::function<void(const AppLaunch&)> hook;
    {
      std::lock_guard l(mutex_);
      app_launches.push_back(launch);
      if (launch_app_error) return fail(*launch_app_error);
      hook = on_launch_app;
    }
    if (hook) hook(launch);
    return {};
  }
  void register_app(const std::filesystem::path& bundle) override {
    std::lock_guard l(mutex_);
    registered_apps.push_back(bundle);
  }
  Outcome copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) override {
    decltype(copier) copy;
    {
      std::lock_guard l(mutex_);
      copy_calls.emplace_back(from, to);
      copy = copier;
    }
    return copy ? copy(from, to) : platform::host().copy_tree(from, to);
  }
  void lower_priority() override {
    std::lock_guard l(mutex_);
    ++lower_priority_calls;
  }
  Outcome full_fsync(int fd) override {
    std::lock_guard l(mutex_);
    ++fsync_calls;
    std::error_code ec;
    fsynced.push_back(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec));
    file_events.push_back(FileEvent{FileEvent::FullFlush, fsynced.back(), {}});
    if (fsync_error) return fail(*fsync_error);
    return {};
  }
  Outcome ordered_fsync(int fd) override {
    std::lock_guard l(mutex_);
    std::error_code ec;
    file_events.push_back(
        FileEvent{FileEvent::OrderedFlush, std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec), {}});
    if (fsync_error) return fail(*fsync_error);
    return {};
  }
  Outcome rename_path(const std::filesystem::path& from, const std::filesystem::path& to) override {
    {
      std::lock_guard l(mutex_);
      if (every_rename_fails != 0) {
        ++failed_renames;
        return fail(std::strerror(every_rename_fails));
      }
      if (auto it = rename_errors.find(to.parent_path()); it != rename_errors.end()) {
        ++failed_renames;
        return fail(std::strerror(it->second));
      }
    }
    Outcome moved = platform::host().rename_path(from, to);
    if (!moved) return moved;
    decltype(after_rename) then;
    {
      std::lock_guard l(mutex_);
      file_events.push_back(FileEvent{FileEvent::Rename, from, to});
      then = after_rename;
    }
    if (then) then(from, to);
    return moved;
  }
  void launchctl(const std::vector<std::string>& args) override {
    std::lock_guard l(mutex_);
    launchctl_calls.push_back(args);
  }
  unsigned user_id() override { return uid; }
  platform::InstanceLock lock_instance_file(const std::filesystem::path& path) override {
    if (instance_lock) return *instance_lock;
    return platform::host().lock_instance_file(path);
  }
  platform::InstanceLock lock_folder(const std::filesystem::path& path) override {
    return platform::host().lock_folder(path);
  }
  std::optional<bool> names_open_file(const std::filesystem::path& path, int fd) override {
    return platform::host().names_open_file(path, fd);
  }
  void close_file(int fd) override { platform::host().close_file(fd); }
  bool process_alive(int pid) override { return platform::host().process_alive(pid); }
  void ignore_sigpipe() override {
    std::lock_guard l(mutex_);
    ++ignore_sigpipe_calls;
  }
  std::optional<platform::FileLimits> file_limits() override {
    std::lock_guard l(mutex_);
    return file_limits_now;
  }
  bool set_file_limit(std::uint64_t soft) override {
    std::lock_guard l(mutex_);
    file_limit_requests.push_back(soft);
    if (!file_limits_now || (most_file_limit_taken && soft > *most_file_limit_taken)) return false;
    file_limits_now->soft = soft;
    return true;
  }
  [[noreturn]] void end_process(int status) override {
    {
      std::lock_guard l(mutex_);
      end_process_calls.push_back(status);
    }
    throw ProcessEnded{status};
  }

  void set_env(const std::string& name, std::string value) {
    std::lock_guard l(mutex_);
    env_vars[name] = std::move(value);
  }
  void unset_env(const std::string& name) {
    std::lock_guard l(mutex_);
    env_vars.erase(name);
  }

 private:
  std::mutex mutex_;
};

}  // namespace kv::testing
