// Small coroutine helpers that Boost 1.74 lacks, shared by the tunnels, P2P and
// the proxies:
//  - AsyncQueue<T>: a bounded queue through which coroutines on different
//    strands (or threads) hand values over; the taker waits for the first of a
//    value, the queue's close, or a time-out. Putting never waits: a full queue
//    says so and the caller decides (close the surplus, drop, ...), so no lock
//    is ever held while waiting for room.
//  - Watchdog: a timer that runs a callback unless re-armed in time (heartbeat
//    and first-line time-outs).
//  - SharedCall: one run of a blocking call at a time for every coroutine that
//    asks for it, its outcome shared and reused for a short while, each
//    asker's wait bounded (a public route that asks an outside service).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "base/core/status.h"
#include "base/io/asio.hpp"
#include "base/io/thread_pool.h"

namespace nv::base {

enum class PopStatus { kValue, kClosed, kTimeout };

template <class T>
struct PopResult {
  PopStatus status = PopStatus::kClosed;
  std::optional<T> value;  // set when status is kValue
};

enum class PushResult { kOk, kFull, kClosed };

inline constexpr std::chrono::steady_clock::duration kNoTimeout = std::chrono::steady_clock::duration::max();

// Any thread may call any method. A value put while a taker waits goes to the
// taker that waited longest. After Close() the values still held are taken as
// usual (unless drained) and then every Pop answers kClosed.
template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(size_t capacity) : s_(std::make_shared<State>()) { s_->capacity = capacity; }
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  PushResult TryPush(T v) {
    std::shared_ptr<WaiterBase> w;
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return PushResult::kClosed;
      if (s_->waiters.empty()) {
        if (s_->items.size() >= s_->capacity) return PushResult::kFull;
        s_->items.push_back(std::move(v));
        return PushResult::kOk;
      }
      w = std::move(s_->waiters.front());
      s_->waiters.pop_front();
    }
    w->Complete(PopResult<T>{PopStatus::kValue, std::move(v)});
    return PushResult::kOk;
  }

  // Takes a value without waiting; nullopt when there is none.
  std::optional<T> TryPop(bool* closed = nullptr) {
    std::lock_guard lock(s_->mu);
    if (closed) *closed = s_->closed && s_->items.empty();
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }

  // Waits for the first of: a value, the queue closed, `timeout` passed.
  // Resumes on the calling coroutine's executor.
  awaitable<PopResult<T>> Pop(std::chrono::steady_clock::duration timeout = kNoTimeout) {
    bool closed = false;
    if (auto v = TryPop(&closed)) co_return PopResult<T>{PopStatus::kValue, std::move(v)};
    if (closed) co_return PopResult<T>{PopStatus::kClosed, std::nullopt};
    auto init = [s = s_, timeout](auto handler) { Wait(s, std::move(handler), timeout, nullptr); };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(PopResult<T>)>(std::move(init),
                                                                                                 use_awaitable);
  }
  // The same; `waiting` (a bool() callable) runs once this taker waits (not
  // when a value is there at once), so that whatever it sets off finds the
  // taker in line. When it answers false the wait ends with kClosed, unless
  // a value came first. (Not a coroutine: the callable goes by value
  // straight into the wait.)
  template <class F>
  awaitable<PopResult<T>> Pop(std::chrono::steady_clock::duration timeout, F waiting) {
    auto init = [s = s_, timeout, waiting = std::move(waiting)](auto handler) mutable {
      Wait(s, std::move(handler), timeout, std::function<bool()>(std::move(waiting)));
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(PopResult<T>)>(std::move(init), use_awaitable);
  }

  // Closes the queue and wakes every taker with kClosed; values held stay takeable.
  void Close() { CloseImpl(false); }
  // Closes the queue and hands back the values it still held.
  std::deque<T> CloseAndDrain() { return CloseImpl(true); }

  bool closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void Complete(PopResult<T> r) = 0;
  };
  struct State {
    mutable std::mutex mu;
    size_t capacity = 0;
    bool closed = false;                            // guarded by mu
    std::deque<T> items;                            // guarded by mu
    std::list<std::shared_ptr<WaiterBase>> waiters;  // guarded by mu
  };

  template <class H>
  struct Waiter : WaiterBase {
    explicit Waiter(H h) : handler(std::move(h)) {}
    H handler;
    std::unique_ptr<asio::steady_timer> timer;  // lives on the handler's executor
    void Complete(PopResult<T> r) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), r = std::move(r), t = std::move(timer)]() mutable {
        if (t) t->cancel();
        h(std::move(r));
      });
    }
  };

  template <class H>
  static void Wait(const std::shared_ptr<State>& s, H handler, std::chrono::steady_clock::duration timeout,
                   std::function<bool()> waiting) {
    auto ex = asio::get_associated_executor(handler);
    auto w = std::make_shared<Waiter<H>>(std::move(handler));
    std::unique_lock lock(s->mu);
    if (!s->items.empty() || s->closed) {
      PopResult<T> r;
      if (!s->items.empty()) {
        r = {PopStatus::kValue, std::move(s->items.front())};
        s->items.pop_front();
      }
      lock.unlock();
      w->Complete(std::move(r));
      return;
    }
    if (timeout != kNoTimeout) {
      w->timer = std::make_unique<asio::steady_timer>(ex, timeout);
      std::weak_ptr<WaiterBase> weak = w;
      w->timer->async_wait([s, weak](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) Withdraw(s, self, PopStatus::kTimeout);
      });
    }
    std::shared_ptr<WaiterBase> self = w;
    s->waiters.push_back(std::move(w));
    lock.unlock();
    if (!waiting || waiting()) return;
    Withdraw(s, self, PopStatus::kClosed);
  }

  // Takes a waiter out of line and completes it with `st`, unless a value
  // or the close came first.
  static void Withdraw(const std::shared_ptr<State>& s, const std::shared_ptr<WaiterBase>& self, PopStatus st) {
    {
      std::lock_guard l(s->mu);
      auto it = std::find(s->waiters.begin(), s->waiters.end(), self);
      if (it == s->waiters.end()) return;
      s->waiters.erase(it);
    }
    self->Complete(PopResult<T>{st, std::nullopt});
  }

  std::deque<T> CloseImpl(bool drain) {
    std::list<std::shared_ptr<WaiterBase>> waiters;
    std::deque<T> left;
    {
      std::lock_guard lock(s_->mu);
      s_->closed = true;
      waiters.swap(s_->waiters);
      if (drain) left.swap(s_->items);
    }
    for (auto& w : waiters) w->Complete(PopResult<T>{PopStatus::kClosed, std::nullopt});
    return left;
  }

  std::shared_ptr<State> s_;
};

