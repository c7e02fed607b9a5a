// What the two proxies share: the listening socket with its accept loop and
// the sessions it spawned, the credentials pair that a start swaps in whole,
// and the comparison that takes the same time however early two texts differ.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/status.h"
#include "base/io/asio.hpp"
#include "base/io/task_group.h"

namespace proxy {

namespace base = nv::base;
using base::awaitable;
using base::tcp;

// Equal length and equal bytes, in time that depends on neither text's
// contents (both are hashed first).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Open connections one listener keeps: in all, per client address, and
// above the total for the loopback administrator (127.0.0.1 or ::1, not a
// connection this process dialled). The defaults are the HTTP layer's.
struct ListenerLimits {
  size_t max_connections;
  size_t max_client_connections;
  size_t loopback_reserve;
};
ListenerLimits DefaultListenerLimits();

// One listening port and its connections. A fixed port has a listening
// socket on every network thread (SO_REUSEPORT: the kernel shares new
// connections out among them; a port the system chooses has one). A session
// runs on a strand of its own on the thread whose socket accepted it, and
// registers its sockets' closing with the group it is given.
// Connections are admitted as every listener's are (base/io/admission.h): one
// past its client's cap, past the total cap (but for the loopback
// administrator's reserve) or past the descriptor budget is closed at once;
// past the reserve accepting waits until one closes. Start,
// StopAccepting and StopAll may be called from any thread except a network
// thread (they wait for tasks).
class Listener {
 public:
  using Session = std::function<awaitable<void>(tcp::socket client, base::TaskGroup& group)>;

  Listener() = default;
  ~Listener() { StopAll(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds "address:port" and accepts in the background; a running listener
  // stops accepting first. Fails with {1, "listen tcp <addr>:<port>: <reason>"}.
  base::Status Start(const std::string& address, uint16_t port, Session session,
                     ListenerLimits limits = DefaultListenerLimits());
  // Closes the listening socket; sessions already accepted run on.
  void StopAccepting();
  // Closes the listening socket and every session, and waits for them.
  void StopAll();
  bool accepting() const;
  uint16_t port() const;
  // Sessions alive in every run (current and stopped ones).
  int sessions() const;

 private:
  struct Run;
  mutable std::mutex mu_;
  std::shared_ptr<Run> current_;               // guarded by mu_
  std::vector<std::shared_ptr<Run>> draining_;  // guarded by mu_: stopped runs whose sessions go on
};

}  // namespace proxy
