// A pool of up to `size` threads that are started as work arrives, for the
// handler, blocking and outbound pools. An idle process holds none of their
// stacks and arenas; a job queued while every started thread is busy starts
// one more (until the pool has `size`), so no job ever waits behind a busy
// thread while the pool has room. A thread that finds no job for the pool's
// idle time ends, so a burst of load leaves no threads (nor their stacks)
// behind once it is over.
//
// The pool is an io_context run by its threads. Work is queued through its
// executor (asio::post(pool, fn), RunOn), which never runs a function in the
// caller and counts each job until it returns; the io_context's own executor
// bypasses that count and must not be used to queue work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/core/thread_role.h"
#include "base/io/asio.hpp"

namespace nv::base {

inline constexpr std::chrono::seconds kPoolIdleTime{30};  // a thread without a job this long ends (30 s)

class ThreadPool : public asio::io_context {
 public:
  // Queues each function for the pool's threads (never runs it in the caller).
  class executor_type {
   public:
    explicit executor_type(ThreadPool& pool) noexcept : pool_(&pool) {}

    executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
      return asio::execution::blocking.never;
    }
    asio::io_context& query(asio::execution::context_t) const noexcept { return *pool_; }

    template <class F>
    void execute(F&& f) const {
      pool_->Queue(std::forward<F>(f));
    }

    friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

   private:
    ThreadPool* pool_;
  };

  // `size` >= 1: the most threads the pool runs at once, each tagged `role`;
  // each ends after `idle` without a job.
  explicit ThreadPool(size_t size, ThreadRole role = ThreadRole::kOther,
                      std::chrono::steady_clock::duration idle = kPoolIdleTime);
  // Stops the threads (a job under way finishes first; queued jobs are
  // dropped unrun, as asio::thread_pool drops them) and joins them. Not from
  // one of the pool's own threads.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  executor_type get_executor() noexcept { return executor_type(*this); }

  // Lets the threads run every job queued (and every job those queue), then
  // joins them; the pool starts no thread after. Not from one of its threads.
  void Join();

  size_t size() const { return size_; }
  // Threads running now (started and not ended for idleness).
  size_t started() const { return started_.load(); }
  // Jobs queued or running.
  size_t busy() const { return busy_.load(); }

 private:
  // The job as the io_context runs it: the pool's count of busy jobs drops
  // when it returns (or throws).
  template <class F>
  struct Job {
    ThreadPool* pool;
    F fn;
    void operator()() {
      struct Done {
        ThreadPool* pool;
        ~Done() { pool->busy_.fetch_sub(1); }
      } done{pool};
      fn();
    }
  };

  template <class F>
  void Queue(F&& f) {
    // A job counts as busy from here: more busy jobs than threads means one
    // would wait, so another thread starts.
    if (busy_.fetch_add(1) + 1 > started_.load()) StartThread();
    asio::post(asio::io_context::get_executor(), Job<std::decay_t<F>>{this, std::forward<F>(f)});
  }
  void StartThread();
  void Run();
  // Whether the calling pool thread, idle for the idle time, may end; when
  // so it is taken out of the pool (detached) and must return at once.
  bool Retire();

  const size_t size_;
  const ThreadRole role_;
  const std::chrono::steady_clock::duration idle_;
  std::atomic<size_t> busy_{0};     // jobs queued or running
  std::atomic<size_t> started_{0};  // == threads_.size() but while Retire decides; written under mu_
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  asio::executor_work_guard<asio::io_context::executor_type> work_;  // keeps idle threads waiting
};

}  // namespace nv::base
