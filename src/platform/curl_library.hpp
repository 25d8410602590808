#pragma once
// The HTTP transport library, loaded the first time a request needs it instead of at every start
// of the app: it brings some thirty libraries of its own, which a one-shot command never uses and
// whose loading would be most of such a command's start.
#include <curl/curl.h>

namespace kv::platform {

struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  void (*easy_reset)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

// Loaded once, with its global set-up done; null when the library or one of its functions is
// missing.
const CurlLibrary* curl_library();

}  // namespace kv::platform
