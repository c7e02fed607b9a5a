// The tunnel server's control service: the listener on the control port of
// the node's own tunnel server, the handling of every connection that arrives
// there (control logins and work-connection logins), the login check with its
// answer codes, the automatic choice of a mapping port, and the reader, writer
// and notice tasks of each working control connection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/io/admission.h"
#include "base/io/asio.hpp"
#include "base/io/task_group.h"
#include "core/nvInit/services.h"
#include "tunnel/conn/conn.h"
#include "tunnel/msg/msg.h"

namespace nvs {

// The tunnel server as a service, registered as "nvs". Start listens on the
// configured control port at once (when the switch is on) and accepts until
// stopped; Stop closes the control listener, every mapping port, control and
// work connection and pipe, and waits for all of their tasks.
class NvsService : public nvInit::Service {
 public:
  std::string_view Name() const override { return "nvs"; }
  // Switch off: logs "nvs(ip:port) switch is off" and succeeds without running.
  // A listen failure logs "Create server listener error, ..." and sets "failed".
  nv::base::Status Start() override;
  void Stop() override;
  bool Running() const override;
  std::string StatusText() const override { return ControlStatus(); }

  // "not connect" at start and after a stop, "success" while the control
  // listener runs, "failed" after a listen failure.
  std::string ControlStatus() const;
  // Closes the control listener only; established control connections, their
  // mapping ports and pipes keep running.
  void StopListener();
  // The port the control listener is bound to, 0 when none.
  int ListeningPort() const;

 private:
  void StopLocked();  // with start_mu_ held

  std::mutex start_mu_;  // one Start or Stop at a time
  mutable std::mutex mu_;
  std::string status_ = "not connect";              // guarded by mu_
  std::vector<conn::ListenerPtr> listeners_;        // guarded by mu_: one per network thread
  std::shared_ptr<nv::base::TaskGroup> tasks_;      // guarded by mu_; a fresh group per start
};

// The operations on the registered "nvs" service (none registered: "not
// connect", nothing, 0).
std::string GetControlStatus();
// Starts the service unless its switch is off or it already runs; both of
// those log "nvs(ip:port) switch is off" and change nothing.
void StartNVSService();
// Closes the control listener (StopListener).
void StopNVSService();
int ListeningPort();

struct AuthResult {
  int64_t code = 0;
  std::string text;
  bool digestValid = false;
  // A work login that found its user waiting: their pipe, for the work
  // connection's task to run.
  std::shared_ptr<nv::base::awaitable<void>> pipe;
};
// The login check (answer table of the control protocol). For a control login
// that asked for port 0 it writes the chosen port into req.MappingPort. A
// working control login opens the mapping port with its accept task on `ex`,
// in the service's task group `tasks`.
// A work connection that joins its mapping's pool takes `ticket` (its place
// in the control port's admission) with it.
AuthResult authProcess(msg::ChannelResquest& req, const conn::ConnPtr& c, const asio::any_io_executor& ex,
                       const std::shared_ptr<nv::base::TaskGroup>& tasks,
                       std::shared_ptr<nv::base::Admission::Ticket> ticket);

}  // namespace nvs
