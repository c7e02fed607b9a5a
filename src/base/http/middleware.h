// The frame that the console and the relay directory put around their
// routers: cross-origin answers (a preflight is answered here), recovery
// (an unexpected exception of a handler is printed on standard error as
// "[Recovery] panic recovered: <what>" and answered 500 with the connection
// closed) and one access line per request, handed to the caller's log queue
// so that a stalled reader of the log never holds a handler thread:
//   [TAG] 2024/01/02 - 15:04:05 | 200 |      1.234ms |       127.0.0.1 | GET     "/target"
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/server.h"

namespace nv::base::http {

struct FrameOptions {
  std::string tag;  // of the access lines, "WEB"
  enum class Cors {
    kAnyOrigin,   // "Access-Control-Allow-Origin: *", not for a page of the request's own Host
    kEchoOrigin,  // the request's Origin allowed back, for any origin
  } cors = Cors::kAnyOrigin;
  // Runs after the cross-origin step, before the router; true when it
  // answered the request (a refusal).
  std::function<bool(Request&, Response&)> guard;
  // A StatusError out of a handler is answered with its status and text
  // (plain text), else it is recovered like any other exception.
  bool answer_status_errors = false;
  // The client and the target the access line shows; empty: the peer's
  // address and the raw target.
  std::function<std::string(const Request&)> client;
  std::function<std::string(std::string_view target)> target;
  // Takes each access line (ending in "\n"), valid for the call only; never
  // blocks. Required.
  std::function<void(std::string_view line)> write;
};

// `inner` (the router's dispatch) inside the frame.
Handler Frame(FrameOptions opt, Handler inner);

// The access line of these values, "\n" included, appended to `out`: the
// stamp as given, `ms` with three decimals.
void AppendAccessLine(std::string& out, std::string_view tag, std::string_view stamp, int status, double ms,
                      std::string_view client, std::string_view method, std::string_view target);

}  // namespace nv::base::http