// Runs `on_expire` on its executor when Arm() was not called again within the
// armed interval. Arm(), Stop() and the destructor belong on that executor
// (the owning connection's strand); a Watchdog that fired stays idle until
// armed again.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& ex, std::function<void()> on_expire);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Arm(std::chrono::steady_clock::duration d);
  void Stop();

 private:
  struct State {
    uint64_t generation = 0;
    std::function<void()> on_expire;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Runs `call` on `pool` for whoever asks, never twice at once: an asker who
// comes while it runs waits for that run's outcome, and an outcome is
// answered again without a run for `keep` after it came. An asker waits at
// most `deadline` and then gets `late` while the run goes on. Get() from a
// coroutine on a strand (or a one-thread context); any thread.
class SharedCall {
 public:
  using Clock = std::chrono::steady_clock;
  SharedCall(std::function<Status()> call, ThreadPool& pool, Clock::duration keep, Clock::duration deadline,
             Status late);
  SharedCall(const SharedCall&) = delete;
  SharedCall& operator=(const SharedCall&) = delete;

  awaitable<Status> Get();
  // Runs started so far.
  uint64_t runs() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with a run in progress
};

// Waits `d` on the calling coroutine's executor; false when the wait was cancelled.
awaitable<bool> SleepFor(std::chrono::steady_clock::duration d);

}  // namespace nv::base
