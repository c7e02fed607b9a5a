#include "tunnel/pcrypto/pcrypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "tunnel/msg/pipe.h"
#include "tunnel/pcrypto/lanes.h"

namespace {

std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Vectors computed with `openssl enc -aes-128-cbc -K <key> -iv <key>` where the
// key is the token padded by PKCS#7 to 16 bytes.
TEST(PcryptoTest, EncryptMatchesOpensslVectors) {
  struct Case {
    const char* token;
    const char* plain;
    const char* cipher;
  };
  for (const Case& c : {
           Case{"tok12345", "hello, tunnel!", "72d132aca78c60c39c5aad4852a3cdd5"},
           Case{"tok12345", "0123456789abcdef", "4add8c7ae61812ac16464f7fc8ebce04577dc5cd2ca62bc470b4ac63909e072d"},
           Case{"", "abc", "feb7ddaa3390f0e9577e78996112e31d"},
       }) {
    SCOPED_TRACE(std::string(c.token) + "/" + c.plain);
    pcrypto::Pcrypto p;
    ASSERT_TRUE(p.Init(c.token).ok());
    std::string out;
    ASSERT_TRUE(p.Encrypt(c.plain, out).ok());
    EXPECT_EQ(Hex(out), c.cipher);
    // Every frame starts from the key as vector: a second call gives the same bytes.
    std::string again;
    ASSERT_TRUE(p.Encrypt(c.plain, again).ok());
    EXPECT_EQ(again, out);
    std::string back;
    ASSERT_TRUE(p.Decrypt(out, back).ok());
    EXPECT_EQ(back, c.plain);
  }
}

// AES-128-CBC as OpenSSL's EVP does it, key and vector both `key`:
// encryption with PKCS#7 padding, or decryption that removes no padding. The
// reference the pipe's own cipher must match.
std::string EvpCbcWay(const std::string& key, std::string_view in, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k, encrypt ? 1 : 0), 1);
  if (!encrypt) EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                             reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())),
            1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2), 1);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}
std::string EvpCbc(const std::string& key, std::string_view plain) { return EvpCbcWay(key, plain, true); }

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u ^ seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Many messages at once (side by side where the processor can) give, message
// for message, the bytes of one EVP encryption each: every length around the
// block size and the frame size, every lane count and more than a round of lanes.
TEST(PcryptoTest, EncryptManyMatchesOneEvpEncryptionPerMessage) {
  const std::string token = "tok12345";
  const std::string key = pcrypto::pKCS7Padding(token);
  pcrypto::Pcrypto p;
  ASSERT_TRUE(p.Init(token).ok());
  std::vector<size_t> lengths;
  for (size_t len = 0; len <= 48; ++len) lengths.push_back(len);
  for (size_t len : {255u, 256u, 257u, 5119u, 5120u}) lengths.push_back(len);
  for (size_t len : lengths) {
    for (size_t count : {1u, 2u, 3u, 7u, 8u, 9u, 17u}) {
      SCOPED_TRACE("len " + std::to_string(len) + " count " + std::to_string(count));
      const size_t sealed = len / 16 * 16 + 16;
      const size_t inStride = len + 3, outStride = sealed + 5;  // strides that are not the lengths
      std::string in = Pattern(inStride * count, static_cast<unsigned>(len * 31 + count));
      std::string out(outStride * count, '\x5a');
      ASSERT_TRUE(p.EncryptMany(in.data(), inStride, out.data(), outStride, len, count).ok());
      for (size_t i = 0; i < count; ++i) {
        std::string want = EvpCbc(key, std::string_view(in).substr(i * inStride, len));
        ASSERT_EQ(Hex(out.substr(i * outStride, sealed)), Hex(want)) << "message " << i;
        // The gap between outputs is untouched.
        EXPECT_EQ(out.substr(i * outStride + sealed, 5), std::string(5, '\x5a'));
      }
    }
  }
  // A key that cannot be the vector fails here as in Encrypt.
  pcrypto::Pcrypto mid;
  ASSERT_TRUE(mid.Init(std::string(16, 't')).ok());
  std::string in(64, 'x'), out(128, '\0');
  EXPECT_FALSE(mid.EncryptMany(in.data(), 32, out.data(), 64, 32, 2).ok());
}

