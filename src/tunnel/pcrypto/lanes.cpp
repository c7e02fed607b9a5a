/*
 * Encrypts several equally long messages at once with AES-128 in CBC mode, adding PKCS#7 padding,
 * and decrypts a single message many blocks at a time. Within one message each encrypted block
 * depends on the one before it, so encryption gains speed by running separate messages side by
 * side, while decryption needs only ciphertext and can work on neighbouring blocks together. Best
 * names the instruction set to use, Expand must fill the round keys before EncryptCbc, and
 * InvertForDecrypt turns those into the keys DecryptCbc takes. On processors other than x86 the
 * functions are empty and Best answers kNone.
 */
#include "tunnel/pcrypto/lanes.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NV_AES_LANES 1
#endif

namespace pcrypto::lanes {

#ifdef NV_AES_LANES

// The attribute enables the instructions per function, so the rest of the program needs no special
// build flags. In return, code marked this way may run only on a CPU that Best has found to
// support it.
#define NV_AES_TARGET __attribute__((target("aes,sse2")))
#define NV_VAES_TARGET __attribute__((target("aes,sse2,avx2,avx512f,vaes")))

namespace {

// Derives one round key from the one before. The three shift-and-xor passes leave in each 32-bit
// word the xor of itself and the words below it: (a, b, c, d) becomes (a, a^b, a^b^c, a^b^c^d).
// Only the top word of the key-assist result is wanted, so 0xff copies it to all four positions.
NV_AES_TARGET inline __m128i ExpandStep(__m128i key, __m128i gen) {
  gen = _mm_shuffle_epi32(gen, 0xff);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, gen);
}

// Unaligned access, as messages, IVs and output may start at any address.
NV_AES_TARGET inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
NV_AES_TARGET inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// The last block of a message of `len` bytes at `msg`: what is left of it,
// then the padding (a whole block of 16s when nothing is left).
inline void LastBlock(const char* msg, size_t len, unsigned char last[16]) {
  // With len 35, full is 2 and rest is 3, so three message bytes are followed by thirteen bytes of
  // value 13.
  const size_t full = len / 16, rest = len - full * 16;
  const unsigned char pad = static_cast<unsigned char>(16 - rest);
  std::memcpy(last, msg + full * 16, rest);
  std::memset(last + rest, pad, pad);
}

// One CBC step for every lane: x[i] = E(block[i] ^ x[i]).
template <size_t N>
NV_AES_TARGET inline void Step(const __m128i (&rk)[11], __m128i (&x)[N], const __m128i (&block)[N]) {
  for (size_t i = 0; i < N; ++i) x[i] = _mm_xor_si128(_mm_xor_si128(x[i], block[i]), rk[0]);
  // The lanes are the inner loop on purpose: they don't depend on each other, so the CPU can
  // overlap their rounds instead of waiting for each result.
  for (int r = 1; r < 10; ++r) {
    for (size_t i = 0; i < N; ++i) x[i] = _mm_aesenc_si128(x[i], rk[r]);
  }
  for (size_t i = 0; i < N; ++i) x[i] = _mm_aesenclast_si128(x[i], rk[10]);
}

// N is a template parameter so that the lane loops have a fixed length the compiler can unroll. x
// holds the latest ciphertext block of each lane, which is the chaining value for its next block.
template <size_t N>
NV_AES_TARGET void Run(const Key& key, const unsigned char iv[16], const char* in, size_t inStride, char* out,
                       size_t outStride, size_t len) {
  __m128i rk[11];
  // An aligned load: key.round must lie on a 16-byte boundary.
  for (int r = 0; r < 11; ++r) rk[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(key.round[r]));
  __m128i x[N], block[N];
  const __m128i v = Load(iv);
  // Every lane starts from the same IV; no lane's result feeds another.
  for (size_t i = 0; i < N; ++i) x[i] = v;
  const size_t full = len / 16;
  for (size_t b = 0; b < full; ++b) {
    for (size_t i = 0; i < N; ++i) block[i] = Load(in + i * inStride + b * 16);
    Step(rk, x, block);
    for (size_t i = 0; i < N; ++i) Store(out + i * outStride + b * 16, x[i]);
  }
  // The tail is padded in a local buffer because a 16-byte load straight from the message would
  // read past its end.
  for (size_t i = 0; i < N; ++i) {
    unsigned char last[16];
    LastBlock(in + i * inStride, len, last);
    block[i] = Load(last);
  }
  Step(rk, x, block);
  // Each lane writes (len / 16 + 1) * 16 bytes, so 48 for a len of 32 as well as 35. outStride
  // must be at least that, or lanes overwrite each other.
  for (size_t i = 0; i < N; ++i) Store(out + i * outStride + full * 16, x[i]);
}

// Works through the messages in groups of up to eight, for example 11 as 8 and then 3. The switch
// turns the runtime count into the template argument; n is 1 to 8 here, so default means 8.
void RunAesNi(const Key& key, const unsigned char iv[16], const char* in, size_t inStride, char* out,
              size_t outStride, size_t len, size_t count) {
  while (count > 0) {
    const size_t n = std::min<size_t>(count, 8);
    switch (n) {
      case 1: Run<1>(key, iv, in, inStride, out, outStride, len); break;
      case 2: Run<2>(key, iv, in, inStride, out, outStride, len); break;
      case 3: Run<3>(key, iv, in, inStride, out, outStride, len); break;
      case 4: Run<4>(key, iv, in, inStride, out, outStride, len); break;
      case 5: Run<5>(key, iv, in, inStride, out, outStride, len); break;
      case 6: Run<6>(key, iv, in, inStride, out, outStride, len); break;
      case 7: Run<7>(key, iv, in, inStride, out, outStride, len); break;
      default: Run<8>(key, iv, in, inStride, out, outStride, len); break;
    }
    in += n * inStride;
    out += n * outStride;
    count -= n;
  }
}

// ---- VAES: four 16-byte lanes in each 512-bit register ----

// Block b of four messages `stride` apart, one in each quarter.
NV_VAES_TARGET inline __m512i Gather4(const char* p, size_t stride) {
  // The cast leaves the upper three quarters undefined; the inserts below fill them.
  __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + stride)), 1);
  v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * stride)), 2);
  return _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * stride)), 3);
}

