#include "base/async.h"

namespace nv::base {

Watchdog::Watchdog(const asio::any_io_executor& ex, std::function<void()> on_expire)
    : timer_(ex), state_(std::make_shared<State>()) {
  state_->on_expire = std::move(on_expire);
}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Arm(std::chrono::steady_clock::duration d) {
  uint64_t gen = ++state_->generation;
  timer_.expires_after(d);
  timer_.async_wait([state = state_, gen](boost::system::error_code ec) {
    // A timer that expired just before it was re-armed or stopped has its
    // handler queued already: the generation tells it apart.
    if (ec || state->generation != gen) return;
    ++state->generation;
    if (state->on_expire) state->on_expire();
  });
}

void Watchdog::Stop() {
  ++state_->generation;
  timer_.cancel();
}

awaitable<bool> SleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

}  // namespace nv::base
