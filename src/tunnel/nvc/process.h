// The tunnel client's control session: one per started mapping. It logs the
// mapping in on the selected relay server, keeps the control connection alive
// with heartbeats, runs a work connection for every request of the relay
// server, and reconnects with a growing wait (2, 4, ... 64 s) while the
// mapping's keep-running flag stays set. A stop clears the flag and closes
// ConnServer; the session then ends.
#pragma once

#include "base/core/status.h"
#include "base/io/asio.hpp"
#include "base/io/task_group.h"
#include "tunnel/client/client.h"
#include "tunnel/conn/conn.h"

namespace nvc {

// Runs session number `session` of the record to its end; its tasks run in
// `tasks`. A first login that fails is tried again on the reconnect waits
// (2, 4, ... 64 s) for as long as the keep-running flag stays set.
nv::base::awaitable<void> ControlProcess(std::shared_ptr<nv::base::TaskGroup> tasks, client::NVClientPtr rec,
                                         uint64_t session);
// Opens a new session number for the record (marking it running) and starts
// ControlProcess as a task of the running "nvc" service on a strand of its
// own; false (with a warning) when that service is not running.
bool StartControlProcess(client::NVClientPtr rec);
// Ends the record's current session: clears the keep-running flag, retires
// the session number and takes the control connection away (answered, null
// when there was none). The caller holds gMappingClientsLock and closes the
// connection once it has released it.
conn::ConnPtr EndSessionLocked(client::NVClient& rec);

// One connect-and-login attempt (sets the status text); the connection on success.
nv::base::awaitable<nv::base::Result<conn::ConnPtr>> sendtoServer(client::NVClientPtr rec);

}  // namespace nvc
