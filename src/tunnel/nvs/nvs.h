// The tunnel server's control service: the listener on the control port of
// the node's own tunnel server, the handling of every connection that arrives
// there (control logins and work-connection logins), the login check with its
// answer codes, the automatic choice of a mapping port, and the reader, writer
// and notice tasks of each working control connection.
#pragma once

#include <cstdint>
#include <string>

#include "base/asio.hpp"
#include "tunnel/conn/conn.h"
#include "tunnel/msg/msg.h"

namespace nvs {

// "not connect" at start and after a stop, "success" while the control
// listener runs, "failed" after a listen failure.
std::string GetControlStatus();

// Listens on the configured control port and handles every connection until
// StopNVSService; does nothing when the switch is off or the service already
// runs ("nvs(ip:port) switch is off"). Start it as a task of its own.
nv::base::awaitable<void> StartNVSService();
// Closes the control listener; established control connections, their
// mapping ports and pipes keep running.
void StopNVSService();
// The port the control listener is bound to, 0 when none (tests bind port 0).
int ListeningPort();

struct AuthResult {
  int64_t code = 0;
  std::string text;
  bool digestValid = false;
};
// The login check (answer table of the control protocol). For a control login
// that asked for port 0 it writes the chosen port into req.MappingPort. A
// working control login opens the mapping port with its accept task on `ex`.
AuthResult authProcess(msg::ChannelResquest& req, const conn::ConnPtr& c, const asio::any_io_executor& ex);

}  // namespace nvs
