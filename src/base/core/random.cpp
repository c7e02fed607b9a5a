#include "base/core/random.h"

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
  if (n == 0) return {};  // nothing is drawn, whatever the alphabet
  if (alphabet.size() > 256) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out += alphabet[RandomBelow(alphabet.size())];
    return out;
  }
  // One byte a character, drawn in batches: a byte at or past the largest
  // multiple of the alphabet's size is dropped, so every character is as
  // likely as the next.
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    for (unsigned char b : RandomBytes(n - out.size() + 8)) {
      if (b >= limit) continue;
      out += alphabet[b % alphabet.size()];
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace nv::base
