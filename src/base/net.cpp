#include "base/net.h"

namespace nv::base {

awaitable<bool> Sleep(TaskGroup& tasks, std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  // Registered before the check: a stop between the two still cancels.
  auto guard = tasks.OnStop(ex, [&timer] { timer.cancel(); });
  if (tasks.stopped()) co_return false;
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  co_return !ec && !tasks.stopped();
}

}  // namespace nv::base
