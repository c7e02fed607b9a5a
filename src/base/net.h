// The small mechanisms every network service shares: a stoppable sleep on a
// task group, and the deadline of one protocol phase.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/asio.hpp"
#include "base/async.h"
#include "base/task_group.h"

namespace nv::base {

// Waits `d` on the calling coroutine's executor, cut short when `tasks`
// stops: true when the whole wait passed, false once the group has stopped
// (then at once, also when it had before the call). The group must outlive
// the wait; any of its tasks may call it.
awaitable<bool> Sleep(TaskGroup& tasks, std::chrono::steady_clock::duration d);

// The deadline of one phase of a protocol: `on_expire` runs on `ex` when the
// Deadline still lives `d` after it was made, and never once it is gone. It
// closes or cancels the phase's I/O object, so the awaited operation ends
// with an error. Make and destroy it on `ex` (the connection's strand).
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration d, std::function<void()> on_expire)
      : dog_(ex, std::move(on_expire)) {
    dog_.Arm(d);
  }

 private:
  Watchdog dog_;
};

// An expiry that closes `io` (a socket or an acceptor), held until then.
template <class Io>
std::function<void()> CloseOnExpiry(std::shared_ptr<Io> io) {
  return [io = std::move(io)] {
    boost::system::error_code ignored;
    io->close(ignored);
  };
}

}  // namespace nv::base
