#include "tunnel/pcrypto/pcrypto.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/core/text.h"
#include "core/utils/utils.h"
#include "tunnel/pcrypto/lanes.h"

namespace pcrypto {

using nv::base::Status;

namespace {

constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};

}  // namespace

// Twice per work connection (the client's login, the server's check): the
// library's own MD5 routines, without the digest fetch EVP_Digest makes at
// every call.
std::string EncryptedToken(std::string_view text) { return utils::Md5Hex(text); }

std::string pKCS7Padding(std::string_view data, size_t block) {
  size_t n = block - data.size() % block;
  std::string out(data);
  out.append(n, static_cast<char>(n));
  return out;
}

struct Pcrypto::Impl {
  std::string pkey;
  const EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  z_stream def{};
  z_stream inf{};
  bool def_ready = false;
  bool inf_ready = false;
  gz_header head{};
  lanes::Key lanes_key{};  // the key schedules of the AES instructions, made at first use
  lanes::Key lanes_dec{};
  bool lanes_ready = false;
  bool lanes_dec_ready = false;

  ~Impl() {
    if (enc) EVP_CIPHER_CTX_free(enc);
    if (dec) EVP_CIPHER_CTX_free(dec);
    if (def_ready) deflateEnd(&def);
    if (inf_ready) inflateEnd(&inf);
  }
  Status CheckIv() const {
    if (pkey.size() != 16) return Status::Fail("cipher.NewCBCEncrypter: IV length must equal block size");
    return Status::Ok();
  }
  // The context of one way, made on first use with the key as key and vector.
  Status Context(bool encrypt, EVP_CIPHER_CTX*& ctx) {
    if (ctx) return Status::Ok();
    auto key = reinterpret_cast<const unsigned char*>(pkey.data());
    ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_CipherInit_ex(ctx, cipher, nullptr, key, key, encrypt ? 1 : 0) != 1) {
      return Status::Fail("cipher set-up failed");
    }
    if (!encrypt) EVP_CIPHER_CTX_set_padding(ctx, 0);  // the padding is removed by hand, as the peer does
    return Status::Ok();
  }
  // The key schedules for the AES instructions (CheckIv has passed: AES-128).
  const lanes::Key& LanesKey() {
    if (!lanes_ready) {
      lanes::Expand(reinterpret_cast<const unsigned char*>(pkey.data()), lanes_key);
      lanes_ready = true;
    }
    return lanes_key;
  }
  const lanes::Key& LanesDecryptKey() {
    if (!lanes_dec_ready) {
      lanes::InvertForDecrypt(LanesKey(), lanes_dec);
      lanes_dec_ready = true;
    }
    return lanes_dec;
  }
};

Pcrypto::Pcrypto() : impl_(std::make_unique<Impl>()) {}
Pcrypto::~Pcrypto() = default;

Status Pcrypto::Init(std::string_view token) {
  impl_->pkey = pKCS7Padding(token);
  switch (impl_->pkey.size()) {
    case 16: impl_->cipher = EVP_aes_128_cbc(); break;
    case 32: impl_->cipher = EVP_aes_256_cbc(); break;
    default: return Status::Fail("crypto/aes: invalid key size " + std::to_string(impl_->pkey.size()));
  }
  // The cipher contexts are made at the first frame: a direction uses only
  // one of them, and an idle pipe then holds none.
  return Status::Ok();
}

namespace {

// Appends to `out` what `to(dst, n)` writes into `room` bytes at its end.
template <class To>
Status AppendTo(std::string& out, size_t room, To to) {
  size_t at = out.size();
  out.resize(at + room);
  size_t n = 0;
  Status st = to(out.data() + at, n);
  out.resize(st ? at + n : at);
  return st;
}

// One whole message through `ctx` in the way it was made for, its vector set
// anew: the vector is the key again for every frame, no chaining across
// frames, and the key schedule stays. `what` names the way in the errors.
Status EvpWhole(EVP_CIPHER_CTX* ctx, const unsigned char* iv, std::string_view in, unsigned char* out, size_t& n,
                const char* what) {
  n = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1) return Status::Fail(std::string(what) + " init failed");
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx, out, &n1, reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) !=
          1 ||
      EVP_CipherFinal_ex(ctx, out + n1, &n2) != 1) {
    return Status::Fail(std::string(what) + " failed");
  }
  n = static_cast<size_t>(n1 + n2);
  return Status::Ok();
}

}  // namespace

Status Pcrypto::Encrypt(std::string_view in, std::string& out) {
  return AppendTo(out, in.size() / 16 * 16 + 16, [&](char* dst, size_t& n) { return EncryptTo(in, dst, n); });
}

Status Pcrypto::EncryptTo(std::string_view in, char* dst, size_t& n) {
  n = 0;
  if (Status st = impl_->CheckIv(); !st) return st;
  auto iv = reinterpret_cast<const unsigned char*>(impl_->pkey.data());
  if (lanes::Available()) {
    // The instructions straight: no EVP set-up for every frame.
    lanes::EncryptCbc(impl_->LanesKey(), iv, in.data(), 0, dst, 0, in.size(), 1);
    n = in.size() / 16 * 16 + 16;
    return Status::Ok();
  }
  if (Status st = impl_->Context(true, impl_->enc); !st) return st;
  return EvpWhole(impl_->enc, iv, in, reinterpret_cast<unsigned char*>(dst), n, "encrypt");
}

