// The small mechanisms every network service shares: a stoppable sleep on a
// task group, the deadline of one protocol phase, and taking connections
// off a listening socket.
//
// Accepting: transient failures are retried, those of resources (out of
// descriptors, buffers or memory) after a pause that doubles while they last,
// so a shortage neither spins a core nor ends the listener; only the close of
// the acceptor (or the stop of its task group) ends accepting. What a
// listener counts and caps (connections per address, in all) stays its own:
// it decides on each socket it is handed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/io/asio.hpp"
#include "base/io/async.h"
#include "base/io/task_group.h"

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

struct AcceptOptions {
  // The executor each accepted connection lives on; empty: a new strand of
  // the next network thread.
  std::function<asio::any_io_executor()> executor;
  // Told of each failure that did not end accepting, with the pause before
  // the next try (zero: retried at once, the connection went before it was
  // taken). Runs on the accepting coroutine.
  std::function<void(const boost::system::error_code&, std::chrono::milliseconds pause)> on_failure;
  std::chrono::milliseconds first_pause{10};      // after the first resource failure in a row
  std::chrono::milliseconds longest_pause{1000};  // the doubling stops here
  // Awaited before each accept: a listener at its cap waits there for room.
  std::function<awaitable<void>()> room;
};

// Accepts one connection into `out` (on opt.executor's executor). `pause`
// is the accepting coroutine's own, kept between calls (start at zero).
// Answers an empty code with the connection, or the code that ended
// accepting: the acceptor closed (operation_aborted, bad_descriptor) or not
// listening (invalid_argument), or `tasks` (may be null) stopped during a
// pause (operation_aborted). With `peer`, the connection's remote end comes
// there from the accept itself (no getpeername(2) of its own). Call on the
// acceptor's executor.
awaitable<boost::system::error_code> AcceptOne(asio::ip::tcp::acceptor& acceptor, const AcceptOptions& opt,
                                               std::chrono::milliseconds& pause, TaskGroup* tasks,
                                               asio::ip::tcp::socket& out, asio::ip::tcp::endpoint* peer = nullptr);

// Accepts until the acceptor closes or `tasks` stops, handing each
// connection to `take`, which answers false to end accepting. A stop of
// `tasks` closes the acceptor. Answers the code that ended it (empty when
// `take` did). Run it as a task of `tasks` on the acceptor's executor.
awaitable<boost::system::error_code> AcceptLoop(asio::ip::tcp::acceptor& acceptor, TaskGroup& tasks,
                                                AcceptOptions opt, std::function<bool(asio::ip::tcp::socket)> take);

// The pause after `ec` when the previous one was `last`: zero for a
// connection that went before it was taken, else `last` doubled within
// [first, longest]. Pure; exposed for the tests.
std::chrono::milliseconds AcceptPause(const boost::system::error_code& ec, std::chrono::milliseconds last,
                                      std::chrono::milliseconds first, std::chrono::milliseconds longest);

}  // namespace nv::base
