// Stand-ins for pages whose features come with their own subsystems: the
// file manager (non-administrators' fallback) and the relay-server page
// (administrators' home). Weak, so that the subsystem's own definition
// replaces them when it is linked.
#include "console/controllers/console.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"

namespace controllers {

__attribute__((weak)) void FileManagementGet(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  if (!s.isLogin) return LoginGet(req, res);
  ErrorGet(req, res, "文件管理尚未启用");
}

__attribute__((weak)) void GetServerHome(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  if (!s.isLogin) return LoginGet(req, res);
  if (!IsAdmin(s.username)) return FileManagementGet(req, res);
  ErrorGet(req, res, "服务器配置尚未启用");
}

}  // namespace controllers
