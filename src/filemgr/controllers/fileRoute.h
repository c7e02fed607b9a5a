// The file step of the console's file routes (console/controllers/access.h,
// FileStep): who calls and with which root, the file switch, the one decode
// of the path and its one resolve, and the route's own refusals. Registered
// by the route table (SetFileStep); runs on the handler's thread and blocks
// on nothing but the configuration lock.
#pragma once

#include <optional>

#include "base/http/fwd.h"
#include "console/controllers/access.h"

namespace controllers {

// The step, in this order: for a route that writes for share visitors too,
// a session account must not be read-only ({1005, "权限为只读"}); a request
// without a session names a share link in the query "id" (without one
// {1, noLogin}; a link the store does not know: its reason, no answer at all
// while the file service is off; expired: {1, "分享链接已经到期，请联系管理员"};
// its password not given: the password page; a link without editing, or
// whose owner may not write: {1, "权限不足，权限为只读"}; a link outside its
// owner's current root: {1002, ...}), and the shared object is the
// visitor's root. Then the file switch (the step's code and text), an empty
// root where the route asks, and the path resolved against the root
// (Root::Resolve: decoded once), outside {1002, "访问权限不足(" + root + ")"}.
std::optional<FileCall> FileRouteStep(const FileStep& step, http::Request& req, http::Response& res);

}  // namespace controllers
