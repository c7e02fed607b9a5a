/*
 * Lists the registered nodes for the console page and hands add, update and delete to the
 * operations in oper, whose code and text become the answer. The list is copied out of
 * header::TotalData under gConfigLock; the changing handlers touch no shared data themselves and
 * only refuse forms that lack what the operation needs.
 */
#include "sync/controllers/nodeMgmt.h"

#include <mutex>

#include "console/controllers/admin_common.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "core/header/config.h"
#include "sync/oper/nodeMgmt.h"

namespace controllers {

void GetNodeMgmt(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  json nodes = json::array();
  {
    // Held only while the rows are copied, so that rendering does not keep the configuration
    // locked.
    std::lock_guard lock(header::gConfigLock);
    for (const auto& n : header::TotalData.NodeData) {
      nodes.push_back({{"addr", n.Addr}, {"username", n.Username}, {"password", "***"}});
    }
  }
  json data{{"isLogin", true},
            {"loginUsername", s.username},
            {"data", nodes},
            {"nodeMangementFlag", true},
            {"isMobile", MobileAgent(req)}};
  RenderPage(req, res, "nodeMgmt.html", data);
}

void AddNodeMgmt(http::Request& req, http::Response& res) {
  const std::string addr = req.PostForm("addr"), user = req.PostForm("username"), pass = req.PostForm("password");
  // The first empty field in the order address, username, password decides the message.
  if (addr.empty()) return SendJsonReply(res, 1, "addr is null");
  if (user.empty()) return SendJsonReply(res, 1, "username is null");
  if (pass.empty()) return SendJsonReply(res, 1, "password is null");
  nv::base::Status st = oper::AddNodeMgmt(addr, user, pass);
  SendJsonReply(res, st.code, st.text);
}

void UpdateNodeMgmt(http::Request& req, http::Response& res) {
  const std::string addr = req.PostForm("addr"), user = req.PostForm("username"), pass = req.PostForm("password");
  if (addr.empty()) return SendJsonReply(res, 1, "addr is null");
  // "***" is what the page shows in place of a password, so together with an empty username it
  // means nothing was changed. Either field alone is enough to go on: an empty username with a new
  // password is passed to the operation as it stands.
  if (user.empty() && (pass.empty() || pass == "***")) return SendJsonReply(res, 1, "name and password not change");
  nv::base::Status st = oper::UpdateNodeMgmt(addr, user, pass);
  SendJsonReply(res, st.code, st.text);
}

void DeleteNodeMgmt(http::Request& req, http::Response& res) {
  const std::string addr = req.PostForm("addr");
  if (addr.empty()) return SendJsonReply(res, 1, "addr is null");
  nv::base::Status st = oper::DeleteNodeMgmt(addr);
  SendJsonReply(res, st.code, st.text);
}

}  // namespace controllers
