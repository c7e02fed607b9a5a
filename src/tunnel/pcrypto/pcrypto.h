// The transforms of the tunnel pipe and the login digest. One Pcrypto serves
// one direction of one pipe (it keeps cipher and zlib state between calls,
// never data); it is not shared between threads.
//
// Key: the token padded by the PKCS#7 rule to a multiple of 16 bytes; the
// cipher is AES in CBC mode with that key, the initialisation vector being
// the key itself, anew for every frame. Tokens of 0-15 bytes give AES-128;
// 16-31 bytes give a 32-byte key that sets up but cannot serve as the vector
// (every Encrypt/Decrypt fails); 32 bytes and more fail in Init.
//
// Compressed form: one gzip stream per frame, header 1f 8b 08 00 00000000 00 ff,
// deflate data ended by a sync flush, no final block and no trailer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/status.h"

namespace pcrypto {

// Lower-case hex of the MD5 digest of `text` (32 characters).
std::string EncryptedToken(std::string_view text);

// Appends n bytes of value n, n = block - len % block.
std::string pKCS7Padding(std::string_view data, size_t block = 16);

inline constexpr size_t kMaxDecompressed = 1 << 20;  // one frame never inflates beyond 1 MiB

class Pcrypto {
 public:
  Pcrypto();
  ~Pcrypto();
  Pcrypto(const Pcrypto&) = delete;
  Pcrypto& operator=(const Pcrypto&) = delete;

  nv::base::Status Init(std::string_view token);
  // Each appends its result to `out`.
  nv::base::Status Encrypt(std::string_view in, std::string& out);
  nv::base::Status Decrypt(std::string_view in, std::string& out);
  // The same into memory that the caller provides: EncryptTo writes
  // in.size() / 16 * 16 + 16 bytes at `dst`; DecryptTo wants room for
  // in.size() + 16 bytes and keeps what is left after the padding. `n` is
  // set to the bytes that count.
  nv::base::Status EncryptTo(std::string_view in, char* dst, size_t& n);
  nv::base::Status DecryptTo(std::string_view in, char* dst, size_t& n);
  // Encrypts `count` inputs of `len` bytes each, each on its own as Encrypt
  // does: input i at in + i * inStride, its output at out + i * outStride.
  // Independent inputs run side by side where the processor allows it.
  nv::base::Status EncryptMany(const char* in, size_t inStride, char* out, size_t outStride, size_t len,
                               size_t count);
  nv::base::Status Compression(std::string_view in, std::string& out);
  nv::base::Status Decompression(std::string_view in, std::string& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pcrypto
