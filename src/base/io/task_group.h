// TaskGroup owns the coroutines of one service: it spawns them, tells them to
// stop (by running the close callbacks they registered, which close their
// sockets and cancel their timers) and waits until all have ended. Every
// method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/io/asio.hpp"
#include "base/io/runtime.h"

namespace nv::base {

class TaskGroup {
 public:
  class StopGuard;
  struct Liveness {
    std::recursive_mutex mu;
    bool alive = true;  // guarded by mu
  };

  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Spawns `task` on `ex` (an io_context executor or a strand). After Stop() the task is not started. An exception
  // that escapes the task is reported through ReportUnexpected.
  bool Spawn(const asio::any_io_executor& ex, awaitable<void> task) {
    return SpawnImpl(ex, std::move(task));
  }
  bool Spawn(asio::io_context& ioc, awaitable<void> task) { return SpawnImpl(ioc.get_executor(), std::move(task)); }

 private:
  bool SpawnImpl(const asio::any_io_executor& ex, awaitable<void> task) {
    if (!Enter()) return false;
    asio::co_spawn(ex, std::move(task), [this](std::exception_ptr ep) {
      if (ep) {
        try {
          std::rethrow_exception(ep);
        } catch (...) {
          ReportUnexpected(CurrentExceptionText());
        }
      }
      Leave();
    });
    return true;
  }

 public:
  // Registers fn to run once when the group stops; when it already has, fn
  // runs at once, here. The guard unregisters it when it goes out of scope.
  // A callback that closes a socket makes later operations on it fail, but a
  // cancelled timer forgets the cancel: a task that waits on a timer checks
  // stopped() after registering. With an executor, fn is posted there at stop
  // (use the task's strand: I/O objects are not thread-safe).
  [[nodiscard]] StopGuard OnStop(std::function<void()> fn);
  // The posted fn is skipped when the guard was released before it ran.
  [[nodiscard]] StopGuard OnStop(const asio::any_io_executor& ex, std::function<void()> fn) {
    auto alive = std::make_shared<Liveness>();
    StopGuard guard = OnStop([ex, alive, fn = std::move(fn)]() mutable {
      asio::post(ex, [alive, fn = std::move(fn)] {
        // Held across fn: a release on another thread waits until fn is done.
        std::lock_guard lock(alive->mu);
        if (alive->alive) fn();
      });
    });
    guard.alive_ = std::move(alive);
    return guard;
  }

  // Runs every registered callback; later Spawn calls are refused.
  void Stop();
  bool stopped() const;
  // Number of running tasks.
  int size() const;

  // Stop(), then wait until every task has ended. Never call from one of the
  // group's own tasks.
  awaitable<void> StopAndWait();
  // Blocking form for threads outside the io_context (tests, shutdown).
  void StopAndWaitBlocking();

  class StopGuard {
   public:
    StopGuard() = default;
    StopGuard(TaskGroup* g, uint64_t id) : group_(g), id_(id) {}
    StopGuard(StopGuard&& o) noexcept
        : group_(std::exchange(o.group_, nullptr)), id_(o.id_), alive_(std::move(o.alive_)) {}
    StopGuard& operator=(StopGuard&& o) noexcept {
      if (this != &o) {
        Release();
        group_ = std::exchange(o.group_, nullptr);
        id_ = o.id_;
        alive_ = std::move(o.alive_);
      }
      return *this;
    }
    ~StopGuard() { Release(); }
    void Release();

   private:
    friend class TaskGroup;
    TaskGroup* group_ = nullptr;
    uint64_t id_ = 0;
    std::shared_ptr<Liveness> alive_;  // cleared on release
  };

 private:
  bool Enter();
  void Leave();

  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool stopped_ = false;   // guarded by mu_
  int running_ = 0;        // guarded by mu_
  uint64_t next_id_ = 1;   // guarded by mu_
  std::map<uint64_t, std::function<void()>> on_stop_;  // guarded by mu_
};

}  // namespace nv::base