NV_VAES_TARGET inline void Scatter4(char* p, size_t stride, __m512i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_castsi512_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + stride), _mm512_extracti32x4_epi32(v, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2 * stride), _mm512_extracti32x4_epi32(v, 2));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 3 * stride), _mm512_extracti32x4_epi32(v, 3));
}

// The 512-bit AES instructions treat each quarter as a separate block, so every quarter needs its
// own copy of the round key.
NV_VAES_TARGET inline void RoundKeys512(const Key& key, __m512i (&rk)[11]) {
  for (int r = 0; r < 11; ++r)
    rk[r] = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(key.round[r])));
}

// One CBC step for 4 * Z lanes: x = E(block ^ x).
template <size_t Z>
NV_VAES_TARGET inline void Step512(const __m512i (&rk)[11], __m512i (&x)[Z], const __m512i (&block)[Z]) {
  // 0x96 is the truth table of a three-way xor: bits 1, 2, 4 and 7 are set, the indexes with an
  // odd number of ones.
  for (size_t j = 0; j < Z; ++j) x[j] = _mm512_ternarylogic_epi64(x[j], block[j], rk[0], 0x96);  // a ^ b ^ c
  for (int r = 1; r < 10; ++r) {
    for (size_t j = 0; j < Z; ++j) x[j] = _mm512_aesenc_epi128(x[j], rk[r]);
  }
  for (size_t j = 0; j < Z; ++j) x[j] = _mm512_aesenclast_epi128(x[j], rk[10]);
}

