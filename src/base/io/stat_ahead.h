// The look-ahead of a listing: the entries of a folder are looked at (stat
// and the like) on the blocking pool while the listing goes on, so the
// kernel's part overlaps the reading of the folder or the writing of the
// answer. The caller cuts the entries into runs, hands each run over once it
// is complete, and asks for a run when it needs it: a run nobody has begun
// by then is looked at by the caller itself, so the caller never waits for a
// helper to start, only for runs already begun. Helpers come from the
// blocking pool, at most `helpers` at a time; a helper takes runs in order
// until none is waiting and leaves, and the next run handed over sends
// another. One caller thread; the looks run on that thread and on helpers.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "base/io/asio.hpp"
#include "base/io/runtime.h"

namespace nv::base {

// `Run` is a small value naming a run's entries (a pointer and a count, a
// shared window); what `look` finds goes where the run points. The entries
// stay where they are until their run is looked at or the look-ahead is
// dropped.
template <class Run>
class StatAhead {
 public:
  using Look = std::function<void(const Run&)>;

  StatAhead(size_t helpers, Look look) : s_(std::make_shared<Shared>()) {
    s_->helpers_max = helpers;
    s_->look = std::move(look);
  }
  StatAhead(const StatAhead&) = delete;
  StatAhead& operator=(const StatAhead&) = delete;
  // Runs not begun are left alone; those being looked at are waited for,
  // so nothing touches the entries afterwards.
  ~StatAhead() { Drop(); }

  // Hands over the next run; answers its number (0, 1, ...). With
  // `callerNext` the caller turns to the runs itself at once (Ready,
  // Finish): a helper is sent only when another run waits beside the one
  // the caller takes.
  size_t Hand(Run run, bool callerNext = false) {
    std::lock_guard lock(s_->m);
    s_->runs.push_back(std::move(run));
    s_->done.push_back(false);
    const size_t waiting = s_->runs.size() - s_->next;
    if (s_->helpers < s_->helpers_max && (!callerNext || waiting >= 2)) {
      ++s_->helpers;
      asio::post(BlockingPool(), [s = s_] {
        std::unique_lock lock(s->m);
        s->Work(lock, kAll);
        --s->helpers;
      });
    }
    return s_->runs.size() - 1;
  }

  // Run `n` (handed over) looked at: the caller looks at it, and at the
  // runs before it not begun, itself; a run a helper has begun is waited for.
  void Ready(size_t n) {
    std::unique_lock lock(s_->m);
    s_->Work(lock, n + 1);
    s_->cv.wait(lock, [this, n] { return s_->done[n]; });
  }

  // Every run handed over looked at.
  void Finish() {
    std::unique_lock lock(s_->m);
    s_->Work(lock, kAll);
    s_->cv.wait(lock, [this] { return s_->looking == 0; });
  }

  // No run is begun any more; waits for those being looked at.
  void Drop() {
    std::unique_lock lock(s_->m);
    s_->next = s_->runs.size();
    s_->cv.wait(lock, [this] { return s_->looking == 0; });
  }

 private:
  static constexpr size_t kAll = std::numeric_limits<size_t>::max();
  // Shared with the helpers: one that comes after the runs are over finds
  // none waiting and touches nothing but this.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;  // a run is done
    Look look;
    size_t helpers_max = 0;
    std::deque<Run> runs;     // guarded by m; a run is let go once looked at
    std::deque<bool> done;    // guarded by m
    size_t next = 0;          // guarded by m: the first run not begun
    size_t looking = 0;       // guarded by m: runs begun and not done
    size_t helpers = 0;       // guarded by m: helpers sent and not gone
    // Looks at the runs before `until` not begun, with `lock` held
    // between them.
    void Work(std::unique_lock<std::mutex>& lock, size_t until) {
      while (next < runs.size() && next < until) {
        const size_t i = next++;
        const Run run = std::exchange(runs[i], Run{});
        ++looking;
        lock.unlock();
        look(run);
        lock.lock();
        --looking;
        done[i] = true;
        cv.notify_all();
      }
    }
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace nv::base
