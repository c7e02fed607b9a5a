#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "core/logs/logs.h"

namespace logs {
namespace {

constexpr auto kDrainLimit = std::chrono::seconds(5);  // a stalled output never holds an exit for longer

class WriterQueue {
 public:
  bool Push(std::function<void()> job) {
    bool was_empty;
    {
      std::lock_guard lock(mu_);
      if (jobs_.size() >= kQueueLimit) {
        ++dropped_;
        return false;
      }
      if (!started_) Begin();
      was_empty = jobs_.empty();
      jobs_.push_back(std::move(job));
      ++queued_;
    }
    // The writer only ever waits on an empty queue: a line behind others is
    // seen without a wake-up.
    if (was_empty) wake_.notify_one();
    return true;
  }

  void Drain() {
    std::unique_lock lock(mu_);
    if (!started_ || std::this_thread::get_id() == writer_id_) return;
    const uint64_t target = queued_;
    done_cv_.wait_for(lock, kDrainLimit, [&] { return done_ >= target; });
  }

  uint64_t Dropped() {
    std::lock_guard lock(mu_);
    return dropped_total_ + dropped_;
  }

 private:
  // With mu_ held.
  void Begin() {
    started_ = true;
    std::thread t([this] { Run(); });
    writer_id_ = t.get_id();
    t.detach();  // lives as long as the process; exits drain it first
    std::atexit([] { DrainQueue(); });
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty() || dropped_ > 0; });
      if (dropped_ > 0) {
        uint64_t n = std::exchange(dropped_, 0);
        dropped_total_ += n;
        lock.unlock();
        std::fprintf(stderr, "log queue full: %llu lines dropped\n", static_cast<unsigned long long>(n));
        lock.lock();
      }
      while (!jobs_.empty()) {
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        ++done_;
        done_cv_.notify_all();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool started_ = false;                    // guarded by mu_
  std::thread::id writer_id_;               // guarded by mu_
  uint64_t queued_ = 0, done_ = 0;          // guarded by mu_
  uint64_t dropped_ = 0;                    // guarded by mu_; not yet reported
  uint64_t dropped_total_ = 0;              // guarded by mu_
};

WriterQueue& Queue() {
  static auto* q = new WriterQueue();  // never destroyed: lines may come during exit
  return *q;
}

}  // namespace

bool Enqueue(std::function<void()> job) { return Queue().Push(std::move(job)); }

void WriteStdout(std::string text) {
  Enqueue([text = std::move(text)] {
    for (size_t off = 0; off < text.size();) {
      ssize_t w = ::write(1, text.data() + off, text.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return;
      }
      off += static_cast<size_t>(w);
    }
  });
}

void DrainQueue() { Queue().Drain(); }

uint64_t DroppedLines() { return Queue().Dropped(); }

}  // namespace logs
