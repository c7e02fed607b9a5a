// The small mechanisms every network service shares: a sleep on a task
// group that the group's stop cuts short.
#pragma once

#include <chrono>

#include "base/asio.hpp"
#include "base/task_group.h"

namespace nv::base {

// Waits `d` on the calling coroutine's executor, cut short when `tasks`
// stops: true when the whole wait passed, false once the group has stopped
// (then at once, also when it had before the call). The group must outlive
// the wait; any of its tasks may call it.
awaitable<bool> Sleep(TaskGroup& tasks, std::chrono::steady_clock::duration d);

}  // namespace nv::base