// Same scheme as Run, with register j carrying messages 4j to 4j + 3; Z = 2 therefore handles
// eight messages.
template <size_t Z>
NV_VAES_TARGET void RunVaes(const Key& key, const unsigned char iv[16], const char* in, size_t inStride, char* out,
                            size_t outStride, size_t len) {
  __m512i rk[11];
  RoundKeys512(key, rk);
  __m512i x[Z], block[Z];
  const __m512i v = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(iv)));
  for (size_t j = 0; j < Z; ++j) x[j] = v;
  const size_t full = len / 16;
  for (size_t b = 0; b < full; ++b) {
    for (size_t j = 0; j < Z; ++j) block[j] = Gather4(in + 4 * j * inStride + b * 16, inStride);
    Step512(rk, x, block);
    for (size_t j = 0; j < Z; ++j) Scatter4(out + 4 * j * outStride + b * 16, outStride, x[j]);
  }
  alignas(16) unsigned char last[4 * Z][16];
  for (size_t i = 0; i < 4 * Z; ++i) LastBlock(in + i * inStride, len, last[i]);
  // The rows of last are contiguous, so one 64-byte load takes the padded blocks of four messages.
  for (size_t j = 0; j < Z; ++j) block[j] = _mm512_loadu_si512(last[4 * j]);
  Step512(rk, x, block);
  for (size_t j = 0; j < Z; ++j) Scatter4(out + 4 * j * outStride + full * 16, outStride, x[j]);
}

NV_VAES_TARGET inline __m512i Decrypt512(const __m512i (&rk)[11], __m512i c) {
  __m512i x = _mm512_xor_si512(c, rk[0]);
  for (int r = 1; r < 10; ++r) x = _mm512_aesdec_epi128(x, rk[r]);
  return _mm512_aesdeclast_epi128(x, rk[10]);
}

// The four ciphertext blocks before those of `c`: the top quarter of `before`, then c's first three.
NV_VAES_TARGET inline __m512i Previous(__m512i c, __m512i before) { return _mm512_alignr_epi64(c, before, 6); }

// Each plaintext block is the decrypted block xor the ciphertext block before it. 21 blocks go as
// one pass of 16, then 4, then 1. The padding is not checked or removed: it stays in the output
// for the caller.
NV_VAES_TARGET void DecryptVaes(const Key& dec, const unsigned char iv[16], const char* in, size_t blocks,
                                char* out) {
  __m512i rk[11];
  RoundKeys512(dec, rk);
  // Its top quarter is the ciphertext block before the next one.
  __m512i before = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(iv)));
  size_t i = 0;
  for (; i + 16 <= blocks; i += 16) {
    const char* p = in + i * 16;
    // The whole group is read before anything is stored, and the ciphertext stays in registers for
    // chaining, so out may be the same buffer as in.
    const __m512i c0 = _mm512_loadu_si512(p), c1 = _mm512_loadu_si512(p + 64), c2 = _mm512_loadu_si512(p + 128),
                  c3 = _mm512_loadu_si512(p + 192);
    __m512i x0 = _mm512_xor_si512(c0, rk[0]), x1 = _mm512_xor_si512(c1, rk[0]), x2 = _mm512_xor_si512(c2, rk[0]),
            x3 = _mm512_xor_si512(c3, rk[0]);
    for (int r = 1; r < 10; ++r) {
      x0 = _mm512_aesdec_epi128(x0, rk[r]);
      x1 = _mm512_aesdec_epi128(x1, rk[r]);
      x2 = _mm512_aesdec_epi128(x2, rk[r]);
      x3 = _mm512_aesdec_epi128(x3, rk[r]);
    }
    x0 = _mm512_aesdeclast_epi128(x0, rk[10]);
    x1 = _mm512_aesdeclast_epi128(x1, rk[10]);
    x2 = _mm512_aesdeclast_epi128(x2, rk[10]);
    x3 = _mm512_aesdeclast_epi128(x3, rk[10]);
    char* q = out + i * 16;
    _mm512_storeu_si512(q, _mm512_xor_si512(x0, Previous(c0, before)));
    _mm512_storeu_si512(q + 64, _mm512_xor_si512(x1, Previous(c1, c0)));
    _mm512_storeu_si512(q + 128, _mm512_xor_si512(x2, Previous(c2, c1)));
    _mm512_storeu_si512(q + 192, _mm512_xor_si512(x3, Previous(c3, c2)));
    before = c3;
  }
  for (; i < blocks; i += 4) {
    const size_t k = std::min<size_t>(blocks - i, 4);
    // For three blocks the mask is (1 << 6) - 1 = 63, six words or 48 bytes. Words outside it are
    // neither read nor written, which keeps the access inside both buffers.
    const __mmask8 m = static_cast<__mmask8>((1u << (2 * k)) - 1);  // two 64-bit words a block
    const __m512i c = _mm512_maskz_loadu_epi64(m, in + i * 16);
    _mm512_mask_storeu_epi64(out + i * 16, m, _mm512_xor_si512(Decrypt512(rk, c), Previous(c, before)));
    // Only the final group can be short, so the zeroed words of a partial c never serve as a
    // previous block.
    before = c;
  }
}

