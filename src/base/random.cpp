#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace nv::base {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // getrandom waits only until the kernel's generator is first seeded at
  // boot; a large request may come back short, and a signal may cut it.
  for (size_t got = 0; got < n;) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      std::fprintf(stderr, "getrandom failed\n");
      std::abort();
    }
  }
  return out;
}

uint64_t RandomBelow(uint64_t bound) {
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    uint64_t v = 0;
    std::string b = RandomBytes(sizeof v);
    for (unsigned char c : b) v = (v << 8) | c;
    if (v < limit) return v % bound;
  }
}

std::string RandomString(size_t n, std::string_view alphabet) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out += alphabet[RandomBelow(alphabet.size())];
  return out;
}

}  // namespace nv::base