// Every unit this processor has, not only the fastest, gives EVP's bytes:
// decryption of every block count around the unit's widths (in place too),
// and encryption of every lane count up to a full round of lanes.
TEST(PcryptoTest, EveryInstructionUnitMatchesEvp) {
  using pcrypto::lanes::Unit;
  if (!pcrypto::lanes::Available()) GTEST_SKIP() << "no AES instructions";
  const std::string key = pcrypto::pKCS7Padding("tok12345");
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  pcrypto::lanes::Key enc, dec;
  pcrypto::lanes::Expand(k, enc);
  pcrypto::lanes::InvertForDecrypt(enc, dec);
  for (Unit unit : {Unit::kAesNi, Unit::kVaes512}) {
    if (unit > pcrypto::lanes::Best()) continue;
    SCOPED_TRACE(unit == Unit::kAesNi ? "AES-NI" : "VAES");
    for (size_t blocks : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 19u, 20u, 31u, 32u, 33u, 321u}) {
      SCOPED_TRACE("blocks " + std::to_string(blocks));
      const std::string cipher = Pattern(blocks * 16, static_cast<unsigned>(blocks));
      const std::string want = EvpCbcWay(key, cipher, false);
      std::string out(blocks * 16 + 16, '\x5a');
      pcrypto::lanes::DecryptCbc(dec, k, cipher.data(), blocks, out.data(), unit);
      EXPECT_EQ(Hex(out.substr(0, blocks * 16)), Hex(want));
      EXPECT_EQ(out.substr(blocks * 16), std::string(16, '\x5a'));  // nothing written past the blocks
      std::string inPlace = cipher;
      pcrypto::lanes::DecryptCbc(dec, k, inPlace.data(), blocks, inPlace.data(), unit);
      EXPECT_EQ(Hex(inPlace), Hex(want));
    }
    for (size_t len : {0u, 15u, 16u, 33u, 5120u}) {
      for (size_t count = 1; count <= pcrypto::lanes::kLanes; ++count) {
        SCOPED_TRACE("len " + std::to_string(len) + " count " + std::to_string(count));
        const size_t sealed = len / 16 * 16 + 16;
        const size_t inStride = len + 7, outStride = sealed + 3;
        std::string in = Pattern(inStride * count, static_cast<unsigned>(len + count));
        std::string out(outStride * count, '\0');
        pcrypto::lanes::EncryptCbc(enc, k, in.data(), inStride, out.data(), outStride, len, count, unit);
        for (size_t i = 0; i < count; ++i) {
          ASSERT_EQ(Hex(out.substr(i * outStride, sealed)), Hex(EvpCbc(key, std::string_view(in).substr(i * inStride, len))))
              << "message " << i;
        }
      }
    }
  }
}

TEST(PcryptoTest, TokenLengthDecidesWhatWorks) {
  struct Case {
    size_t len;
    bool init, encrypt;
  };
  for (const Case& c : {Case{0, true, true}, Case{15, true, true}, Case{16, true, false}, Case{31, true, false},
                        Case{32, false, false}, Case{40, false, false}}) {
    SCOPED_TRACE(c.len);
    pcrypto::Pcrypto p;
    EXPECT_EQ(p.Init(std::string(c.len, 'k')).ok(), c.init);
    if (!c.init) continue;
    std::string out;
    EXPECT_EQ(p.Encrypt("data", out).ok(), c.encrypt);
    // Decrypt fails on the vector as well (a real ciphertext where the key allows one).
    if (out.empty()) out.assign(16, 'x');
    std::string plain;
    EXPECT_EQ(p.Decrypt(out, plain).ok(), c.encrypt);
  }
}

TEST(PcryptoTest, PaddingRule) {
  EXPECT_EQ(pcrypto::pKCS7Padding(""), std::string(16, '\x10'));
  EXPECT_EQ(pcrypto::pKCS7Padding("tok12345"), "tok12345" + std::string(8, '\x08'));
  EXPECT_EQ(pcrypto::pKCS7Padding(std::string(16, 'a')).size(), 32u);
}

