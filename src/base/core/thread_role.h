// What each thread of the process is for, and the rule that goes with it:
// a network thread runs event handlers and never blocks, a handler thread
// runs a console or WebDAV handler and never waits on an outside peer or
// on the blocking pool, a blocking thread does disk work and never waits on
// an outside peer either; outbound calls run on the control and bulk
// executors. Each pool tags the threads it starts (ThreadPool's role, the
// network threads in StartIoThreads); threads nobody tags are kOther (main,
// tests, the log writer) and may do anything.
//
// The rule is checked where it is easiest to break: an outbound fetch, a
// hand-over to a pool from a handler, a service stop. In builds with
// NV_THREAD_ROLE_CHECKS (the sanitizer build) a broken rule ends the process
// with a message naming the call and the thread's role; elsewhere the
// checks do nothing.
#pragma once

#include <string_view>

namespace nv::base {

enum class ThreadRole { kOther, kNetwork, kHandler, kBlocking, kControl, kBulk };

std::string_view RoleName(ThreadRole role);

// The calling thread's role, kOther until a pool tags it.
ThreadRole CurrentThreadRole();
// Tags the calling thread (pools, when they start a thread).
void SetThreadRole(ThreadRole role);

// The rules, named for the calls they guard. In checked builds each ends
// the process with "thread role: <what> on a <role> thread" when the calling
// thread's role breaks it; elsewhere they do nothing.
void CheckOutboundFetch();        // not on a network, handler or blocking thread
void CheckHandOverFromHandler();  // a wait on a pool: not on a handler thread
void CheckServiceStop();          // not on a network thread

}  // namespace nv::base
