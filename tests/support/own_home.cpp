// Every test process runs with a home folder of its own, made before any test starts and
// removed at its end: whatever a test, the code it runs or a program it starts writes below the
// home folder (the app home, the keychain stand-in, the launch agent) stays in a temporary
// folder, never in the home of whoever runs the tests. A variable that names an app home or a
// secrets file elsewhere is dropped for the same reason; tests that want one set their own.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

class OwnHome {
 public:
  OwnHome() {
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "kvtest-home-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / ".cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir_ / ".local/state").c_str(), 1);
    ::unsetenv("KV_HOME");
    ::unsetenv("KV_SECRETS_FILE");
  }
  ~OwnHome() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  OwnHome(const OwnHome&) = delete;
  OwnHome& operator=(const OwnHome&) = delete;

 private:
  fs::path dir_;
};

const OwnHome own_home;

}  // namespace
