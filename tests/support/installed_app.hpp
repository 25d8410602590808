#pragma once
// An installed Korvane.app in a test's applications folder and a code-signing tool that passes it,
// so the real app updater runs to its hand-over; and a new app package whose copy passes its
// self-test.
#include <sys/stat.h>

#include <fmt/core.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/constants.hpp"
#include "install/install.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace kv::testing {

struct InstalledApp {
  // Points the fake's applications folder and code-signing tool into `root` and installs the old
  // copy there; the fake's processes become real.
  InstalledApp(FakePlatform& fake, const std::filesystem::path& root) {
    fake.real_processes = true;
    fake.places.system_applications = root / "Applications";
    fake.places.codesign = root / "bin/codesign";
    bundle = fake.places.system_applications / kAppBundleName;
    write_script(bundle / kBundleExecutable, "#!/bin/sh\necho old\n");
    TempDir::write(bundle / "Contents/Info.plist", "<plist>old</plist>\n");
    fake.executable = bundle / kBundleExecutable;
    write_script(fake.places.codesign,
                 "#!/bin/sh\n[ \"$1\" = --verify ] && exit 0\necho 'TeamIdentifier=ABCDE12345' >&2\n");
  }
  static void write_script(const std::filesystem::path& p, const std::string& text) {
    TempDir::write(p, text);
    ::chmod(p.c_str(), 0755);
  }
  // The zip of a new copy whose Info.plist reads "<plist>new</plist>".
  static std::string new_package(std::string_view version) {
    ZipEntry exe = zip_file("Korvane.app/Contents/MacOS/Korvane",
                            fmt::format("#!/bin/sh\necho 'Korvane {} self-test'\necho 'self-test passed'\n", version));
    exe.unix_mode = 0100755;
    return build_zip({zip_folder("Korvane.app/"), zip_folder("Korvane.app/Contents/"),
                      zip_folder("Korvane.app/Contents/MacOS/"), exe,
                      zip_file("Korvane.app/Contents/Info.plist", "<plist>new</plist>\n")});
  }
  std::string plist() const { return TempDir::read(bundle / "Contents/Info.plist"); }

  std::filesystem::path bundle;
};

}  // namespace kv::testing
