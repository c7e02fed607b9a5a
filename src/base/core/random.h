// Secure randomness for every token, ID and key of the system: the kernel's
// generator (getrandom), the one that OpenSSL's RAND_bytes seeds from, read
// directly so that drawing a token sets up none of the crypto library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nv::base {

// n random bytes. Aborts the process when the system has no entropy source:
// a token drawn from a weak source is worse than no start.
std::string RandomBytes(size_t n);
// A uniform number in [0, bound) without modulo bias; bound > 0.
uint64_t RandomBelow(uint64_t bound);
// n characters drawn uniformly from `alphabet`.
std::string RandomString(size_t n, std::string_view alphabet);

}  // namespace nv::base
