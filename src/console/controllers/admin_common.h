// Small helpers of the administration handlers beside session.h and reply.h.
#pragma once

#include <mutex>

#include "base/core/status.h"
#include "base/http/request.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "core/header/config.h"
#include "core/userLog/log.h"

namespace controllers {

// The JSON reply of an operation's answer: {code, text}, "success" for 0.
inline void ReplyStatus(http::Response& res, const base::Status& st) {
  SendJsonReply(res, st.code, st.ok() ? std::string_view("success") : std::string_view(st.text));
}

using header::SaveConfigOrUndo;

// A switch action on one flag of BasicData: sets it to `on` and saves the
// configuration when it changed (a failed save puts the flag back, logs
// "<what> failed(<text>)" at level 2 and answers that failure); otherwise
// logs "<what> success" at level 1, also when nothing changed, and answers
// {0, "success"}.
inline void SwitchBasicFlag(http::Request& req, http::Response& res, bool header::BasicData::*flag, bool on,
                            std::string_view what) {
  const Session s = GetSession(req);
  bool changed = false;
  {
    std::lock_guard lock(header::gConfigLock);
    bool& value = header::TotalData.BasicData.*flag;
    changed = value != on;
    value = on;
  }
  if (changed) {
    base::Status st = SaveConfigOrUndo([flag, on] { header::TotalData.BasicData.*flag = !on; });
    if (!st) {
      userLog::SendUserLog(2, s.username, "{} failed({})", what, st.text);
      return ReplyStatus(res, st);
    }
  }
  userLog::SendUserLog(1, s.username, "{} success", what);
  ReplyStatus(res, base::Status::Ok());
}

inline bool MobileAgent(http::Request& req) { return IsMobile(req.Header("User-Agent")); }

}  // namespace controllers
