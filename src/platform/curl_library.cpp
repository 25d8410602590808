#include "platform/curl_library.hpp"

#include <dlfcn.h>

namespace kv::platform {

namespace {

#if defined(__APPLE__)
// A leaf name would be searched for in the working folder there too.
constexpr const char* kCurlFile = "/usr/lib/libcurl.4.dylib";
#else
constexpr const char* kCurlFile = "libcurl.so.4";
#endif

template <class F>
bool bind(void* library, const char* name, F& out) {
  void* f = ::dlsym(library, name);
  out = reinterpret_cast<F>(f);
  return f != nullptr;
}

const CurlLibrary* load() {
  void* library = ::dlopen(kCurlFile, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  static CurlLibrary c{};
  const bool bound = bind(library, "curl_global_init", c.global_init) && bind(library, "curl_easy_init", c.easy_init) &&
                     bind(library, "curl_easy_cleanup", c.easy_cleanup) &&
                     bind(library, "curl_easy_reset", c.easy_reset) &&
                     bind(library, "curl_easy_setopt", c.easy_setopt) &&
                     bind(library, "curl_easy_perform", c.easy_perform) &&
                     bind(library, "curl_easy_strerror", c.easy_strerror) &&
                     bind(library, "curl_slist_append", c.slist_append) &&
                     bind(library, "curl_slist_free_all", c.slist_free_all);
  // Kept loaded for the life of the process, as a linked library would be.
  if (!bound || c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return &c;
}

}  // namespace

const CurlLibrary* curl_library() {
  static const CurlLibrary* const library = load();
  return library;
}

}  // namespace kv::platform
