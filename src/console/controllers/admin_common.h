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

using header::SaveConfigOrUndo;

inline bool MobileAgent(http::Request& req) { return IsMobile(req.Header("User-Agent")); }

}  // namespace controllers
