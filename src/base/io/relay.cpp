#include "base/io/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace nv::base {
namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

std::atomic<bool> gRefusePipes{false};
std::atomic<uint64_t> gPipesOpened{0};

struct RelayState {
  RelayState(tcp::socket& a, tcp::socket& b, const asio::any_io_executor& ex) : a(a), b(b), idle_timer(ex), done(ex) {
    done.expires_at(Clock::time_point::max());
  }
  tcp::socket& a;
  tcp::socket& b;
  Clock::time_point last_activity = Clock::now();
  asio::steady_timer idle_timer;
  asio::steady_timer done;  // cancelled when the second direction ends
  int directions_left = 2;
  bool finished = false;

  void CloseBoth() {
    error_code ignored;
    a.close(ignored);
    b.close(ignored);
  }
  void DirectionEnded() {
    if (--directions_left > 0) return;
    finished = true;
    idle_timer.cancel();
    done.cancel();
  }
};

// How one direction ended: the source's end of stream, a failure (either
// socket, or both closed from outside), or a refusal of the splice path
// before any byte went through it; or how its small start ended: kBulk, the
// pipe takes over.
enum class End { kEof, kFailed, kUnsupported, kBulk };

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
constexpr size_t kPipeSize = 1 << 20;     // asked for: 1 MiB
constexpr size_t kSmallestPipe = 64 << 10;  // below it (two pages), copying through a buffer is faster

// The two ends of a non-blocking kernel pipe, closed with it.
struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  // The pipe's size, or 0 when there is none.
  size_t Open() {
    int fds[2];
    if (gRefusePipes.load(std::memory_order_relaxed) || ::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return 0;
    r = fds[0];
    w = fds[1];
    gPipesOpened.fetch_add(1, std::memory_order_relaxed);
    // A larger pipe moves more per call and wakes the relay less often. An
    // unprivileged process is refused once its pipe budget is spent (the
    // default of 64 KiB then serves), and past the budget's soft limit new
    // pipes get two pages only.
    ::fcntl(w, F_SETPIPE_SZ, static_cast<int>(kPipeSize));
    const int size = ::fcntl(w, F_GETPIPE_SZ);
    return size > 0 ? static_cast<size_t>(size) : 0;
  }
};

// Moves from `from` to `to` through a pipe: what one splice takes in is
// spliced out whole before the next one, so the pipe is the direction's one
// block. The sockets are non-blocking; a splice that would block waits for
// readiness on the strand. A socket closed meanwhile has no descriptor, so
// the next splice fails with EBADF and the direction ends.
awaitable<End> SpliceCopy(RelayState& st, tcp::socket& from, tcp::socket& to, uint64_t& total) {
  Pipe pipe;
  const size_t size = pipe.Open();
  if (size < kSmallestPipe) co_return End::kUnsupported;
  error_code ec;
  from.non_blocking(true, ec);
  if (!ec) to.non_blocking(true, ec);
  if (ec) co_return End::kFailed;
  bool moved = false;
  for (;;) {
    const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.w, nullptr, size, kSpliceFlags);
    if (n == 0) co_return End::kEof;
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return End::kFailed;
        continue;
      }
      // The pipe is empty here, so nothing is lost by switching paths.
      if (!moved && (err == EINVAL || err == ENOSYS)) co_return End::kUnsupported;
      co_return End::kFailed;
    }
    moved = true;
    st.last_activity = Clock::now();
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      const ssize_t w = ::splice(pipe.r, nullptr, to.native_handle(), nullptr, left, kSpliceFlags);
      if (w > 0) {
        left -= static_cast<size_t>(w);
        total += static_cast<uint64_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {
        co_await to.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return End::kFailed;
        continue;
      }
      co_return End::kFailed;
    }
    st.last_activity = Clock::now();
  }
}

// The start of a splicing direction: while it carries little (a handshake,
// a short exchange), its bytes go through a small buffer, so a short-lived
// connection never pays for a pipe (its creation, sizing and closing are
// more system calls than its bytes need). The pipe takes over once a read
// fills that buffer or the direction has moved kSmallTraffic.
constexpr size_t kSmallBlock = 16 << 10;
constexpr uint64_t kSmallTraffic = 64 << 10;

