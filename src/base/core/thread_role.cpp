/*
 * Keeps one role per thread in a thread-local variable and, in checked builds, aborts the process
 * when a guarded call runs under a role its rule forbids. A check reads only the calling thread's
 * own tag, so no lock is needed.
 */
#include "base/core/thread_role.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace nv::base {

namespace {
thread_local ThreadRole tRole = ThreadRole::kOther;
}  // namespace

std::string_view RoleName(ThreadRole role) {
  switch (role) {
    case ThreadRole::kNetwork: return "network";
    case ThreadRole::kHandler: return "handler";
    case ThreadRole::kBlocking: return "blocking";
    case ThreadRole::kControl: return "control";
    case ThreadRole::kBulk: return "bulk";
    // Without a default case a compiler can warn about a role that has no name here; kOther and
    // values outside the enum reach the return below.
    case ThreadRole::kOther: break;
  }
  return "other";
}

ThreadRole CurrentThreadRole() { return tRole; }

void SetThreadRole(ThreadRole role) { tRole = role; }

#ifdef NV_THREAD_ROLE_CHECKS
namespace {

void ForbidOn(std::string_view what, std::initializer_list<ThreadRole> forbidden) {
  const ThreadRole mine = tRole;
  for (ThreadRole r : forbidden) {
    if (r != mine) continue;
    const std::string_view name = RoleName(mine);
    std::fprintf(stderr, "thread role: %.*s on a %.*s thread\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(name.size()), name.data());
    // abort() need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace

void CheckOutboundFetch() {
  ForbidOn("an outbound fetch", {ThreadRole::kNetwork, ThreadRole::kHandler, ThreadRole::kBlocking});
}
void CheckHandOverFromHandler() { ForbidOn("a wait on a pool", {ThreadRole::kHandler}); }
void CheckServiceStop() { ForbidOn("a service stop", {ThreadRole::kNetwork}); }
#else
void CheckOutboundFetch() {}
void CheckHandOverFromHandler() {}
void CheckServiceStop() {}
#endif

}  // namespace nv::base