// The 128-bit counterpart of DecryptVaes: eight blocks at a time, then one by one, with the same
// chaining through before.
NV_AES_TARGET void DecryptAesNi(const Key& dec, const unsigned char iv[16], const char* in, size_t blocks,
                                char* out) {
  __m128i rk[11];
  for (int r = 0; r < 11; ++r) rk[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(dec.round[r]));
  __m128i before = Load(iv);
  size_t i = 0;
  constexpr size_t kWide = 8;
  for (; i + kWide <= blocks; i += kWide) {
    __m128i c[kWide], x[kWide];
    for (size_t j = 0; j < kWide; ++j) {
      c[j] = Load(in + (i + j) * 16);
      x[j] = _mm_xor_si128(c[j], rk[0]);
    }
    for (int r = 1; r < 10; ++r) {
      for (size_t j = 0; j < kWide; ++j) x[j] = _mm_aesdec_si128(x[j], rk[r]);
    }
    for (size_t j = 0; j < kWide; ++j) x[j] = _mm_aesdeclast_si128(x[j], rk[10]);
    // Only the first block of a group chains to the previous group; the others use the saved c,
    // which holds even if out has overwritten in.
    Store(out + i * 16, _mm_xor_si128(x[0], before));
    for (size_t j = 1; j < kWide; ++j) Store(out + (i + j) * 16, _mm_xor_si128(x[j], c[j - 1]));
    before = c[kWide - 1];
  }
  for (; i < blocks; ++i) {
    const __m128i c = Load(in + i * 16);
    __m128i x = _mm_xor_si128(c, rk[0]);
    for (int r = 1; r < 10; ++r) x = _mm_aesdec_si128(x, rk[r]);
    Store(out + i * 16, _mm_xor_si128(_mm_aesdeclast_si128(x, rk[10]), before));
    before = c;
  }
}

}  // namespace

// Detected once, on the first call. AES-NI is required for kVaes512 too, because EncryptCbc hands
// leftover messages to RunAesNi.
Unit Best() {
  static const Unit unit = [] {
    if (!__builtin_cpu_supports("aes") || !__builtin_cpu_supports("sse2")) return Unit::kNone;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vaes")) return Unit::kVaes512;
    return Unit::kAesNi;
  }();
  return unit;
}