TEST(PcryptoTest, DecryptUnpadsLikeThePeer) {
  pcrypto::Pcrypto p;
  ASSERT_TRUE(p.Init("tok12345").ok());
  // Encrypt raw blocks (padding of our own making), then decrypt.
  auto raw = [&](std::string blocks) {
    std::string ct;
    EXPECT_TRUE(p.Encrypt(blocks, ct).ok());
    return ct.substr(0, blocks.size());  // drop the block of padding Encrypt added
  };
  struct Case {
    std::string plain;  // a multiple of 16
    bool ok;
    std::string want;
  };
  std::string body(15, 'a');
  for (const Case& c : {
           Case{body + '\x01', true, body},                     // one byte of padding
           Case{body + '\x00', true, body + '\x00'},            // 0 removes nothing
           Case{std::string(12, 'b') + "zzz\x04", true, "bbbbbbbbbbbb"},  // other padding bytes not examined
           Case{body + '\x10', true, ""},                       // a whole block
           Case{body + '\x11', false, ""},                      // larger than the data
       }) {
    SCOPED_TRACE(Hex(c.plain));
    std::string out;
    auto st = p.Decrypt(raw(c.plain), out);
    EXPECT_EQ(st.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    }
  }
  std::string out;
  EXPECT_FALSE(p.Decrypt("", out).ok());
  EXPECT_FALSE(p.Decrypt(std::string(17, 'x'), out).ok());
}

TEST(PcryptoTest, CompressionFormAndDecompression) {
  pcrypto::Pcrypto p;
  ASSERT_TRUE(p.Init("t").ok());
  std::string out;
  ASSERT_TRUE(p.Compression("hello hello hello gzip", out).ok());
  // Header with OS byte 255, zlib's raw deflate at level 6 ended by a sync
  // flush (python: compressobj(6, DEFLATED, -15) + flush(Z_SYNC_FLUSH)).
  EXPECT_EQ(Hex(out), "1f8b08000000000000ff" "ca48cdc9c957c84022d3ab320b00000000ffff");
  std::string back;
  ASSERT_TRUE(p.Decompression(out, back).ok());
  EXPECT_EQ(back, "hello hello hello gzip");

  // A complete gzip stream with final block and trailer (python gzip.compress).
  back.clear();
  ASSERT_TRUE(p.Decompression(Unhex("1f8b0800000000000203cb48cdc9c957c84022d3ab320b00473a591c16000000"), back).ok());
  EXPECT_EQ(back, "hello hello hello gzip");

  // A stream cut short gives what it holds, without error.
  std::string big(20000, 'q');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  std::string z;
  ASSERT_TRUE(p.Compression(big, z).ok());
  back.clear();
  ASSERT_TRUE(p.Decompression(z.substr(0, z.size() / 2), back).ok());
  EXPECT_LT(back.size(), big.size());
  EXPECT_EQ(back, big.substr(0, back.size()));

  for (std::string bad : {std::string(), std::string("\x1f\x8b"), std::string("plain text, no gzip")}) {
    SCOPED_TRACE(Hex(bad));
    back.clear();
    EXPECT_FALSE(p.Decompression(bad, back).ok());
  }
}

