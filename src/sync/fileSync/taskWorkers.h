// The workers of the sync tasks: one loop on a thread of its own per started
// task. A worker and its task's record share a claim; stopping the task ends
// the claim, drops it from the record and wakes the worker, which ends at its
// next test (after the transfer under way, if any). A worker whose claim has
// ended changes nothing of its task any more, so start and stop act on one
// task alone and a task never has two workers at work.
//
// Start and Stop of a task: the caller holds the lock that guards the record's
// claim (gSyncLock, exclusively). Open and Close: the engine's start and stop,
// never from a worker. Live and Pause: the worker itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "sync/fileSync/loopThreads.h"

namespace fileSync {

struct WorkerClaim {
  std::atomic<bool> ended{false};
};
using WorkerRef = std::shared_ptr<WorkerClaim>;

class TaskWorkers {
 public:
  using Body = std::function<void(const std::string& name, const WorkerRef& claim)>;
  // At most `maxThreads` threads, those of stopped workers still finishing
  // their transfer included.
  TaskWorkers(Body body, size_t maxThreads) : body_(std::move(body)), max_(maxThreads) {}

  // The engine runs: Start gives tasks workers from now on.
  void Open() {
    threads_.Allow();
    open_ = true;
  }
  // Ends every worker and waits for them; Start then gives no worker until Open.
  void Close() {
    open_ = false;
    threads_.Stop();
  }
  // Ends the worker in `slot`, if any, and starts a new one for `name`,
  // whose claim `slot` then holds. False (and `slot` empty) while the engine
  // is closed or when no thread can be had.
  bool Start(const std::string& name, WorkerRef& slot) {
    Stop(slot);
    if (!open_) return false;
    auto claim = std::make_shared<WorkerClaim>();
    if (!threads_.Spawn([body = body_, name, claim] { body(name, claim); }, max_)) return false;
    slot = std::move(claim);
    return true;
  }
  // Ends the worker in `slot`, if any; `slot` is empty afterwards.
  void Stop(WorkerRef& slot) {
    if (!slot) return;
    slot->ended = true;
    slot.reset();
    threads_.Wake();
  }
  bool IsOpen() const { return open_.load(); }
  bool Live(const WorkerClaim& claim) { return !claim.ended.load() && !threads_.Stopping(); }
  // Sleeps `ms`; false when the worker is to end.
  bool Pause(int64_t ms, const WorkerClaim& claim) { return threads_.Pause(ms, claim.ended); }

 private:
  Body body_;
  size_t max_;
  LoopThreads threads_;
  std::atomic<bool> open_{false};
};

}  // namespace fileSync
