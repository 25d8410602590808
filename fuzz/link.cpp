// korvane:// links come from web pages, so their bytes are anyone's. Any bytes read as a link give
// an action or one of the three reasons for ignoring it, never a crash, and:
// - a pairing key is a value of the link that has the upload key's shape;
// - an update's manifest URL passes the download guard, and a named addon is a companion addon.
// Seeds: fuzz/seeds/link.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "engine/engine.hpp"
#include "engine/links.hpp"
#include "release/download.hpp"
#include "secrets/secret_store.hpp"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "link check failed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kv::Settings settings = [] {
    kv::Settings s = kv::Settings::defaults();
    s.api_base = "http://127.0.0.1:8123/";
    return s;
  }();
  const std::string_view link(reinterpret_cast<const char*>(data), size);
  auto action = kv::read_link(link, settings);
  if (!action) {
    const std::string& e = action.error();
    if (e != "not a korvane:// link" && e != "that pairing link has no valid upload key" &&
        !e.starts_with("refusing a download from outside "))
      fault("unknown reason");
    return 0;
  }
  if (const auto* pair = std::get_if<kv::PairLink>(&*action)) {
    if (!kv::looks_like_upload_key(pair->key)) fault("pairing key of the wrong shape");
  } else if (const auto* update = std::get_if<kv::UpdateLink>(&*action)) {
    if (!kv::check_download_url(update->manifest_url, settings.api_base)) fault("manifest outside the download area");
    if (update->addon && !kv::companion_addon_by_name(*update->addon)) fault("unknown addon");
    if (update->addon && !update->addons_only) fault("a named addon is an addon-only update");
  }
  return 0;
}
