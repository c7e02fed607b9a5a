#include "tunnel/pcrypto/lanes.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NV_AES_LANES 1
#endif

namespace pcrypto::lanes {

#ifdef NV_AES_LANES

#define NV_AES_TARGET __attribute__((target("aes,sse2")))

namespace {

NV_AES_TARGET inline __m128i ExpandStep(__m128i key, __m128i gen) {
  gen = _mm_shuffle_epi32(gen, 0xff);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, gen);
}

NV_AES_TARGET inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
NV_AES_TARGET inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// One CBC step for every lane: x[i] = E(block[i] ^ x[i]).
template <size_t N>
NV_AES_TARGET inline void Step(const __m128i (&rk)[11], __m128i (&x)[N], const __m128i (&block)[N]) {
  for (size_t i = 0; i < N; ++i) x[i] = _mm_xor_si128(_mm_xor_si128(x[i], block[i]), rk[0]);
  for (int r = 1; r < 10; ++r) {
    for (size_t i = 0; i < N; ++i) x[i] = _mm_aesenc_si128(x[i], rk[r]);
  }
  for (size_t i = 0; i < N; ++i) x[i] = _mm_aesenclast_si128(x[i], rk[10]);
}

template <size_t N>
NV_AES_TARGET void Run(const Key& key, const unsigned char iv[16], const char* in, size_t inStride, char* out,
                       size_t outStride, size_t len) {
  __m128i rk[11];
  for (int r = 0; r < 11; ++r) rk[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(key.round[r]));
  __m128i x[N], block[N];
  const __m128i v = Load(iv);
  for (size_t i = 0; i < N; ++i) x[i] = v;
  const size_t full = len / 16;
  for (size_t b = 0; b < full; ++b) {
    for (size_t i = 0; i < N; ++i) block[i] = Load(in + i * inStride + b * 16);
    Step(rk, x, block);
    for (size_t i = 0; i < N; ++i) Store(out + i * outStride + b * 16, x[i]);
  }
  // The last block: what is left of the message, then the padding (a whole
  // block of 16s when nothing is left).
  const size_t rest = len - full * 16;
  const unsigned char pad = static_cast<unsigned char>(16 - rest);
  for (size_t i = 0; i < N; ++i) {
    unsigned char last[16];
    std::memcpy(last, in + i * inStride + full * 16, rest);
    std::memset(last + rest, pad, pad);
    block[i] = Load(last);
  }
  Step(rk, x, block);
  for (size_t i = 0; i < N; ++i) Store(out + i * outStride + full * 16, x[i]);
}

}  // namespace

bool Available() {
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
  return has;
}

NV_AES_TARGET void Expand(const unsigned char key[16], Key& out) {
  __m128i k[11];
  k[0] = Load(key);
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

void EncryptCbc(const Key& key, const unsigned char iv[16], const char* in, size_t inStride, char* out,
                size_t outStride, size_t len, size_t count) {
  switch (count) {
    case 1: return Run<1>(key, iv, in, inStride, out, outStride, len);
    case 2: return Run<2>(key, iv, in, inStride, out, outStride, len);
    case 3: return Run<3>(key, iv, in, inStride, out, outStride, len);
    case 4: return Run<4>(key, iv, in, inStride, out, outStride, len);
    case 5: return Run<5>(key, iv, in, inStride, out, outStride, len);
    case 6: return Run<6>(key, iv, in, inStride, out, outStride, len);
    case 7: return Run<7>(key, iv, in, inStride, out, outStride, len);
    case 8: return Run<8>(key, iv, in, inStride, out, outStride, len);
    default: return;
  }
}

#else

bool Available() { return false; }
void Expand(const unsigned char*, Key&) {}
void EncryptCbc(const Key&, const unsigned char*, const char*, size_t, char*, size_t, size_t, size_t) {}

#endif

}  // namespace pcrypto::lanes
