// The console's actions on the node's own relay directory service: set its
// port and token and start it, or stop it. Administrators only: without a
// session the login page, other users the file-manager page. Neither action
// writes a user-action entry. Handlers run on the handler pool, one action at
// a time.
#pragma once

#include "base/http/fwd.h"

namespace controllers {

// Form BrServerServicePort (empty: the configured port) and
// BrServerServiceToken. Answers, first failing step first:
//   the port check's {1, "illegal symbol(<text>)"} or {1, "invalid(<text>)"};
//   {1, "address already in use(<port>)"} for a taken port (stopped, or a new port while running);
//   {1, "token(<text>) is error(length 10-20)"};
//   {1, "failed"} when the service does not run afterwards (nothing stored);
//   {0, "success"}: port and token stored, switch on, saved when changed.
// A running service moves to a new port; on its own port it keeps serving and
// the new token holds from the next request.
void UpdateBrServerService(nv::base::http::Request& req, nv::base::http::Response& res);
// {0, "success"} after stopping a running service, {1, "failed"} when it
// still runs, {1, "already stop"} when it ran not; the switch goes off
// (saved when it was on) except after "failed".
void StopBrServerService(nv::base::http::Request& req, nv::base::http::Response& res);

}  // namespace controllers
