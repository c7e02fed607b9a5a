#include "base/io/thread_pool.h"

#include <system_error>

#include "base/io/runtime.h"

namespace nv::base {

ThreadPool::ThreadPool(size_t size, ThreadRole role)
    : size_(size < 1 ? 1 : size), role_(role), work_(asio::io_context::get_executor()) {}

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
      run();
      return;
    } catch (...) {
      ReportUnexpected(CurrentExceptionText());
    }
  }
}

}  // namespace nv::base