// Through a buffer of this process: read a block, write it whole. With
// `small`, kBulk once the direction stops being small (see above), after
// everything read so far has been written.
awaitable<End> BufferCopy(RelayState& st, tcp::socket& from, tcp::socket& to, char* buf, size_t size,
                          uint64_t& total, bool small) {
  for (;;) {
    error_code ec;
    size_t n = co_await from.async_read_some(asio::buffer(buf, size), asio::redirect_error(use_awaitable, ec));
    if (n > 0) {
      st.last_activity = Clock::now();
      error_code wec;
      co_await asio::async_write(to, asio::buffer(buf, n), asio::redirect_error(use_awaitable, wec));
      if (wec) co_return End::kFailed;
      total += n;
      st.last_activity = Clock::now();
    }
    if (ec == asio::error::eof) co_return End::kEof;
    if (ec) co_return End::kFailed;
    if (small && (n == size || total >= kSmallTraffic)) co_return End::kBulk;
  }
}

awaitable<uint64_t> Copy(std::shared_ptr<RelayState> st, tcp::socket& from, tcp::socket& to, size_t size,
                         bool splice) {
  uint64_t total = 0;
  End end = End::kUnsupported;
  if (splice) {
    std::unique_ptr<char[]> small(new char[kSmallBlock]);  // no clearing: every byte written was read first
    end = co_await BufferCopy(*st, from, to, small.get(), kSmallBlock, total, true);
    small.reset();
    if (end == End::kBulk) end = co_await SpliceCopy(*st, from, to, total);
  }
  if (end == End::kUnsupported) {
    std::unique_ptr<char[]> buf(new char[size]);
    end = co_await BufferCopy(*st, from, to, buf.get(), size, total, false);
  }
  if (end == End::kEof) {
    // The source will send nothing more: tell the destination, keep the
    // other direction going; the last direction to end closes both.
    error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
    if (st->directions_left == 1) st->CloseBoth();
  } else {
    st->CloseBoth();
  }
  st->DirectionEnded();
  co_return total;
}

awaitable<void> IdleWatch(std::shared_ptr<RelayState> st, Clock::duration idle) {
  while (!st->finished) {
    st->idle_timer.expires_at(st->last_activity + idle);
    error_code ec;
    co_await st->idle_timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (st->finished) break;
    if (Clock::now() - st->last_activity >= idle) {
      st->CloseBoth();
      break;
    }
  }
}

}  // namespace

void RefusePipesForTesting(bool refuse) { gRefusePipes.store(refuse, std::memory_order_relaxed); }

uint64_t PipesOpenedForTesting() { return gPipesOpened.load(std::memory_order_relaxed); }

awaitable<RelayTotals> Relay(tcp::socket& a, tcp::socket& b, RelayOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RelayState>(a, b, ex);
  RelayTotals totals;
  auto reverse_done = std::make_shared<bool>(false);
  // The reverse direction and the idle watch run beside this coroutine on the
  // same executor; `st` outlives them, the sockets outlive the relay.
  asio::co_spawn(ex, Copy(st, b, a, options.buffer, options.splice),
                 [st, &totals, reverse_done](std::exception_ptr ep, uint64_t n) {
                   if (ep) st->CloseBoth();
                   totals.b_to_a = n;
                   *reverse_done = true;
                   if (ep) st->DirectionEnded();
                 });
  if (options.idle != Clock::duration::max()) asio::co_spawn(ex, IdleWatch(st, options.idle), asio::detached);
  std::exception_ptr failure;
  try {
    totals.a_to_b = co_await Copy(st, a, b, options.buffer, options.splice);
  } catch (...) {
    failure = std::current_exception();
    st->CloseBoth();
    st->DirectionEnded();
  }
  while (!st->finished) {
    error_code ec;
    co_await st->done.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  // The reverse direction's completion is posted after its last step.
  while (!*reverse_done) co_await asio::post(ex, use_awaitable);
  st->CloseBoth();
  if (failure) std::rethrow_exception(failure);
  co_return totals;
}

}  // namespace nv::base
