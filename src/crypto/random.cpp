#include "crypto/random.hpp"

#include <openssl/rand.h>

#include <climits>
#include <cstdlib>

#include "platform/platform.hpp"
#include "settings/log.hpp"

namespace kv {

namespace {

template <class Draw>
void fill_with(std::span<std::uint8_t> out, Draw draw) {
  // RAND_bytes takes an int length: draw in slices.
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (draw(out.data(), static_cast<int>(n)) != 1) detail::random_source_failed();
    out = out.subspan(n);
  }
}

}  // namespace

void fill_random(std::span<std::uint8_t> out) { fill_with(out, RAND_bytes); }

void fill_random_private(std::span<std::uint8_t> out) { fill_with(out, RAND_priv_bytes); }

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  fill_random({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  return out;
}

namespace detail {

void random_source_failed() {
  log_line(kError, "the system's random source failed; the app cannot make keys or nonces without it");
  platform::current().end_process(1);
  std::abort();  // end_process does not return; this keeps the promise visible to the compiler
}

}  // namespace detail

}  // namespace kv
