// The test service as a program of its own, to try the app against by hand:
//
//   korvane_test_service [--port N] [--key KEY | --any-key] [--downloads DIR]
//
// It listens on 127.0.0.1 (a free port unless --port is given), prints its address and the
// upload key it accepts, prints one line per request, serves the files of DIR below /downloads/,
// and runs until interrupted. Point the app at it with "api_base": "http://127.0.0.1:N".
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/test_service.hpp"

int main(int argc, char** argv) {
  kv::testing::TestService::Options options;
  std::string downloads;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      options.port = std::atoi(value().c_str());
    } else if (arg == "--key") {
      options.upload_key = value();
    } else if (arg == "--any-key") {
      options.upload_key.reset();
    } else if (arg == "--downloads") {
      downloads = value();
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--key KEY | --any-key] [--downloads DIR]\n", argv[0]);
      return 2;
    }
  }

  // Signals are taken by sigwait below, not by a handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  try {
    kv::testing::TestService service(options);
    if (!downloads.empty()) service.serve_downloads_from(downloads);
    service.set_request_observer([](const kv::testing::RecordedRequest& r) {
      std::printf("%s %s%s%s (%zu bytes%s)\n", r.method.c_str(), r.path.c_str(), r.query.empty() ? "" : "?",
                  r.query.c_str(), r.body.size(), r.gzip ? ", gzip" : "");
      std::fflush(stdout);
    });
    std::printf("test service on %s\n", service.base().c_str());
    std::printf("upload key: %s\n", options.upload_key ? options.upload_key->c_str() : "(any)");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    service.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
