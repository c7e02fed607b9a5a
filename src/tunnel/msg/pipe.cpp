#include "tunnel/msg/pipe.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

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

// A read buffer that is never zero-filled; it is given back whenever its
// direction idles, so an idle pipe holds nothing.
class RawBuffer {
 public:
  std::string_view View() const { return {p_.get(), len_}; }
  // Room for `want` more bytes behind the data.
  asio::mutable_buffer Tail(size_t want) {
    if (cap_ - len_ < want) {
      // Slack for the partial frame that a read leaves behind, so that the
      // next read of the same size fits without moving the data again.
      size_t cap = len_ + want + want / 2;
      auto q = std::make_unique_for_overwrite<char[]>(cap);
      if (len_ > 0) std::memcpy(q.get(), p_.get(), len_);
      p_ = std::move(q);
      cap_ = cap;
    }
    return asio::buffer(p_.get() + len_, want);
  }
  void Commit(size_t n) { len_ += n; }
  void Consume(size_t n) {
    if (n < len_) std::memmove(p_.get(), p_.get() + n, len_ - n);
    len_ -= n;
  }
  void Release() {
    if (len_ > 0) return;
    p_.reset();
    cap_ = 0;
  }

 private:
  std::unique_ptr<char[]> p_;
  size_t cap_ = 0;
  size_t len_ = 0;
};

using BlockQueue = nv::base::AsyncQueue<std::string>;

// One direction of a pipe between its reading side (on the source's strand)
// and its writing side (on the destination's strand). Blocks go forward
// through `full` and come back through `spent` for reuse; at most
// kBlocksInFlight exist, which is the direction's back-pressure.
struct Direction {
  BlockQueue full{kBlocksInFlight};
  BlockQueue spent{kBlocksInFlight};
  std::atomic<bool> idle{false};  // the reading side waits for its source: written blocks are freed, not kept
};

// The reading side's count of the blocks of its direction.
class Blocks {
 public:
  explicit Blocks(Direction& d) : d_(d) {}
  // A block to fill: one kept or returned, a new one while fewer than
  // kBlocksInFlight exist, else the next one the writing side returns.
  // False when the writing side has ended.
  awaitable<bool> Take(std::string& b) {
    if (spare_) {
      b = std::move(*spare_);
      spare_.reset();
    } else if (auto r = d_.spent.TryPop()) {
      b = std::move(*r);
    } else if (count_ < kBlocksInFlight) {
      ++count_;
    } else {
      auto w = co_await d_.spent.Pop();
      if (w.status != nv::base::PopStatus::kValue) co_return false;
      b = std::move(*w.value);
    }
    b.clear();
    co_return true;
  }
  // A taken block that carried nothing.
  void Keep(std::string b) { spare_ = std::move(b); }
  // The source has nothing to read: the blocks that came back are dropped.
  void Idle() {
    d_.idle = true;
    if (spare_) {
      spare_.reset();
      --count_;
    }
    while (d_.spent.TryPop()) --count_;
  }
  void Busy() { d_.idle = false; }

