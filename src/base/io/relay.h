// The byte relay between two connected sockets (proxy tunnels): both
// directions at once, each moving one block at a time and handing it on whole
// before it takes the next, so a slow receiver holds its sender back through
// TCP itself and no direction ever holds more than one block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/io/asio.hpp"

namespace nv::base {

struct RelayOptions {
  // One block per direction when copying through this process (256 KiB keeps
  // a copying relay near a direct connection on loopback). A splicing
  // direction's block is its pipe, of 1 MiB where the system grants it.
  size_t buffer = 256 << 10;
  // Both directions silent this long: the relay closes both sockets.
  std::chrono::steady_clock::duration idle = std::chrono::minutes(10);
  // Moves the bytes through a kernel pipe (splice), so they never enter this
  // process; a direction falls back to reading and writing through a buffer
  // when the system refuses (no pipe left, splice unsupported). A direction
  // takes its pipe only once it carries more than a short exchange (a read
  // that fills 16 KiB, or 64 KiB in all): until then its bytes go through a
  // small buffer, so short-lived connections cost no pipe.
  bool splice = true;
};

struct RelayTotals {
  uint64_t a_to_b = 0;
  uint64_t b_to_a = 0;
};

// Copies a to b and b to a until both directions have ended, then closes both
// sockets. An end of stream on one side is passed on as a half-close (the
// other side's sending half is shut), and the opposite direction goes on; a
// read or write error, or the idle deadline, closes both at once. Both
// sockets must belong to the calling coroutine's executor (the connection's
// strand), and nobody else may use them meanwhile (they are switched to
// non-blocking mode); closing either from that strand (a service stop) ends
// the relay. The totals count the bytes delivered to each destination.
awaitable<RelayTotals> Relay(tcp::socket& a, tcp::socket& b, RelayOptions options = {});

// Tests: every pipe a relay asks for from now on fails, as when no descriptor
// is left (exhausting them for real starves the sanitizers' runtime too).
void RefusePipesForTesting(bool refuse);
// Tests: the pipes that relays have opened since the process started.
uint64_t PipesOpenedForTesting();

}  // namespace nv::base
