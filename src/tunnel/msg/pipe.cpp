#include "tunnel/msg/pipe.h"

#include <memory>

#include "base/async.h"
#include "base/runtime.h"
#include "core/nvlog/nvlog.h"

namespace msg {

using conn::ConnPtr;
using conn::error_code;
using nv::base::awaitable;
using nv::base::Status;

namespace {

void PutLength(std::string& out, size_t at, size_t len) {
  out[at] = static_cast<char>((len >> 24) & 0xff);
  out[at + 1] = static_cast<char>((len >> 16) & 0xff);
  out[at + 2] = static_cast<char>((len >> 8) & 0xff);
  out[at + 3] = static_cast<char>(len & 0xff);
}

size_t GetLength(std::string_view in, size_t at) {
  auto b = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(in[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Reads of a direction start small and grow while they come back full, so an
// idle pipe holds little and a busy one moves large blocks per system call.
class ReadBuffer {
 public:
  asio::mutable_buffer Space() {
    if (data_.size() < size_) data_.resize(size_);
    return asio::buffer(data_.data(), size_);
  }
  void Got(size_t n) {
    if (n == size_ && size_ < kPipeReadMax) size_ *= 2;
  }
  std::string_view View(size_t n) const { return {data_.data(), n}; }

 private:
  std::string data_;
  size_t size_ = kPipeReadMin;
};

}  // namespace

std::string pkgMsg(std::string_view payload) {
  std::string out(4, '\0');
  PutLength(out, 0, payload.size());
  out.append(payload);
  return out;
}

Status FrameCodec::Init(std::string_view token, bool encryption, bool gzip) {
  encryption_ = encryption;
  gzip_ = gzip;
  return crypto_.Init(token);
}

Status FrameCodec::Encode(std::string_view data, std::string& out, const char** which) {
  for (size_t at = 0; at < data.size(); at += kFrameData) {
    std::string_view chunk = data.substr(at, kFrameData);
    size_t head = out.size();
    out.append(4, '\0');
    std::string_view src = chunk;
    if (gzip_) {
      tmp_.clear();
      if (Status st = crypto_.Compression(chunk, tmp_); !st) {
        if (which) *which = "compression";
        out.resize(head);
        return st;
      }
      src = tmp_;
    }
    if (encryption_) {
      if (Status st = crypto_.Encrypt(src, out); !st) {
        if (which) *which = "encrypt";
        out.resize(head);
        return st;
      }
    } else {
      out.append(src);
    }
    PutLength(out, head, out.size() - head - 4);
  }
  return Status::Ok();
}

Status FrameCodec::Decode(std::string_view in, size_t& pos, std::string& out, const char** which) {
  while (in.size() - pos >= 4) {
    size_t len = GetLength(in, pos);
    if (len > kMaxFrame) {
      if (which) *which = "frame";
      return Status::Fail("frame length " + std::to_string(len) + " exceeds " + std::to_string(kMaxFrame));
    }
    if (in.size() - pos - 4 < len) break;
    std::string_view payload = in.substr(pos + 4, len);
    if (encryption_) {
      tmp_.clear();
      if (Status st = crypto_.Decrypt(payload, tmp_); !st) {
        if (which) *which = "decrypt";
        return st;
      }
      payload = tmp_;
    }
    if (gzip_) {
      if (Status st = crypto_.Decompression(payload, out); !st) {
        if (which) *which = "decompression";
        return st;
      }
    } else {
      out.append(payload);
    }
    pos += 4 + len;
  }
  return Status::Ok();
}

namespace {

void EndDirection(const ConnPtr& plain, const ConnPtr& work) {
  work->Close();
  plain->Close();
}

awaitable<void> pipeEncrypt(ConnPtr plain, ConnPtr work, utils::BaseConf conf, std::string token) {
  FrameCodec codec;
  if (Status st = codec.Init(token, conf.FlagEncryption, conf.FlagGzip); !st) {
    nvlog::Warn("Name[{}], Pcrypto Init error:{}", conf.Name, st.text);
    EndDirection(plain, work);
    co_return;
  }
  ReadBuffer in;
  std::string out;
  for (;;) {
    error_code ec;
    co_await plain->WaitReadable(ec);
    if (ec) break;
    size_t n = co_await plain->ReadSome(in.Space(), ec);
    if (ec) break;
    out.clear();
    const char* which = "";
    if (Status st = codec.Encode(in.View(n), out, &which); !st) {
      if (std::string_view(which) == "compression") {
        nvlog::Warn("Name [{}], compression error: {}", conf.Name, st.text);
      } else {
        nvlog::Warn("Name [{}], encrypt error: {}", conf.Name, st.text);
      }
      break;
    }
    in.Got(n);
    if (ec = co_await work->Write(out); ec) break;
  }
  EndDirection(plain, work);
}

awaitable<void> pipeDecrypt(ConnPtr plain, ConnPtr work, utils::BaseConf conf, std::string token) {
  FrameCodec codec;
  if (Status st = codec.Init(token, conf.FlagEncryption, conf.FlagGzip); !st) {
    nvlog::Warn("Name[{}], pcrypto init error:{}", conf.Name, st.text);
    EndDirection(plain, work);
    co_return;
  }
  std::string acc;  // frames read so far; whole ones are cut off the front
  std::string out;
  size_t grow = kPipeReadMin;
  for (;;) {
    size_t pos = 0;
    out.clear();
    const char* which = "";
    Status st = codec.Decode(acc, pos, out, &which);
    if (!st) {
      std::string_view w(which);
      if (w == "decrypt") {
        nvlog::Warn("Name[{}], decrypt error, {}", conf.Name, st.text);
      } else if (w == "decompression") {
        nvlog::Warn("Name[{}], decompression error: {}", conf.Name, st.text);
      } else {
        nvlog::Warn("Name[{}], frame error: {}", conf.Name, st.text);
      }
      break;
    }
    acc.erase(0, pos);
    if (!out.empty()) {
      if (error_code ec = co_await plain->Write(out); ec) break;
    }
    error_code ec;
    if (acc.empty()) {
      // Hold no buffer while the pipe idles.
      if (acc.capacity() > kPipeReadMax) acc.shrink_to_fit();
      co_await work->WaitReadable(ec);
      if (ec) break;
    }
    size_t have = acc.size();
    acc.resize(have + grow);
    size_t n = co_await work->ReadSome(asio::buffer(acc.data() + have, grow), ec);
    acc.resize(have + n);
    if (ec) break;
    if (n == grow && grow < kPipeReadMax) grow *= 2;
  }
  EndDirection(plain, work);
}

}  // namespace

awaitable<void> DataInteraction(ConnPtr plain, ConnPtr work, utils::BaseConf conf, std::string token) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<nv::base::AsyncQueue<int>>(1);
  asio::co_spawn(ex, pipeDecrypt(plain, work, conf, token), [done](std::exception_ptr ep) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (...) {
        nv::base::ReportUnexpected(nv::base::CurrentExceptionText());
      }
    }
    done->TryPush(1);
  });
  co_await pipeEncrypt(plain, work, conf, token);
  co_await done->Pop();
  nvlog::Debug("Name[{}] tunnel stop", conf.Name);
}

}  // namespace msg