 private:
  Direction& d_;
  size_t count_ = 0;  // blocks of the direction that exist
  std::optional<std::string> spare_;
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

bool FrameCodec::FrameReady(std::string_view in, size_t pos) {
  if (in.size() - pos < 4) return false;
  size_t len = GetLength(in, pos);
  return len > kMaxFrame || in.size() - pos - 4 >= len;
}

Status FrameCodec::Decode(std::string_view in, size_t& pos, std::string& out, const char** which, size_t limit) {
  while (in.size() - pos >= 4 && out.size() < limit) {
    size_t len = GetLength(in, pos);
    if (len > kMaxFrame) {
      if (which) *which = "frame";
      return Status::Fail("frame length " + std::to_string(len) + " exceeds " + std::to_string(kMaxFrame));
    }
    if (in.size() - pos - 4 < len) break;
    std::string_view payload = in.substr(pos + 4, len);
    if (encryption_ && !gzip_) {
      if (Status st = crypto_.Decrypt(payload, out); !st) {
        if (which) *which = "decrypt";
        return st;
      }
      pos += 4 + len;
      continue;
    }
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

// The reading side of the outward direction: plain bytes in, frames out.
awaitable<void> pipeEncrypt(ConnPtr plain, ConnPtr work, utils::BaseConf conf, std::string token,
                            std::shared_ptr<Direction> d) {
  FrameCodec codec;
  if (Status st = codec.Init(token, conf.FlagEncryption, conf.FlagGzip); !st) {
    nvlog::Warn("Name[{}], Pcrypto Init error:{}", conf.Name, st.text);
    EndDirection(plain, work);
    d->full.Close();
    co_return;
  }
  Blocks blocks(*d);
  RawBuffer in;
  size_t grow = kPipeReadMin;
  for (;;) {
    error_code ec;
    size_t n = plain->TryReadSome(in.Tail(grow), ec);
    if (ec == asio::error::would_block) {
      in.Release();
      blocks.Idle();
      co_await plain->WaitReadable(ec);
      blocks.Busy();
      if (ec) break;
      continue;
    }
    if (ec) break;
    std::string out;
    if (!co_await blocks.Take(out)) break;
    const char* which = "";
    if (Status st = codec.Encode(std::string_view(in.View().data(), n), out, &which); !st) {
      if (std::string_view(which) == "compression") {
        nvlog::Warn("Name [{}], compression error: {}", conf.Name, st.text);
      } else {
        nvlog::Warn("Name [{}], encrypt error: {}", conf.Name, st.text);
      }
      break;
    }
    if (n == grow && grow < kPipeReadMax) grow *= 2;
    if (d->full.TryPush(std::move(out)) != nv::base::PushResult::kOk) break;
  }
  // The writing side writes what is queued, then ends the direction.
  d->full.Close();
}

// The reading side of the inward direction: frames in, plain bytes out.
awaitable<void> pipeDecrypt(ConnPtr plain, ConnPtr work, utils::BaseConf conf, std::string token,
                            std::shared_ptr<Direction> d) {
  FrameCodec codec;
  if (Status st = codec.Init(token, conf.FlagEncryption, conf.FlagGzip); !st) {
    nvlog::Warn("Name[{}], pcrypto init error:{}", conf.Name, st.text);
    EndDirection(plain, work);
    d->full.Close();
    co_return;
  }
  Blocks blocks(*d);
  RawBuffer acc;  // frames read so far; whole ones are cut off the front
  size_t grow = kPipeReadMin;
  for (bool ended = false; !ended;) {
    size_t pos = 0;
    while (FrameCodec::FrameReady(acc.View(), pos)) {
      std::string out;
      if (!co_await blocks.Take(out)) {
        ended = true;
        break;
      }
      const char* which = "";
      // A block holds about one large read of plain data, however well the frames inflate.
      if (Status st = codec.Decode(acc.View(), pos, out, &which, kPipeReadMax); !st) {
        std::string_view w(which);
        if (w == "decrypt") {
          nvlog::Warn("Name[{}], decrypt error, {}", conf.Name, st.text);
        } else if (w == "decompression") {
          nvlog::Warn("Name[{}], decompression error: {}", conf.Name, st.text);
        } else {
          nvlog::Warn("Name[{}], frame error: {}", conf.Name, st.text);
        }
        ended = true;
        break;
      }
      if (out.empty()) {
        blocks.Keep(std::move(out));
      } else if (d->full.TryPush(std::move(out)) != nv::base::PushResult::kOk) {
        ended = true;
        break;
      }
    }
    if (ended) break;
    acc.Consume(pos);
    error_code ec;
    size_t n = work->TryReadSome(acc.Tail(grow), ec);
    if (ec == asio::error::would_block) {
      acc.Release();
      blocks.Idle();
      co_await work->WaitReadable(ec);
      blocks.Busy();
      if (ec) break;
      continue;
    }
    if (ec) break;
    acc.Commit(n);
    if (n == grow && grow < kPipeReadMax) grow *= 2;
  }
  d->full.Close();
}

// The writing side of a direction, on the destination's strand.
awaitable<void> WriteSide(ConnPtr to, ConnPtr plain, ConnPtr work, std::shared_ptr<Direction> d) {
  for (;;) {
    auto r = co_await d->full.Pop();
    if (r.status != nv::base::PopStatus::kValue) break;  // the reading side ended and all it read is written
    std::string b = std::move(*r.value);
    if (error_code ec = co_await to->Write(b); ec) break;
    if (d->idle) {
      std::string().swap(b);
    } else {
      b.clear();
    }
    d->spent.TryPush(std::move(b));
  }
  EndDirection(plain, work);
  d->spent.Close();
  d->full.Close();
}

void ReportEnd(std::exception_ptr ep) {
  if (!ep) return;
  try {
    std::rethrow_exception(ep);
  } catch (...) {
    nv::base::ReportUnexpected(nv::base::CurrentExceptionText());
  }
}

}  // namespace

awaitable<void> DataInteraction(ConnPtr plain, ConnPtr work, utils::BaseConf conf, std::string token) {
  auto plain_ex = co_await asio::this_coro::executor;
  auto work_ex = asio::make_strand(nv::base::IoContext());
  auto outward = std::make_shared<Direction>();
  auto inward = std::make_shared<Direction>();
  auto done = std::make_shared<nv::base::AsyncQueue<int>>(3);
  auto finish = [done](std::exception_ptr ep) {
    ReportEnd(ep);
    done->TryPush(1);
  };
  asio::co_spawn(work_ex, WriteSide(work, plain, work, outward), finish);
  asio::co_spawn(work_ex, pipeDecrypt(plain, work, conf, token, inward), finish);
  asio::co_spawn(plain_ex, WriteSide(plain, plain, work, inward), finish);
  co_await pipeEncrypt(plain, work, conf, token, outward);
  for (int i = 0; i < 3; ++i) co_await done->Pop();
  nvlog::Debug("Name[{}] tunnel stop", conf.Name);
}

}  // namespace msg