Status Pcrypto::EncryptMany(const char* in, size_t inStride, char* out, size_t outStride, size_t len, size_t count) {
  if (Status st = impl_->CheckIv(); !st) return st;
  auto iv = reinterpret_cast<const unsigned char*>(impl_->pkey.data());
  if (count > 1 && lanes::Available()) {
    const lanes::Key& key = impl_->LanesKey();
    for (size_t done = 0; done < count;) {
      size_t k = std::min(count - done, lanes::kLanes);
      lanes::EncryptCbc(key, iv, in + done * inStride, inStride, out + done * outStride, outStride, len, k);
      done += k;
    }
    return Status::Ok();
  }
  for (size_t i = 0; i < count; ++i) {
    size_t n = 0;
    if (Status st = EncryptTo(std::string_view(in + i * inStride, len), out + i * outStride, n); !st) return st;
  }
  return Status::Ok();
}

Status Pcrypto::Decrypt(std::string_view in, std::string& out) {
  return AppendTo(out, in.size() + 16, [&](char* dst, size_t& n) { return DecryptTo(in, dst, n); });
}

Status Pcrypto::DecryptTo(std::string_view in, char* dst, size_t& n) {
  n = 0;
  if (in.size() % 16 != 0) return Status::Fail("crypto/cipher: input not full blocks");
  if (Status st = impl_->CheckIv(); !st) return st;
  if (in.empty()) return Status::Fail("decrypt: empty input");
  auto iv = reinterpret_cast<const unsigned char*>(impl_->pkey.data());
  auto out = reinterpret_cast<unsigned char*>(dst);
  size_t len = in.size();
  if (lanes::Available()) {
    lanes::DecryptCbc(impl_->LanesDecryptKey(), iv, in.data(), in.size() / 16, dst);
  } else {
    // Without padding the final call writes nothing: whole blocks in, whole blocks out.
    if (Status st = impl_->Context(false, impl_->dec); !st) return st;
    if (Status st = EvpWhole(impl_->dec, iv, in, out, len, "decrypt"); !st) return st;
  }
  // The peer's unpadding: the last byte counts the bytes to drop (0 drops
  // nothing); the other padding bytes are not examined.
  size_t pad = static_cast<unsigned char>(out[len - 1]);
  if (pad > len) return Status::Fail("decrypt: padding larger than the data");
  n = len - pad;
  return Status::Ok();
}

Status Pcrypto::Compression(std::string_view in, std::string& out) {
  z_stream& z = impl_->def;
  if (!impl_->def_ready) {
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Status::Fail("deflate set-up failed");
    }
    impl_->def_ready = true;
  } else {
    deflateReset(&z);  // each frame is a stream of its own
  }
  size_t at = out.size();
  uLong bound = deflateBound(&z, static_cast<uLong>(in.size())) + 16;
  out.resize(at + sizeof(kGzipHeader) + bound);
  std::memcpy(out.data() + at, kGzipHeader, sizeof(kGzipHeader));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + at + sizeof(kGzipHeader));
  z.avail_out = static_cast<uInt>(bound);
  int rc = deflate(&z, Z_SYNC_FLUSH);
  if (rc != Z_OK || z.avail_in != 0) {
    out.resize(at);
    return Status::Fail("compression failed");
  }
  out.resize(at + sizeof(kGzipHeader) + (bound - z.avail_out));
  return Status::Ok();
}

Status Pcrypto::Decompression(std::string_view in, std::string& out) {
  z_stream& z = impl_->inf;
  if (!impl_->inf_ready) {
    if (inflateInit2(&z, 16 + 15) != Z_OK) return Status::Fail("inflate set-up failed");
    impl_->inf_ready = true;
  } else {
    inflateReset(&z);
  }
  impl_->head = gz_header{};
  inflateGetHeader(&z, &impl_->head);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  size_t at = out.size();
  size_t produced = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (produced >= kMaxDecompressed) {
      out.resize(at);
      return Status::Fail("decompressed frame too large");
    }
    size_t chunk = std::max<size_t>(4 * in.size() + 1024, 16 * 1024);
    out.resize(at + produced + chunk);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + at + produced);
    z.avail_out = static_cast<uInt>(chunk);
    rc = inflate(&z, Z_SYNC_FLUSH);
    produced += chunk - z.avail_out;
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // all input used: a cut-short stream is fine
  }
  out.resize(at + produced);
  if (impl_->head.done != 1) {
    out.resize(at);
    return Status::Fail("gzip: invalid header");
  }
  // Data that goes wrong after a readable header ends what we give back,
  // without error: the peer inflates "as far as the data goes" too.
  return Status::Ok();
}

}  // namespace pcrypto
