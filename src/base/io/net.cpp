/*
 * Turns a listening socket into a stream of connections that survives transient accept failures.
 * AcceptLoop holds the pause between calls and lends it to AcceptOne, which sorts each error: some
 * end accepting, the others get their wait from AcceptPause. That wait goes through Sleep when
 * there is a task group, so a stop cuts it short.
 */
#include "base/io/net.h"

#include <algorithm>
#include <cerrno>

#include "base/io/runtime.h"

namespace nv::base {

namespace {

using boost::system::error_code;
using asio::ip::tcp;

// The acceptor is gone or was never listening: nothing will come.
bool Ends(const tcp::acceptor& acceptor, const error_code& ec) {
  return !acceptor.is_open() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::invalid_argument;
}

// Errors of the pending connection, not of the listener (accept(2) asks to
// treat them like "try again").
bool ConnectionGone(const error_code& ec) {
  // The cases below are errno values, which mean something else in another category, such as
  // Asio's own end-of-file code.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED: case EPROTO: case ECONNRESET: case EPERM: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
    case EAGAIN: case EINTR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::chrono::milliseconds AcceptPause(const error_code& ec, std::chrono::milliseconds last,
                                      std::chrono::milliseconds first, std::chrono::milliseconds longest) {
  if (ConnectionGone(ec)) return std::chrono::milliseconds(0);
  // A zero `last` starts the series: with 10 ms and 1000 ms it runs 10, 20, 40 and so on to 640,
  // then 1000, since 1280 is capped.
  if (last < first) return first;
  return std::min(last * 2, longest);
}

awaitable<bool> Sleep(TaskGroup& tasks, std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  // Registered before the check: a stop between the two still cancels.
  auto guard = tasks.OnStop(ex, [&timer] { timer.cancel(); });
  if (tasks.stopped()) co_return false;
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  // The second test catches a stop that comes after the timer has expired but before this
  // coroutine resumes.
  co_return !ec && !tasks.stopped();
}

awaitable<error_code> AcceptOne(tcp::acceptor& acceptor, const AcceptOptions& opt, std::chrono::milliseconds& pause,
                                TaskGroup* tasks, tcp::socket& out, tcp::endpoint* peer) {
  for (;;) {
    if (!acceptor.is_open()) co_return asio::error::bad_descriptor;
    tcp::socket sock(opt.executor ? opt.executor() : asio::make_strand(NextIoContext()));
    error_code ec;
    if (peer)
      co_await acceptor.async_accept(sock, *peer, asio::redirect_error(use_awaitable, ec));
    else
      co_await acceptor.async_accept(sock, asio::redirect_error(use_awaitable, ec));
    if (!ec) {
      pause = std::chrono::milliseconds(0);
      out = std::move(sock);
      co_return error_code();
    }
    // Must precede AcceptPause, which would take EINVAL for a shortage and keep retrying a socket
    // that isn't listening.
    if (Ends(acceptor, ec)) co_return ec;
    const auto wait = AcceptPause(ec, pause, opt.first_pause, opt.longest_pause);
    // A zero wait leaves `pause` alone, so a lost connection amid a shortage doesn't restart the
    // doubling: after 40 ms the next shortage still waits 80.
    if (wait.count() > 0) pause = wait;
    if (opt.on_failure) opt.on_failure(ec, wait);
    if (wait.count() == 0) continue;
    const bool whole = tasks ? co_await Sleep(*tasks, wait) : co_await SleepFor(wait);
    if (!whole) co_return asio::error::operation_aborted;
  }
}

awaitable<error_code> AcceptLoop(tcp::acceptor& acceptor, TaskGroup& tasks, AcceptOptions opt,
                                 std::function<bool(tcp::socket)> take) {
  auto closer = tasks.OnStop(co_await asio::this_coro::executor, [&acceptor] {
    error_code ignored;
    acceptor.close(ignored);
  });
  std::chrono::milliseconds pause{0};
  for (;;) {
    if (opt.room) co_await opt.room();
    // Checked after room(), as the group may have stopped during that wait.
    if (tasks.stopped()) co_return asio::error::operation_aborted;
    // Only a placeholder: AcceptOne move-assigns the accepted socket over it, and with that the
    // executor chosen by `opt`.
    tcp::socket sock(acceptor.get_executor());
    const error_code ec = co_await AcceptOne(acceptor, opt, pause, &tasks, sock);
    if (ec) co_return ec;
    if (!take(std::move(sock))) co_return error_code();
  }
}

}  // namespace nv::base
