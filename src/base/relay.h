// The byte relay between two connected sockets (proxy tunnels): both
// directions at once, each reading large blocks and writing a block whole
// before it reads again, so a slow receiver holds its sender back through
// TCP itself and no direction ever buffers more than one block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/asio.hpp"

namespace nv::base {

struct RelayOptions {
  size_t buffer = 256 << 10;  // one block per direction: 256 KiB keeps loopback near a direct connection
  // Both directions silent this long: the relay closes both sockets.
  std::chrono::steady_clock::duration idle = std::chrono::minutes(10);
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
// strand), and nobody else may use them meanwhile; closing either from that
// strand (a service stop) ends the relay.
awaitable<RelayTotals> Relay(tcp::socket& a, tcp::socket& b, RelayOptions options = {});

}  // namespace nv::base
