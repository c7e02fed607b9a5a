#include "base/relay.h"

#include <memory>
#include <vector>

namespace nv::base {
namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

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

awaitable<uint64_t> Copy(std::shared_ptr<RelayState> st, tcp::socket& from, tcp::socket& to, size_t size) {
  std::unique_ptr<char[]> buf(new char[size]);  // no clearing: every byte written was read first
  uint64_t total = 0;
  for (;;) {
    error_code ec;
    size_t n = co_await from.async_read_some(asio::buffer(buf.get(), size), asio::redirect_error(use_awaitable, ec));
    if (n > 0) {
      st->last_activity = Clock::now();
      error_code wec;
      co_await asio::async_write(to, asio::buffer(buf.get(), n), asio::redirect_error(use_awaitable, wec));
      if (wec) {
        st->CloseBoth();
        break;
      }
      total += n;
      st->last_activity = Clock::now();
    }
    if (ec == asio::error::eof) {
      // The source will send nothing more: tell the destination, keep the
      // other direction going; the last direction to end closes both.
      error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      if (st->directions_left == 1) st->CloseBoth();
      break;
    }
    if (ec) {
      st->CloseBoth();
      break;
    }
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

awaitable<RelayTotals> Relay(tcp::socket& a, tcp::socket& b, RelayOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RelayState>(a, b, ex);
  RelayTotals totals;
  auto reverse_done = std::make_shared<bool>(false);
  // The reverse direction and the idle watch run beside this coroutine on the
  // same executor; `st` outlives them, the sockets outlive the relay.
  asio::co_spawn(ex, Copy(st, b, a, options.buffer), [st, &totals, reverse_done](std::exception_ptr ep, uint64_t n) {
    if (ep) st->CloseBoth();
    totals.b_to_a = n;
    *reverse_done = true;
    if (ep) st->DirectionEnded();
  });
  if (options.idle != Clock::duration::max()) asio::co_spawn(ex, IdleWatch(st, options.idle), asio::detached);
  std::exception_ptr failure;
  try {
    totals.a_to_b = co_await Copy(st, a, b, options.buffer);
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
