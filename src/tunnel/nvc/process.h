// The tunnel client's control session: one per started mapping. It logs the
// mapping in on the selected relay server, keeps the control connection alive
// with heartbeats, runs a work connection for every request of the relay
// server, and reconnects with a growing wait (2, 4, ... 64 s) while the
// mapping's keep-running flag stays set. A stop clears the flag and closes
// ConnServer; the session then ends.
#pragma once

#include "base/asio.hpp"
#include "base/status.h"
#include "base/task_group.h"
#include "tunnel/client/client.h"
#include "tunnel/conn/conn.h"

namespace nvc {

// Runs one session to its end; its tasks run in `tasks`.
nv::base::awaitable<void> ControlProcess(std::shared_ptr<nv::base::TaskGroup> tasks, client::NVClientPtr rec);
// Starts ControlProcess as a task of the running "nvc" service on a strand of
// its own; false (with a warning) when that service is not running.
bool StartControlProcess(client::NVClientPtr rec);

// One connect-and-login attempt (sets the status text); the connection on success.
nv::base::awaitable<nv::base::Result<conn::ConnPtr>> sendtoServer(client::NVClientPtr rec);

}  // namespace nvc
