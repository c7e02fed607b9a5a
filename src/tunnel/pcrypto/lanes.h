// AES-128-CBC with the processor's AES instructions, for the pipe's frames.
// Every frame is encrypted on its own with the same key and vector, so the
// frames of one large read are independent chains: running several of them
// side by side keeps the AES unit busy where a single CBC chain waits on each
// round. Decryption needs no such help (its blocks are independent within a
// frame) and runs many blocks of one frame at once. The bytes are those of
// OpenSSL's EVP encryption and decryption; only the order of the work differs.
// Two units: AES-NI on 128-bit registers, and VAES on 512-bit ones (four
// blocks an instruction) where the processor has AVX-512. Internal to pcrypto.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pcrypto::lanes {

inline constexpr size_t kLanes = 16;  // messages encrypted side by side at most

enum class Unit { kNone, kAesNi, kVaes512 };
// The fastest unit the processor has (checked once).
Unit Best();
// True when the processor has the AES instructions.
inline bool Available() { return Best() != Unit::kNone; }

// The round keys of one AES-128 key, as the instructions want them.
struct Key {
  alignas(16) unsigned char round[11][16];
};
// The encryption round keys of `key`.
void Expand(const unsigned char key[16], Key& out);
// The decryption round keys (the equivalent inverse cipher's) of encryption round keys.
void InvertForDecrypt(const Key& enc, Key& dec);

// Encrypts `count` messages of `len` bytes each (count <= kLanes), message i
// read at in + i * inStride and written at out + i * outStride, each padded by
// the PKCS#7 rule and chained from `iv`: len / 16 * 16 + 16 bytes per message.
// `unit` must not be kNone.
void EncryptCbc(const Key& key, const unsigned char iv[16], const char* in, size_t inStride, char* out,
                size_t outStride, size_t len, size_t count, Unit unit = Best());

// Decrypts `blocks` 16-byte blocks at `in` chained from `iv` into `out`
// (which may be `in` itself, but must not overlap it otherwise); no padding
// is removed. `dec` from InvertForDecrypt; `unit` must not be kNone.
void DecryptCbc(const Key& dec, const unsigned char iv[16], const char* in, size_t blocks, char* out,
                Unit unit = Best());

}  // namespace pcrypto::lanes
