#pragma once
// The one seam between the app and the operating system. Everything the app asks of the machine
// (environment, home folder, processes, dialogs' tool, opener, keychain, priority, ending the
// process) goes through `Platform`. The host implementation serves this machine; tests install
// recording fakes through `ScopedPlatform`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kv::platform {

// Fixed places of the system, kept in one injectable record so tests never touch real locations.
struct Locations {
  std::filesystem::path system_applications = "/Applications";
  std::filesystem::path osascript = "/usr/bin/osascript";
  std::filesystem::path codesign = "/usr/bin/codesign";
  std::filesystem::path launcher_product_db = "/Users/Shared/Battle.net/Agent/product.db";
  // Folder of the keychain stand-in; empty means the default ($XDG_DATA_HOME/korvane or
  // ~/.local/share/korvane).
  std::filesystem::path keychain_dir;
};

struct ProcessEntry {
  int pid = 0;
  std::filesystem::path executable;
};

// A lock on a file or folder as it was tried: held, held by another process (opened, not held,
// no error), or not to be had at all (the error says why).
struct InstanceLock {
  int fd = -1;        // the open file, kept open for the life of the process
  bool opened = false;
  bool held = false;  // the exclusive lock was obtained
  std::string error;  // the system's text when it could not be opened or locked
  bool busy() const { return opened && !held && error.empty(); }
};

struct ChildResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
  bool timed_out = false;  // ended by run_with_limit
};

// What run_with_limit keeps of each output stream; the rest is read and dropped.
inline constexpr std::size_t kChildOutputCap = std::size_t{4} * 1024 * 1024;

// The process's limits of open files; kUnlimitedFiles stands for no limit.
inline constexpr std::uint64_t kUnlimitedFiles = UINT64_MAX;
struct FileLimits {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};
// The most open files a soft limit asks for when the hard limit cannot be had: macOS refuses a
// soft limit above OPEN_MAX, even under an unlimited hard one.
inline constexpr std::uint64_t kOpenFilesAskedAtMost = 10240;
// The limit counted on when the system does not tell it.
inline constexpr std::size_t kFileLimitUnknown = 256;

class Platform {
 public:
  virtual ~Platform() = default;

  // Environment variables; a variable that is present but empty is an empty text.
  virtual std::optional<std::string> env(const std::string& name) = 0;
  // The user's home folder as the system gives it: HOME when set, else the user database; none
  // when neither knows. The app asks home_folder(), which takes only an absolute one.
  virtual std::optional<std::filesystem::path> user_home() = 0;
  // The running executable's path, when it can be found.
  virtual std::optional<std::filesystem::path> own_executable() = 0;
  virtual const Locations& locations() = 0;

  // Generic passwords by service and account. Lookup gives none when the item does not exist.
  virtual Result<std::optional<std::string>> keychain_find(std::string_view service,
                                                           std::string_view account) = 0;
  virtual Outcome keychain_store(std::string_view service, std::string_view account,
                                 std::string_view secret) = 0;
  virtual Outcome keychain_delete(std::string_view service, std::string_view account) = 0;

