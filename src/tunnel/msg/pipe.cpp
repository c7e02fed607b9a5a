#include "tunnel/msg/pipe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "base/io/async.h"
#include "base/io/runtime.h"
#include "core/nvlog/nvlog.h"
#include "tunnel/msg/timing.h"

namespace msg {

using conn::ConnPtr;
using conn::error_code;
using nv::base::awaitable;
using nv::base::Status;

namespace {

void PutLength(char* at, size_t len) {
  at[0] = static_cast<char>((len >> 24) & 0xff);
  at[1] = static_cast<char>((len >> 16) & 0xff);
  at[2] = static_cast<char>((len >> 8) & 0xff);
  at[3] = static_cast<char>(len & 0xff);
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

using BlockQueue = nv::base::AsyncQueue<Bytes>;

// One direction of a pipe between its reading side (on the source's strand)
// and its writing side (on another thread: the destination's strand, or
// one of its own when both sockets live on one thread). Blocks go forward
// through `full` and come back through `spent` for reuse; at most
// kBlocksInFlight exist, which is the direction's back-pressure.
struct Direction {
  BlockQueue full{kBlocksInFlight};
  BlockQueue spent{kBlocksInFlight};
  std::atomic<bool> idle{false};  // the reading side waits for its source: written blocks are freed, not kept
  // Blocks put into `full` and not yet written whole. Only the reading side
  // adds to it, so when it reads 0 there the writing side has nothing to
  // write and the reading side may send itself.
  std::atomic<size_t> pending{0};
  // The writing side is started with the first block handed over (the
  // reading side's own flag): a pipe whose blocks all went out from the
  // reading side never has one to start, wake and end.
  bool writer_started = false;
};

// The reading side's count of the blocks of its direction.
class Blocks {
 public:
  explicit Blocks(Direction& d) : d_(d) {}
  // A block to fill: one kept or returned, a new one while fewer than
  // kBlocksInFlight exist, else the next one the writing side returns.
  // False when the writing side has ended.
  awaitable<bool> Take(Bytes& b) {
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
  void Keep(Bytes b) { spare_ = std::move(b); }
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
  std::optional<Bytes> spare_;
};

// Gives a waiting direction's buffers back once it has waited kIdleRelease:
// a busy pipe whose source is only drained for a moment keeps them, so its
// blocks are not fresh pages (which the kernel zero-fills) after every wait.
// The release runs on the direction's strand and only while the direction
// still waits, so it never meets a buffer in use.
class IdleRelease {
 public:
  static constexpr auto kIdleRelease = std::chrono::milliseconds(200);
  explicit IdleRelease(const asio::any_io_executor& ex) : timer_(ex), waiting_(std::make_shared<bool>(false)) {}
  ~IdleRelease() { *waiting_ = false; }
  template <class F>
  void Arm(F release) {
    *waiting_ = true;
    timer_.expires_after(kIdleRelease);
    timer_.async_wait([waiting = waiting_, release](const error_code& ec) {
      if (!ec && *waiting) {
        *waiting = false;
        release();
      }
    });
  }
  void Disarm() {
    *waiting_ = false;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> waiting_;  // shared with a handler that may run after a cancel
};

}  // namespace

std::string pkgMsg(std::string_view payload) {
  std::string out(4, '\0');
  PutLength(out.data(), payload.size());
  out.append(payload);
  return out;
}

Bytes::Bytes(Bytes&& o) noexcept
    : p_(std::move(o.p_)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}

Bytes& Bytes::operator=(Bytes&& o) noexcept {
  if (this != &o) {
    p_ = std::move(o.p_);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

char* Bytes::Extend(size_t n) {
  if (cap_ - size_ < n) {
    size_t cap = std::max(size_ + n, cap_ * 2);
    auto q = std::make_unique_for_overwrite<char[]>(cap);
    if (size_ > 0) std::memcpy(q.get(), p_.get(), size_);
    p_ = std::move(q);
    cap_ = cap;
  }
  char* at = p_.get() + size_;
  size_ += n;
  return at;
}

void Bytes::append(std::string_view s) {
  if (!s.empty()) std::memcpy(Extend(s.size()), s.data(), s.size());
}

void Bytes::DropFront(size_t n) {
  if (n < size_) std::memmove(p_.get(), p_.get() + n, size_ - n);
  size_ -= n;
}

void Bytes::Release() {
  p_.reset();
  size_ = cap_ = 0;
}

Status FrameCodec::Init(std::string_view token, bool encryption, bool gzip) {
  encryption_ = encryption;
  gzip_ = gzip;
  return crypto_.Init(token);
}

namespace {
// An encrypted frame of n plain bytes: the padding takes it to the next whole block.
constexpr size_t Sealed(size_t n) { return n / 16 * 16 + 16; }
}  // namespace

Status FrameCodec::Encode(std::string_view data, Bytes& out, const char** which) {
  if (encryption_ && !gzip_) {
    // The whole frames side by side, then the rest; all straight into `out`.
    const size_t full = data.size() / kFrameData, rest = data.size() % kFrameData;
    const size_t stride = 4 + Sealed(kFrameData);
    const size_t head = out.size();
    char* base = out.Extend(full * stride + (rest > 0 ? 4 + Sealed(rest) : 0));
    Status st = full > 0 ? crypto_.EncryptMany(data.data(), kFrameData, base + 4, stride, kFrameData, full)
                         : Status::Ok();
    for (size_t i = 0; st && i < full; ++i) PutLength(base + i * stride, Sealed(kFrameData));
    if (st && rest > 0) {
      char* at = base + full * stride;
      size_t n = 0;
      st = crypto_.EncryptTo(data.substr(full * kFrameData), at + 4, n);
      PutLength(at, n);
    }
    if (!st) {
      if (which) *which = "encrypt";
      out.Truncate(head);
    }
    return st;
  }
  for (size_t at = 0; at < data.size(); at += kFrameData) {
    std::string_view chunk = data.substr(at, kFrameData);
    const size_t head = out.size();
    std::string_view src = chunk;
    if (gzip_) {
      tmp_.clear();
      if (Status st = crypto_.Compression(chunk, tmp_); !st) {
        if (which) *which = "compression";
        return st;
      }
      src = tmp_;
    }
    if (encryption_) {
      char* p = out.Extend(4 + Sealed(src.size()));
      size_t n = 0;
      if (Status st = crypto_.EncryptTo(src, p + 4, n); !st) {
        if (which) *which = "encrypt";
        out.Truncate(head);
        return st;
      }
      PutLength(p, n);
      out.Truncate(head + 4 + n);
    } else {
      PutLength(out.Extend(4), src.size());
      out.append(src);
    }
  }
  return Status::Ok();
}

Status FrameCodec::Encode(std::string_view data, std::string& out, const char** which) {
  Bytes b;
  Status st = Encode(data, b, which);
  out.append(b.view());
  return st;
}

bool FrameCodec::FrameReady(std::string_view in, size_t pos) {
  if (in.size() - pos < 4) return false;
  size_t len = GetLength(in, pos);
  return len > kMaxFrame || in.size() - pos - 4 >= len;
}

Status FrameCodec::Decode(std::string_view in, size_t& pos, Bytes& out, const char** which, size_t limit) {
  while (in.size() - pos >= 4 && out.size() < limit) {
    size_t len = GetLength(in, pos);
    if (len > kMaxFrame) {
      if (which) *which = "frame";
      return Status::Fail("frame length " + std::to_string(len) + " exceeds " + std::to_string(kMaxFrame));
    }
    if (in.size() - pos - 4 < len) break;
    std::string_view payload = in.substr(pos + 4, len);
    if (encryption_ && !gzip_) {
      // Straight into the output block.
      const size_t head = out.size();
      char* p = out.Extend(len + 16);
      size_t n = 0;
      Status st = crypto_.DecryptTo(payload, p, n);
      out.Truncate(st ? head + n : head);
      if (!st) {
        if (which) *which = "decrypt";
        return st;
      }
      pos += 4 + len;
      continue;
    }
    if (encryption_) {
      dtmp_.clear();
      if (Status st = crypto_.Decrypt(payload, dtmp_); !st) {
        if (which) *which = "decrypt";
        return st;
      }
      payload = dtmp_;
    }
    if (gzip_) {
      tmp_.clear();
      if (Status st = crypto_.Decompression(payload, tmp_); !st) {
        if (which) *which = "decompression";
        return st;
      }
      out.append(tmp_);
    } else {
      out.append(payload);
    }
    pos += 4 + len;
  }
  return Status::Ok();
}

Status FrameCodec::Decode(std::string_view in, size_t& pos, std::string& out, const char** which, size_t limit) {
  Bytes b;
  size_t room = limit == SIZE_MAX ? SIZE_MAX : (limit > out.size() ? limit - out.size() : 0);
  Status st = Decode(in, pos, b, which, room);
  out.append(b.view());
  return st;
}

namespace {

void EndDirection(const ConnPtr& plain, const ConnPtr& work) {
  work->Close();
  plain->Close();
}

void ReportEnd(std::exception_ptr ep) {
  if (!ep) return;
  try {
    std::rethrow_exception(ep);
  } catch (...) {
    nv::base::ReportUnexpected(nv::base::CurrentExceptionText());
  }
}

// What the tasks of one pipe share: its connections, where each side runs,
// and the count of its running tasks; the last one to end wakes
// DataInteraction, once.
struct Pipe {
  Pipe(ConnPtr p, ConnPtr w, asio::any_io_executor pe, asio::any_io_executor we)
      : plain(std::move(p)), work(std::move(w)), plain_ex(std::move(pe)), work_ex(std::move(we)) {}
  const ConnPtr plain, work;
  const asio::any_io_executor plain_ex, work_ex;
  std::atomic<int> running{1};  // DataInteraction's own reading side
  nv::base::AsyncQueue<int> ended{1};
  void Finish(std::exception_ptr ep) {
    ReportEnd(ep);
    if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) ended.TryPush(1);
  }
};
using PipePtr = std::shared_ptr<Pipe>;

// Starts a task of the pipe on `ex`; called by a running task of it, so the
// count never reaches zero before.
void SpawnTask(const PipePtr& p, const asio::any_io_executor& ex, awaitable<void> task) {
  p->running.fetch_add(1, std::memory_order_relaxed);
  asio::co_spawn(ex, std::move(task), [p](std::exception_ptr ep) { p->Finish(ep); });
}

awaitable<void> WriteSide(ConnPtr to, bool beside, ConnPtr plain, ConnPtr work, std::shared_ptr<Direction> d);

bool SameThread(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

enum class Sent { kWhole, kHandedOver, kFailed };

// A read block on its way to `to`: sent here at once when it is small and
// nothing of the direction waits to be written, otherwise (and whatever the
// socket does not take at once) handed to the writing side. A block sent
// whole is kept for the next read.
Sent Forward(const PipePtr& p, const std::shared_ptr<Direction>& dp, bool outward, Blocks& blocks, Bytes out) {
  Direction& d = *dp;
  const ConnPtr& to = outward ? p->work : p->plain;
  if (out.size() <= kDirectSend && d.pending.load(std::memory_order_acquire) == 0) {
    error_code ec;
    size_t n = to->TrySend(out.view(), ec);
    if (ec && ec != asio::error::would_block) return Sent::kFailed;
    if (n == out.size()) {
      blocks.Keep(std::move(out));
      return Sent::kWhole;
    }
    out.DropFront(n);
  }
  if (!d.writer_started) {
    d.writer_started = true;
    // The writes go to another thread than the reads and transforms, so a
    // busy direction keeps two cores going. Where the destination's strand
    // runs on the reading side's thread, the writing side gets a strand of
    // its own elsewhere. With one network thread there is no elsewhere: the
    // socket is in that thread's reactor already, and a wait beside it
    // could not join it there.
    const asio::any_io_executor& dest = outward ? p->work_ex : p->plain_ex;
    const asio::any_io_executor& src = outward ? p->plain_ex : p->work_ex;
    asio::io_context* other = SameThread(dest, src) ? &nv::base::NextIoContextBesides(src) : nullptr;
    if (other && other != &asio::query(src, asio::execution::context)) {
      SpawnTask(p, asio::make_strand(*other), WriteSide(to, true, p->plain, p->work, dp));
    } else {
      SpawnTask(p, dest, WriteSide(to, false, p->plain, p->work, dp));
    }
  }
  d.pending.fetch_add(1, std::memory_order_relaxed);
  if (d.full.TryPush(std::move(out)) != nv::base::PushResult::kOk) return Sent::kFailed;
  return Sent::kHandedOver;
}

// The reading side's end: when all it read is written, the direction ends
// here rather than after a hand-off to the writing side.
void EndWhenWritten(Direction& d, const ConnPtr& plain, const ConnPtr& work) {
  if (d.pending.load(std::memory_order_acquire) == 0) EndDirection(plain, work);
}

// Waits for the source's next bytes with the buffers of a direction: one
// that still reads in its first size gives them back at once (they are
// small and come from the allocator's caches), one that has grown keeps
// them for kIdleRelease.
template <class Release>
awaitable<void> WaitForSource(conn::Conn& from, IdleRelease& idle, Blocks& blocks, size_t grow, Release release,
                              error_code& ec) {
  const bool armed = grow != kPipeReadMin;
  if (armed) {
    idle.Arm(release);
  } else {
    release();
  }
  co_await from.WaitReadable(ec);
  if (armed) idle.Disarm();
  blocks.Busy();
}

// What the idle deadline watches: the reads of both directions.
struct Activity {
  std::atomic<uint64_t> reads{0};
  void Bump() { reads.fetch_add(1, std::memory_order_relaxed); }
};

// Ends the pipe once neither direction has read anything for `limit`
// (checked every quarter of it, so the end comes between limit and 5/4 of
// it); Stop (at the pipe's end) cancels it. A connection of the pipe that
// has no keep-alive yet (one this side dialled; accepted ones have it from
// their listener) gets it after a sixth of `keep_alive`: most pipes are
// over by then, and the five system calls per connection are spared them.
// Its first probe then comes that much later. A timer with a handler of its
// own rather than a task: a pipe costs no coroutine for it. Start, Stop and
// the handler run on the plain side's strand.
class IdleWatch : public std::enable_shared_from_this<IdleWatch> {
 public:
  IdleWatch(const asio::any_io_executor& ex, ConnPtr plain, ConnPtr work, std::shared_ptr<Activity> act,
            msg::Duration limit, msg::Duration keep_alive, std::string name)
      : timer_(ex), plain_(std::move(plain)), work_(std::move(work)), act_(std::move(act)), limit_(limit),
        keep_alive_(keep_alive), name_(std::move(name)) {
    seen_ = act_->reads.load(std::memory_order_relaxed);
    later_ = keep_alive_ > keep_alive_.zero() &&
             !(plain_->HasKeepAlive(keep_alive_) && work_->HasKeepAlive(keep_alive_));
  }
  void Start() { Arm(); }
  // A handler already queued when the timer is cancelled still runs, with
  // no error: the flag keeps it from arming the timer again.
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  void Arm() {
    const msg::Duration quarter = limit_ / 4;
    const msg::Duration wait = later_ ? std::min(quarter, keep_alive_ / 6) : quarter;
    timer_.expires_after(wait);
    timer_.async_wait([self = shared_from_this(), short_wait = wait < quarter](const error_code& ec) {
      if (!ec && !self->stopped_) self->Check(short_wait);
    });
  }
  void Check(bool short_wait) {
    if (later_) {
      later_ = false;
      plain_->KeepAlive(keep_alive_);
      work_->KeepAlive(keep_alive_);
      if (short_wait) return Arm();  // not a quarter of the idle limit: the count starts now
    }
    uint64_t now = act_->reads.load(std::memory_order_relaxed);
    if (now != seen_) {
      seen_ = now;
      quiet_ = 0;
      return Arm();
    }
    if (++quiet_ < 4) return Arm();
    nvlog::Debug("Name[{}] tunnel idle, closed", name_);
    EndDirection(plain_, work_);
  }

  asio::steady_timer timer_;
  const ConnPtr plain_, work_;
  const std::shared_ptr<Activity> act_;
  const msg::Duration limit_, keep_alive_;
  const std::string name_;
  uint64_t seen_ = 0;
  int quiet_ = 0;
  bool later_ = false;
  bool stopped_ = false;
};

// The reading side of the outward direction: plain bytes in, frames out.
awaitable<void> pipeEncrypt(PipePtr pipe, utils::BaseConf conf, std::string token, std::shared_ptr<Direction> d,
                            std::shared_ptr<Activity> act) {
  const ConnPtr& plain = pipe->plain;
  const ConnPtr& work = pipe->work;
  FrameCodec codec;
  if (Status st = codec.Init(token, conf.FlagEncryption, conf.FlagGzip); !st) {
    nvlog::Warn("Name[{}], Pcrypto Init error:{}", conf.Name, st.text);
    EndDirection(plain, work);
    d->full.Close();
    co_return;
  }
  Blocks blocks(*d);
  RawBuffer in;
  IdleRelease idle(co_await asio::this_coro::executor);
  size_t grow = kPipeReadMin;
  // A read short of its buffer drained the source: the next read would
  // only say so, and the wait for readiness, which is itself a read
  // (Conn::WaitReadable), comes straight away. So does the first read.
  bool drained = true;
  for (;;) {
    error_code ec;
    size_t n = drained ? 0 : plain->TryReadSome(in.Tail(grow), ec);
    if (drained || ec == asio::error::would_block) {
      drained = false;
      auto release = [&in, &blocks] {
        in.Release();
        blocks.Idle();
      };
      co_await WaitForSource(*plain, idle, blocks, grow, release, ec);
      if (ec) break;
      continue;
    }
    if (ec) break;
    act->Bump();
    Bytes out;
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
    drained = n < grow;
    if (n == grow && grow < kPipeReadMax) grow *= 2;
    if (Forward(pipe, d, true, blocks, std::move(out)) == Sent::kFailed) {
      EndDirection(plain, work);
      break;
    }
  }
  // The writing side writes what is queued, then ends the direction; with
  // nothing queued the direction ends here at once.
  EndWhenWritten(*d, plain, work);
  d->full.Close();
}

// The reading side of the inward direction: frames in, plain bytes out.
awaitable<void> pipeDecrypt(PipePtr pipe, utils::BaseConf conf, std::string token, std::shared_ptr<Direction> d,
                            std::shared_ptr<Activity> act) {
  const ConnPtr& plain = pipe->plain;
  const ConnPtr& work = pipe->work;
  FrameCodec codec;
  if (Status st = codec.Init(token, conf.FlagEncryption, conf.FlagGzip); !st) {
    nvlog::Warn("Name[{}], pcrypto init error:{}", conf.Name, st.text);
    EndDirection(plain, work);
    d->full.Close();
    co_return;
  }
  Blocks blocks(*d);
  RawBuffer acc;  // frames read so far; whole ones are cut off the front
  IdleRelease idle(co_await asio::this_coro::executor);
  size_t grow = kPipeReadMin;
  bool drained = true;  // as in pipeEncrypt
  for (bool ended = false; !ended;) {
    size_t pos = 0;
    while (FrameCodec::FrameReady(acc.View(), pos)) {
      Bytes out;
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
      } else if (Forward(pipe, d, false, blocks, std::move(out)) == Sent::kFailed) {
        EndDirection(plain, work);
        ended = true;
        break;
      }
    }
    if (ended) break;
    acc.Consume(pos);
    error_code ec;
    size_t n = drained ? 0 : work->TryReadSome(acc.Tail(grow), ec);
    if (drained || ec == asio::error::would_block) {
      drained = false;
      auto release = [&acc, &blocks] {
        acc.Release();
        blocks.Idle();
      };
      co_await WaitForSource(*work, idle, blocks, grow, release, ec);
      if (ec) break;
      continue;
    }
    if (ec) break;
    act->Bump();
    acc.Commit(n);
    drained = n < grow;
    if (n == grow && grow < kPipeReadMax) grow *= 2;
  }
  EndWhenWritten(*d, plain, work);
  d->full.Close();
}

// Waits until a send to `to` would take something, from a strand that does
// not own the socket: its descriptor joins this thread's reactor for the
// wait (and leaves it again), so the wait neither runs on the owner's
// strand nor queues behind it while the owner reads and transforms.
awaitable<error_code> WaitRoomBeside(conn::Conn& to) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor d(ex);
  struct Borrowed {  // the descriptor goes back, never closed
    asio::posix::stream_descriptor& d;
    ~Borrowed() { d.release(); }
  } borrowed{d};
  error_code ec;
  d.assign(to.socket().native_handle(), ec);
  if (!ec) co_await d.async_wait(asio::posix::descriptor_base::wait_write, asio::redirect_error(nv::base::use_awaitable, ec));
  co_return ec;
}

// Writes every byte from a strand that does not own `to`: the sends go out
// from here (a send without waiting touches no state of the owner's), and
// so do the waits for room (WaitRoomBeside).
awaitable<error_code> WriteBeside(conn::Conn& to, std::string_view data) {
  error_code ec;
  while (!data.empty()) {
    size_t n = to.TrySend(data, ec);
    if (ec == asio::error::would_block) {
      ec = co_await WaitRoomBeside(to);
      if (ec) break;
      continue;
    }
    if (ec) break;
    data.remove_prefix(n);
  }
  co_return ec;
}

// The writing side of a direction: on the destination's strand, or
// (`beside`) on a strand of its own on another thread.
awaitable<void> WriteSide(ConnPtr to, bool beside, ConnPtr plain, ConnPtr work, std::shared_ptr<Direction> d) {
  for (;;) {
    auto r = co_await d->full.Pop();
    if (r.status != nv::base::PopStatus::kValue) break;  // the reading side ended and all it read is written
    Bytes b = std::move(*r.value);
    error_code ec = beside ? co_await WriteBeside(*to, b.view()) : co_await to->Write(b.view());
    if (ec) break;
    d->pending.fetch_sub(1, std::memory_order_release);
    if (d->idle) {
      b.Release();
    } else {
      b.clear();
    }
    d->spent.TryPush(std::move(b));
  }
  EndDirection(plain, work);
  d->spent.Close();
  d->full.Close();
}

}  // namespace

awaitable<void> DataInteraction(ConnPtr plain, ConnPtr work, utils::BaseConf conf, std::string token) {
  auto plain_ex = co_await asio::this_coro::executor;
  // The work side runs on the work socket's own executor, where its
  // readiness is handled: when that is the plain side's thread too, a new
  // connection's short exchange needs no other thread at all (a busy
  // direction moves its writes to another one, see Forward).
  const asio::any_io_executor work_ex = work->socket().get_executor();
  const Timings timings = GetTimings();
  auto outward = std::make_shared<Direction>();
  auto inward = std::make_shared<Direction>();
  auto act = std::make_shared<Activity>();
  auto pipe = std::make_shared<Pipe>(plain, work, plain_ex, work_ex);
  auto idle = std::make_shared<IdleWatch>(plain_ex, plain, work, act, timings.PipeIdleTimeout, timings.PipeKeepAlive,
                                          conf.Name);
  idle->Start();
  SpawnTask(pipe, work_ex, pipeDecrypt(pipe, conf, token, inward, act));
  co_await pipeEncrypt(pipe, conf, token, outward, act);
  pipe->Finish(nullptr);
  co_await pipe->ended.Pop();
  idle->Stop();  // on this strand, like the watch
  nvlog::Debug("Name[{}] tunnel stop", conf.Name);
}

}  // namespace msg
