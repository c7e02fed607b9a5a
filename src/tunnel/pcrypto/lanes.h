// AES-128-CBC over several independent messages at once. Every frame of the
// pipe is encrypted on its own with the same key and vector, so the frames of
// one large read are independent chains: running up to kLanes of them side by
// side keeps the AES unit busy where a single CBC chain waits on each round.
// The bytes are those of one EVP encryption per message; only the order of
// the work differs. Internal to pcrypto.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pcrypto::lanes {

inline constexpr size_t kLanes = 8;

// True when the processor has the AES instructions (checked once).
bool Available();

// The round keys of one AES-128 key, as the instructions want them.
struct Key {
  alignas(16) unsigned char round[11][16];
};
void Expand(const unsigned char key[16], Key& out);

// Encrypts `count` messages of `len` bytes each (count <= kLanes), message i
// read at in + i * inStride and written at out + i * outStride, each padded by
// the PKCS#7 rule and chained from `iv`: len / 16 * 16 + 16 bytes per message.
void EncryptCbc(const Key& key, const unsigned char iv[16], const char* in, size_t inStride, char* out,
                size_t outStride, size_t len, size_t count);

}  // namespace pcrypto::lanes