  // Processes. Children are started from argument vectors, never through a shell string.
  virtual std::vector<ProcessEntry> list_processes() = 0;
  // The executable of one process, as the process list gives it; none for a process that has
  // ended or whose executable cannot be read. By default looked up in the whole list.
  virtual std::optional<std::filesystem::path> process_executable(int pid);
  // Runs a child to its end and collects its output; an error when it cannot be started.
  virtual Result<ChildResult> run(const std::vector<std::string>& argv) = 0;
  // Whether a child of that program could be started: a file this process may execute.
  virtual bool can_start(const std::filesystem::path& program) = 0;
  // The same for a child that is not trusted to end: in a process group of its own, which is
  // killed once `limit` has passed (then `timed_out` is set). At most kChildOutputCap bytes of
  // each stream are kept.
  virtual Result<ChildResult> run_with_limit(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds limit) = 0;
  // Starts a child that outlives this process and is not waited for.
  virtual Outcome spawn_detached(const std::vector<std::string>& argv) = 0;
  // Opens a page, folder or link with the system's opener; does not wait. Where no opener exists,
  // or the opener fails, the address is printed on standard error (print_address). The error says
  // why no opener could be started; one that started counts as opened, as its end is not awaited.
  virtual Outcome open_with_system(std::string_view target) = 0;
  // Whether standard error is a terminal a person reads.
  virtual bool stderr_is_terminal() { return false; }
  // Starts a new copy of an app bundle with the arguments and does not wait. The system's opener
  // starts a bundle by itself (`open -n -a <bundle> --args ...`); where bundles mean nothing to
  // the system, the bundle's executable is started directly.
  virtual Outcome launch_app(const std::filesystem::path& bundle, const std::filesystem::path& executable,
                             const std::vector<std::string>& args) = 0;
  // Registers an app bundle with the system's app database; recorded and otherwise a no-op where
  // there is none.
  virtual void register_app(const std::filesystem::path& bundle) = 0;
  // Copies a folder tree as the system's copier (`ditto`) does for a bundle: modes, times and
  // symbolic links kept. The target must not exist yet.
  virtual Outcome copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Lower scheduling and I/O priority for the whole process, best effort.
  virtual void lower_priority() = 0;
  // The launch-agent tool; recorded and otherwise a no-op where launch agents do not exist.
  virtual void launchctl(const std::vector<std::string>& args) = 0;
  virtual unsigned user_id() = 0;
  // Opens (creating, never truncating, 0666 before the umask) and tries an exclusive,
  // non-blocking advisory lock on the whole file. A file this user may not write (left by a run
  // as another user) is locked through a read-only descriptor: the lock needs no write access.
  // Anything but a plain file there (a folder, a link to nowhere) is an error.
  virtual InstanceLock lock_instance_file(const std::filesystem::path& path) = 0;
  // The same lock on a folder itself, opened read-only.
  virtual InstanceLock lock_folder(const std::filesystem::path& path) = 0;
  // Whether the path (links followed) names the very file or folder open as fd; none when the
  // path names nothing now.
  virtual std::optional<bool> names_open_file(const std::filesystem::path& path, int fd) = 0;
  virtual void close_file(int fd) = 0;
  // Whether a process of that id runs now (one that has ended and waits to be reaped does not).
  virtual bool process_alive(int pid) = 0;
  // Writing to a closed pipe must give an error, never end the process.
  virtual void ignore_sigpipe() = 0;
  // Flushes a file's data to the disk itself.
  virtual Outcome full_fsync(int fd) = 0;
  // Flushes far enough to keep order: the file's data (or a folder's entries) reaches the disk
  // before anything written after this call, though it may still sit in the drive's cache when
  // it returns; the next full flush makes it durable. On macOS that is F_BARRIERFSYNC, which
  // costs a fraction of F_FULLFSYNC (that empties the whole drive cache every time).
  virtual Outcome ordered_fsync(int fd) = 0;
  // Renames a file over an existing target, as rename(2); the error is the system's text.
  virtual Outcome rename_path(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // The limits of open files now, when the system tells them.
  virtual std::optional<FileLimits> file_limits() = 0;
  // Asks for a new soft limit of open files; whether the system took it.
  virtual bool set_file_limit(std::uint64_t soft) = 0;
  // For a one-shot command that builds up about `bytes` of memory and then ends: that much room
  // is made once, in large pages where the system has them, and freed memory is kept for reuse
  // rather than handed back, so the command's pages are not faulted in one by one. Best effort.
  virtual void reserve_heap(std::size_t bytes) { (void)bytes; }
  // Flushes the app log and ends the process with the status.
  [[noreturn]] virtual void end_process(int status) = 0;
};

// The line a person is given to open a page by hand: "Open this address: " and the address, on
// standard error.
inline constexpr std::string_view kOpenAddressPrefix = "Open this address: ";
void print_address(std::string_view target);
// The same line, printed by a start that opens that address next: should the opening print it as
// well (its opener fails), the line is not repeated. The mark holds for the next opening only.
void print_address_before_opening(std::string_view target);
// Taken by every opening with the system's opener: whether its address was printed for it already.
bool take_address_printed_for(std::string_view target);

// Whether the process of that id is a Korvane other than this process: it runs (an ended one that
// waits to be reaped does not) and its executable has this app's file name (this executable's,
// or the app bundle's "Korvane"), letter case aside. A control.json that names anything else is
// a leftover: its pid may have been given to any program since.
bool runs_this_app(int pid);

// The user's home folder, when the current platform knows one and it is an absolute path. An empty
// or relative HOME is no home: what was placed, looked for or removed there would be below
// whatever folder the app was started in.
std::optional<std::filesystem::path> home_folder();

// Raises the soft limit of open files to the hard one, through the current platform. When the hard
// limit is unlimited or the system refuses it, asks for min(hard, kOpenFilesAskedAtMost) instead;
// a limit is never lowered. Gives the limit now in effect.
std::size_t raise_file_limit();

// The platform in use: the host one unless a test installed another.
Platform& current();
// The host implementation for this machine.
Platform& host();

// Installs a platform for the lifetime of the object (tests).
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform& p);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform* previous_;
};

// Convenience for the most common questions.
inline std::optional<std::string> env(const std::string& name) { return current().env(name); }
inline bool env_is_set(const std::string& name) { return current().env(name).has_value(); }

}  // namespace kv::platform
