/*
 * Keeps one process-wide set of intervals behind a mutex; callers exchange whole copies, so no
 * reference escapes the lock.
 */
#include "tunnel/msg/timing.h"

#include <mutex>

namespace msg {
namespace {
std::mutex gTimingsLock;
Timings gTimings;  // guarded by gTimingsLock
}  // namespace

Timings GetTimings() {
  std::lock_guard lock(gTimingsLock);
  return gTimings;
}

void SetTimings(const Timings& t) {
  std::lock_guard lock(gTimingsLock);
  gTimings = t;
}

}  // namespace msg
