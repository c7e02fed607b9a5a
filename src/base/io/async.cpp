/*
 * Timers and shared blocking calls for coroutines. Watchdog and SharedCall keep their state behind
 * a shared_ptr held by their queued handlers and pool tasks, so these can finish after the owner
 * is gone. SharedCall::Get either answers from the last outcome or joins the waiters, starting a
 * run if none is going; State::Finish then wakes them all.
 */
#include "base/io/async.h"

#include <vector>

#include "base/io/runtime.h"

namespace nv::base {

Watchdog::Watchdog(const asio::any_io_executor& ex, std::function<void()> on_expire)
    : timer_(ex), state_(std::make_shared<State>()) {
  state_->on_expire = std::move(on_expire);
}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Arm(std::chrono::steady_clock::duration d) {
  // Example: Arm gives 1, a second Arm gives 2; the first handler, if already queued, holds 1,
  // sees 2 and returns.
  uint64_t gen = ++state_->generation;
  timer_.expires_after(d);
  timer_.async_wait([state = state_, gen](boost::system::error_code ec) {
    // A timer that expired just before it was re-armed or stopped has its
    // handler queued already: the generation tells it apart.
    if (ec || state->generation != gen) return;
    // Raised before the callback, so an Arm() inside it gets a newer number that stays valid.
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

struct SharedCall::State {
  std::function<Status()> call;
  ThreadPool* pool;
  Clock::duration keep, deadline;
  Status late;
  std::mutex mu;
  bool running = false;                                      // guarded by mu
  std::vector<std::function<void(const Status&)>> waiters;  // guarded by mu
  std::optional<Status> last;                                // guarded by mu
  Clock::time_point last_at;                                 // guarded by mu
  uint64_t runs = 0;                                         // guarded by mu

  // Clearing `running` and taking the waiters under one lock means an asker is either in this
  // batch or sees the new outcome. The waiters are called after the lock is released.
  void Finish(const Status& st) {
    std::vector<std::function<void(const Status&)>> ready;
    {
      std::lock_guard lock(mu);
      running = false;
      last = st;
      last_at = Clock::now();
      ready.swap(waiters);
    }
    for (auto& w : ready) w(st);
  }
};

SharedCall::SharedCall(std::function<Status()> call, ThreadPool& pool, Clock::duration keep,
                       Clock::duration deadline, Status late)
    : state_(std::make_shared<State>()) {
  state_->call = std::move(call);
  // Only a pointer is kept: the pool must outlive the calls to Get().
  state_->pool = &pool;
  state_->keep = keep;
  state_->deadline = deadline;
  state_->late = std::move(late);
}

uint64_t SharedCall::runs() const {
  std::lock_guard lock(state_->mu);
  return state_->runs;
}

namespace {
// One asker's wait on its own executor: the outcome, and the timer that the
// outcome or the deadline ends.
struct SharedWait {
  explicit SharedWait(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<Status> outcome;
};
}  // namespace

awaitable<Status> SharedCall::Get() {
  auto wait = std::make_shared<SharedWait>(co_await asio::this_coro::executor);
  std::shared_ptr<State> s = state_;
  bool start = false;
  {
    std::lock_guard lock(s->mu);
    // Failures are reused too. With a `keep` of 5 s, an outcome from second 10 answers until just
    // before second 15.
    if (!s->running && s->last && Clock::now() - s->last_at < s->keep) co_return *s->last;
    // Runs on the pool thread, so it posts to the asker's executor, where `outcome` and the timer
    // are touched. An asker that gave up stays listed, its SharedWait alive, until the run ends.
    s->waiters.push_back([wait](const Status& st) {
      asio::post(wait->timer.get_executor(), [wait, st] {
        wait->outcome = st;
        wait->timer.cancel();
      });
    });
    start = !s->running;
    s->running = true;
    if (start) ++s->runs;
  }
  if (start) {
    asio::post(*s->pool, [s] {
      Status st;
      try {
        st = s->call();
      } catch (...) {
        st = Status::Fail(CurrentExceptionText());
      }
      s->Finish(st);
    });
  }
  // On a strand the posted outcome cannot slip in between this check and the wait; otherwise its
  // cancel could find no wait to end.
  if (!wait->outcome) {
    wait->timer.expires_after(s->deadline);
    boost::system::error_code ec;
    co_await wait->timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  // Decided by the outcome, not `ec`: one that arrives just as the deadline passes still counts.
  co_return wait->outcome ? *wait->outcome : s->late;
}

}  // namespace nv::base
