// Small helpers of the administration handlers beside session.h and reply.h.
#pragma once

#include <mutex>

#include "base/http/request.h"
#include "base/status.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "core/header/config.h"

namespace controllers {

// The JSON reply of an operation's answer: {code, text}, "success" for 0.
inline void ReplyStatus(http::Response& res, const base::Status& st) {
  SendJsonReply(res, st.code, st.ok() ? std::string_view("success") : std::string_view(st.text));
}

// Saves the configuration after a change made under gConfigLock. When the
// file cannot be written (a full disk), `undo` puts the change back under the
// lock, so that the running configuration stays what the file holds, and
// the answer is the refusal {1, "save config failed(<the write's text>)"}.
template <class Undo>
base::Status SaveConfigOrUndo(Undo&& undo) {
  base::Status st = header::SaveConfigStatus();
  if (st) return st;
  {
    std::lock_guard lock(header::gConfigLock);
    undo();
  }
  return base::Status::Fail("save config failed(" + st.text + ")");
}

inline bool MobileAgent(http::Request& req) { return IsMobile(req.Header("User-Agent")); }

}  // namespace controllers
