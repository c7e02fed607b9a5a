#include "base/io/thread_pool.h"

#include <algorithm>
#include <system_error>

#include "base/io/runtime.h"

namespace nv::base {

ThreadPool::ThreadPool(size_t size, ThreadRole role, std::chrono::steady_clock::duration idle)
    : size_(size < 1 ? 1 : size), role_(role), idle_(idle), work_(asio::io_context::get_executor()) {}

ThreadPool::~ThreadPool() {
  stop();
  Join();
}

void ThreadPool::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  // Without the guard run() returns once no job is left.
  work_.reset();
  for (auto& t : threads) t.join();
}

void ThreadPool::StartThread() {
  std::lock_guard lock(mu_);
  // Checked again under the lock: another caller may have started the
  // thread this job needs, or a job may have ended meanwhile.
  if (stopping_ || threads_.size() >= size_ || busy_.load() <= threads_.size()) return;
  try {
    threads_.emplace_back([this] { Run(); });
  } catch (const std::system_error& e) {
    // Out of threads: the job waits for a thread already started (or the
    // next job's try).
    ReportUnexpected(std::string("cannot start a pool thread: ") + e.what());
    return;
  }
  started_.store(threads_.size());
}

void ThreadPool::Run() {
  SetThreadRole(role_);
  for (;;) {
    try {
      if (run_one_for(idle_) > 0) continue;
      // Nothing ran: stopped (destroyed, or joined with no job left) or idle.
      if (stopped() || Retire()) return;
    } catch (...) {
      ReportUnexpected(CurrentExceptionText());
    }
  }
}

bool ThreadPool::Retire() {
  std::lock_guard lock(mu_);
  // Join waits for the threads it took; they end once the queue is empty.
  if (stopping_) return false;
  const std::thread::id me = std::this_thread::get_id();
  auto self = std::find_if(threads_.begin(), threads_.end(), [me](const std::thread& t) { return t.get_id() == me; });
  if (self == threads_.end()) return false;
  // Counted out first, then the jobs looked at: Queue counts its job first,
  // then the threads. So either this thread sees that job and stays, or
  // Queue sees one thread fewer and starts another (StartThread waits for
  // this lock, then finds the pool one short).
  const size_t left = threads_.size() - 1;
  started_.store(left);
  if (busy_.load() > left) {
    started_.store(left + 1);
    return false;
  }
  // Detached, it touches nothing of the pool after this lock is released.
  self->detach();
  threads_.erase(self);
  return true;
}

}  // namespace nv::base
