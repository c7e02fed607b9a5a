/*
 * Counts running tasks and holds the callbacks that end them, both under one mutex. Once the stop
 * flag is set, no task may enter and new callbacks run at once. Both waiting forms repeat the stop
 * until the count is zero.
 */
#include "base/io/task_group.h"

#include <chrono>
#include <vector>

namespace nv::base {

TaskGroup::~TaskGroup() { StopAndWaitBlocking(); }

bool TaskGroup::Enter() {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  ++running_;
  return true;
}

void TaskGroup::Leave() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

TaskGroup::StopGuard TaskGroup::OnStop(std::function<void()> fn) {
  {
    std::unique_lock lock(mu_);
    if (!stopped_) {
      uint64_t id = next_id_++;
      on_stop_.emplace(id, std::move(fn));
      return StopGuard(this, id);
    }
  }
  // Runs on the caller's thread with mu_ released, so fn may call back into the group.
  fn();
  return StopGuard();
}

void TaskGroup::StopGuard::Release() {
  if (alive_) {
    // The mutex is recursive, so a posted fn, which runs with it held, may release its own guard.
    std::lock_guard lock(alive_->mu);
    alive_->alive = false;
  }
  alive_.reset();
  if (!group_) return;
  std::lock_guard lock(group_->mu_);
  group_->on_stop_.erase(id_);
  group_ = nullptr;
}

void TaskGroup::Stop() {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Emptying the map here means repeated stops run each callback once.
    callbacks.swap(on_stop_);
  }
  // Run outside the lock: a callback may close a socket whose task then ends.
  for (auto& [id, fn] : callbacks) {
    try {
      fn();
    } catch (...) {
      ReportUnexpected(CurrentExceptionText());
    }
  }
}

bool TaskGroup::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

int TaskGroup::size() const {
  std::lock_guard lock(mu_);
  return running_;
}

awaitable<void> TaskGroup::StopAndWait() {
  Stop();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Tasks registered after Stop() began run their callbacks at once; poll
  // until the last one has left.
  while (size() > 0) {
    Stop();
    timer.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

void TaskGroup::StopAndWaitBlocking() {
  Stop();
  std::unique_lock lock(mu_);
  while (running_ > 0) {
    lock.unlock();
    Stop();
    lock.lock();
    // Releases mu_ while waiting, so Leave can count down and wake it early.
    idle_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

}  // namespace nv::base
