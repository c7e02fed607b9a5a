// Threads of their own for the sync engines' long-running loops (a sync
// task's worker, a node pair's loop): a group starts loops, lets them sleep
// until the group stops, reaps the ended ones and joins them all on Stop.
// Every member may be called from any thread, Stop not from a loop. A group
// must outlive its loops: engines keep theirs for the life of the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace fileSync {

class LoopThreads {
 public:
  // Starts `loop` on a thread of its own: false when the group is stopping
  // or already runs `max` loops.
  bool Spawn(std::function<void()> loop, size_t max = SIZE_MAX) {
    std::lock_guard lock(lock_);
    if (stopping_) return false;
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    if (threads_.size() >= max) return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([loop = std::move(loop), done] {
                          loop();
                          done->store(true);
                        }),
                        done});
    return true;
  }
  // Sleeps `ms`; false when the group is stopping.
  bool Pause(int64_t ms) {
    std::unique_lock lock(lock_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
  }
  // Sleeps `ms`; false when the group is stopping or `ended` is set (and
  // Wake called after setting it).
  bool Pause(int64_t ms, const std::atomic<bool>& ended) {
    std::unique_lock lock(lock_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_ || ended.load(); });
  }
  // Wakes every sleeping loop so that it tests its own end flag.
  void Wake() {
    { std::lock_guard lock(lock_); }  // a loop between its test and its wait is then waiting
    wake_.notify_all();
  }
  bool Stopping() {
    std::lock_guard lock(lock_);
    return stopping_;
  }
  // After a Stop: loops may start again.
  void Allow() {
    std::lock_guard lock(lock_);
    stopping_ = false;
  }
  // Wakes every loop, which ends at its next Pause or Stopping test, and
  // joins them; the group then refuses new loops until Allow.
  void Stop() {
    std::list<Entry> threads;
    {
      std::lock_guard lock(lock_);
      stopping_ = true;
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& t : threads) t.thread.join();
  }
  size_t Running() {
    std::lock_guard lock(lock_);
    size_t n = 0;
    for (const auto& t : threads_) n += t.done->load() ? 0 : 1;
    return n;
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;     // guarded by lock_
  std::list<Entry> threads_;  // guarded by lock_
};

}  // namespace fileSync