TEST(PcryptoTest, DigestIsMd5OfNameTokenTime) {
  // md5sum of the same texts
  EXPECT_EQ(pcrypto::EncryptedToken(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(pcrypto::EncryptedToken("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// The frame layer of the pipe, without sockets.
class FrameCodecTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(FrameCodecTest, RoundTripAndFraming) {
  auto [enc, gz] = GetParam();
  msg::FrameCodec out, in;
  ASSERT_TRUE(out.Init("tok12345", enc, gz).ok());
  ASSERT_TRUE(in.Init("tok12345", enc, gz).ok());
  std::string data(3 * msg::kFrameData + 77, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 3));
  std::string frames;
  ASSERT_TRUE(out.Encode(data, frames).ok());
  // Cut into four frames of at most kFrameData plain bytes each.
  size_t pos = 0, count = 0;
  while (pos < frames.size()) {
    size_t len = (static_cast<unsigned char>(frames[pos]) << 24) | (static_cast<unsigned char>(frames[pos + 1]) << 16) |
                 (static_cast<unsigned char>(frames[pos + 2]) << 8) | static_cast<unsigned char>(frames[pos + 3]);
    if (enc) {
      EXPECT_EQ(len % 16, 0u);
    }
    if (!enc && !gz) {
      EXPECT_LE(len, msg::kFrameData);
    }
    pos += 4 + len;
    ++count;
  }
  EXPECT_EQ(pos, frames.size());
  EXPECT_EQ(count, 4u);

  // All at once.
  std::string plain;
  size_t used = 0;
  ASSERT_TRUE(in.Decode(frames, used, plain).ok());
  EXPECT_EQ(used, frames.size());
  EXPECT_EQ(plain, data);

  // One byte at a time: nothing until a frame is whole, then all of it.
  std::string acc, got;
  for (char c : frames) {
    acc.push_back(c);
    size_t p = 0;
    std::string part;
    ASSERT_TRUE(in.Decode(acc, p, part).ok());
    acc.erase(0, p);
    got += part;
  }
  EXPECT_TRUE(acc.empty());
  EXPECT_EQ(got, data);
}

INSTANTIATE_TEST_SUITE_P(Flags, FrameCodecTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// The encrypted stream of a large read is exactly the frames a peer expects:
// each frame a 4-byte length and the EVP encryption of its 5120 bytes (the
// last one of what is left), computed here without the codec.
TEST(FrameCodecEdgeTest, EncryptedStreamMatchesAnIndependentReference) {
  const std::string token = "tok12345";
  const std::string key = pcrypto::pKCS7Padding(token);
  for (size_t size : {size_t{1}, msg::kFrameData, 9 * msg::kFrameData + 77, 50 * msg::kFrameData + 5119}) {
    SCOPED_TRACE(size);
    std::string data = Pattern(size, static_cast<unsigned>(size));
    std::string want;
    for (size_t at = 0; at < data.size(); at += msg::kFrameData) {
      std::string sealed = EvpCbc(key, std::string_view(data).substr(at, msg::kFrameData));
      want += msg::pkgMsg(sealed);
    }
    msg::FrameCodec enc;
    ASSERT_TRUE(enc.Init(token, true, false).ok());
    std::string got = "head";  // appended behind what the block holds
    ASSERT_TRUE(enc.Encode(data, got).ok());
    ASSERT_EQ(got.size(), 4 + want.size());
    EXPECT_TRUE(got.substr(4) == want);
    // And back, straight into a block.
    msg::FrameCodec dec;
    ASSERT_TRUE(dec.Init(token, true, false).ok());
    msg::Bytes back;
    back.append("x");
    size_t pos = 0;
    ASSERT_TRUE(dec.Decode(want, pos, back).ok());
    EXPECT_EQ(pos, want.size());
    EXPECT_TRUE(back.view() == "x" + data);
  }
}

TEST(FrameCodecEdgeTest, PlainAndEncryptedSizes) {
  msg::FrameCodec plain, enc;
  ASSERT_TRUE(plain.Init("k", false, false).ok());
  ASSERT_TRUE(enc.Init("k", true, false).ok());
  std::string f;
  ASSERT_TRUE(plain.Encode("abc", f).ok());
  EXPECT_EQ(f, std::string("\0\0\0\x03" "abc", 7));
  EXPECT_EQ(msg::pkgMsg("abc"), f);
  f.clear();
  ASSERT_TRUE(enc.Encode(std::string(16, 'x'), f).ok());
  EXPECT_EQ(f.size(), 4u + 32u);  // a whole block of padding
  EXPECT_EQ(f.substr(0, 4), std::string("\0\0\0\x20", 4));

  // An empty frame without transforms writes nothing and goes on.
  std::string out;
  size_t pos = 0;
  ASSERT_TRUE(plain.Decode(std::string("\0\0\0\0\0\0\0\x01z", 9), pos, out).ok());
  EXPECT_EQ(out, "z");
  // With encryption an empty payload is an error.
  pos = 0;
  const char* which = "";
  EXPECT_FALSE(enc.Decode(std::string("\0\0\0\0", 4), pos, out, &which).ok());
  EXPECT_STREQ(which, "decrypt");
  // A length beyond the bound ends the pipe at once, before the payload arrives.
  pos = 0;
  EXPECT_FALSE(plain.Decode(std::string("\0\x01\0\x01", 4), pos, out, &which).ok());
  EXPECT_STREQ(which, "frame");
  pos = 0;
  EXPECT_TRUE(plain.Decode(std::string("\0\x01\0\0", 4), pos, out).ok());  // exactly 64 KiB: waits for it
  EXPECT_EQ(pos, 0u);
}

TEST(FrameCodecEdgeTest, MidLengthTokenFailsAtFirstEncryptedFrame) {
  msg::FrameCodec c;
  ASSERT_TRUE(c.Init(std::string(16, 't'), true, false).ok());
  std::string f;
  const char* which = "";
  EXPECT_FALSE(c.Encode("x", f, &which).ok());
  EXPECT_STREQ(which, "encrypt");
  msg::FrameCodec p;
  ASSERT_TRUE(p.Init(std::string(16, 't'), false, true).ok());  // without encryption the token does not matter
  EXPECT_TRUE(p.Encode("x", f).ok());
}

}  // namespace