NV_AES_TARGET void Expand(const unsigned char key[16], Key& out) {
  __m128i k[11];
  k[0] = Load(key);
  // The calls are written out because the round constant must be a compile-time immediate. It
  // doubles in the AES field each round, which is why 0x80 is followed by 0x1b.
  k[1] = ExpandStep(k[0], _mm_aeskeygenassist_si128(k[0], 0x01));
  k[2] = ExpandStep(k[1], _mm_aeskeygenassist_si128(k[1], 0x02));
  k[3] = ExpandStep(k[2], _mm_aeskeygenassist_si128(k[2], 0x04));
  k[4] = ExpandStep(k[3], _mm_aeskeygenassist_si128(k[3], 0x08));
  k[5] = ExpandStep(k[4], _mm_aeskeygenassist_si128(k[4], 0x10));
  k[6] = ExpandStep(k[5], _mm_aeskeygenassist_si128(k[5], 0x20));
  k[7] = ExpandStep(k[6], _mm_aeskeygenassist_si128(k[6], 0x40));
  k[8] = ExpandStep(k[7], _mm_aeskeygenassist_si128(k[7], 0x80));
  k[9] = ExpandStep(k[8], _mm_aeskeygenassist_si128(k[8], 0x1b));
  k[10] = ExpandStep(k[9], _mm_aeskeygenassist_si128(k[9], 0x36));
  for (int r = 0; r < 11; ++r) _mm_store_si128(reinterpret_cast<__m128i*>(out.round[r]), k[r]);
}

// The aesdec instructions expect the round keys in reverse order, with the middle nine passed
// through the inverse MixColumns step: dec.round[3] comes from enc.round[7]. enc and dec must be
// different objects, since dec.round[0] is written before enc.round[0] is read.
NV_AES_TARGET void InvertForDecrypt(const Key& enc, Key& dec) {
  auto at = [](const Key& k, int r) { return _mm_load_si128(reinterpret_cast<const __m128i*>(k.round[r])); };
  _mm_store_si128(reinterpret_cast<__m128i*>(dec.round[0]), at(enc, 10));
  for (int r = 1; r < 10; ++r)
    _mm_store_si128(reinterpret_cast<__m128i*>(dec.round[r]), _mm_aesimc_si128(at(enc, 10 - r)));
  _mm_store_si128(reinterpret_cast<__m128i*>(dec.round[10]), at(enc, 0));
}

void EncryptCbc(const Key& key, const unsigned char iv[16], const char* in, size_t inStride, char* out,
                size_t outStride, size_t len, size_t count, Unit unit) {
  // Messages beyond kLanes are left unprocessed without notice, so the caller has to split larger
  // batches.
  count = std::min(count, kLanes);
  if (unit == Unit::kVaes512) {
    // Full groups of four go to the wide code and the rest to AES-NI: seven messages give z = 1
    // and three left over. With fewer than four, z is 0 and nothing is advanced.
    const size_t z = count / 4;
    switch (z) {
      case 1: RunVaes<1>(key, iv, in, inStride, out, outStride, len); break;
      case 2: RunVaes<2>(key, iv, in, inStride, out, outStride, len); break;
      case 3: RunVaes<3>(key, iv, in, inStride, out, outStride, len); break;
      case 4: RunVaes<4>(key, iv, in, inStride, out, outStride, len); break;
      default: break;
    }
    in += 4 * z * inStride;
    out += 4 * z * outStride;
    count -= 4 * z;
  }
  if (count > 0) RunAesNi(key, iv, in, inStride, out, outStride, len, count);
}

// Takes keys from InvertForDecrypt, not from Expand, and a length in whole blocks. Any unit other
// than kVaes512 runs the AES-NI code, so kNone must be ruled out by the caller.
void DecryptCbc(const Key& dec, const unsigned char iv[16], const char* in, size_t blocks, char* out, Unit unit) {
  if (unit == Unit::kVaes512) return DecryptVaes(dec, iv, in, blocks, out);
  DecryptAesNi(dec, iv, in, blocks, out);
}

#else

// With kNone the caller has to use another implementation: the empty functions below leave their
// outputs untouched and report nothing.
Unit Best() { return Unit::kNone; }
void Expand(const unsigned char*, Key&) {}
void InvertForDecrypt(const Key&, Key&) {}
void EncryptCbc(const Key&, const unsigned char*, const char*, size_t, char*, size_t, size_t, size_t, Unit) {}
void DecryptCbc(const Key&, const unsigned char*, const char*, size_t, char*, Unit) {}

#endif

}  // namespace pcrypto::lanes
