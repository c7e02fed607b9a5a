#include "davserver/controllers/webdav.h"

#include <mutex>

#include "console/controllers/admin_common.h"
#include "console/controllers/localFile.h"
#include "console/oper/user.h"
#include "core/header/config.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"
#include "davserver/dav/service.h"

namespace controllers {

namespace {

// One start or stop at a time: two never compete for the port or the flag.
std::mutex gDavActionLock;

// Turns DavData.Flag to `on` and saves when it differs; a save that fails
// leaves the flag as it was and is the answer.
base::Status SetFlag(bool on) {
  bool changed = false;
  {
    std::lock_guard lock(header::gConfigLock);
    if (header::TotalData.DavData.Flag != on) {
      header::TotalData.DavData.Flag = on;
      changed = true;
    }
  }
  if (!changed) return {};
  return SaveConfigOrUndo([on] { header::TotalData.DavData.Flag = !on; });
}

}  // namespace

nv::base::json GetWebdavData(http::Request& req) {
  const Session s = GetSession(req);
  nv::base::json data{{"isLogin", true},
                      {"loginUsername", s.username},
                      {"isAdmin", true},
                      {"isMobile", MobileAgent(req)},
                      {"user", oper::UserInfoJson("webdavFile")}};
  {
    std::lock_guard lock(header::gConfigLock);
    data["isHttps"] = header::TotalData.DavData.Protocol != "http";
    data["port"] = header::TotalData.DavData.Port;
    data["flag"] = header::TotalData.DavData.Flag;
  }
  data["status"] = dav::DavRunning();
  data["webdavFlag"] = true;
  data["flagVersion"] = header::gFlagVersion.load();
  data["errCode"] = 0;
  data["errMsg"] = "success";
  return data;
}

void GetWebdav(http::Request& req, http::Response& res) {
  const nv::base::json data = GetWebdavData(req);
  userLog::SendUserLog(0, GetSession(req).username, "get webdav list");
  RenderPage(req, res, "webdav.html", data);
}

void GetWebdavInfo(http::Request& req, http::Response& res) { ReplyJson(res, GetWebdavData(req)); }

void StartWebdav(http::Request& req, http::Response& res) {
  std::lock_guard action(gDavActionLock);
  const Session s = GetSession(req);
  // Everything the form says is judged before a running server is stopped.
  int64_t port;
  const std::string portText = req.PostForm("port");
  if (!portText.empty()) {
    utils::PortCheck pc = utils::CheckPortInvaildString(portText);
    if (pc.code != 0) return SendJsonReply(res, static_cast<int>(pc.code), pc.msg);
    port = pc.port;
  } else {
    std::lock_guard lock(header::gConfigLock);
    port = header::TotalData.DavData.Port;
  }
  const std::string protocol = req.PostForm("protocol");
  if (protocol != "https" && protocol != "http") {
    userLog::SendUserLog(2, s.username, "start webdav failed, protocol({}) is error", protocol);
    return SendJsonReply(res, 1, "protocol(" + protocol + ") is error");
  }
  auto portTaken = [&] {
    userLog::SendUserLog(2, s.username, "start webdav failed, port({}) already in use", port);
    SendJsonReply(res, 1, "port already in use(" + std::to_string(port) + ")");
  };
  auto failed = [&](const base::Status& why) {
    userLog::SendUserLog(2, s.username, "start webdav({}, {}) failed", port, protocol);
    ReplyStatus(res, why);
  };
  const bool wasRunning = dav::DavRunning();
  const int64_t oldPort = dav::DavPort();
  header::DavData old;
  {
    std::lock_guard lock(header::gConfigLock);
    old = header::TotalData.DavData;
  }
  if (wasRunning) {
    // A move to another port that is taken keeps the running server.
    if (port != oldPort && utils::PortUse(port)) return portTaken();
    if (base::Status saved = SetFlag(true); !saved) return failed(saved);
    dav::StopWebdav();
  }
  if (utils::PortUse(port)) return portTaken();
  base::Status st = dav::StartDavService(port, protocol);
  if (!st || !dav::DavRunning()) return failed(base::Status::Fail("failed"));
  bool changed = false;
  {
    std::lock_guard lock(header::gConfigLock);
    header::DavData& d = header::TotalData.DavData;
    if (d.Port != port) d.Port = port, changed = true;
    if (!d.Flag) d.Flag = true, changed = true;
    if (d.Protocol != protocol) d.Protocol = protocol, changed = true;
  }
  if (changed) {
    // Unsaved, the new run would end with the next start: the old one comes back.
    st = SaveConfigOrUndo([&] { header::TotalData.DavData = old; });
    if (!st) {
      dav::StopWebdav();
      if (wasRunning) (void)dav::StartDavService(oldPort, old.Protocol);
      return failed(st);
    }
  }
  userLog::SendUserLog(1, s.username, "start webdav({}, {}) success", port, protocol);
  SendJsonReply(res, 0, "success");
}

void StopWebdav(http::Request& req, http::Response& res) {
  std::lock_guard action(gDavActionLock);
  const Session s = GetSession(req);
  if (!dav::DavRunning()) {
    (void)SetFlag(false);  // the answer is a refusal either way
    userLog::SendUserLog(2, s.username, "stop webdav, service already stop");
    return SendJsonReply(res, 1, "already stop");
  }
  // The switch is stored first: a server stopped while the file still says
  // "on" would come back at the next start.
  if (base::Status saved = SetFlag(false); !saved) {
    userLog::SendUserLog(2, s.username, "stop webdav failed");
    return ReplyStatus(res, saved);
  }
  dav::StopWebdav();
  if (dav::DavRunning()) {
    (void)SetFlag(true);
    userLog::SendUserLog(2, s.username, "stop webdav failed");
    return SendJsonReply(res, 1, "failed");
  }
  userLog::SendUserLog(1, s.username, "stop webdav success");
  SendJsonReply(res, 0, "success");
}

void UpdateUserWebdav(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
  const std::string name = req.PostForm("username");
  if (name.empty()) {
    userLog::SendUserLog(2, s.username, "update webdav user failed, name is null");
    return SendJsonReply(res, 1, "name is null");
  }
  const std::string rootDir = req.PostForm("rootDir");
  if (rootDir.empty()) {
    userLog::SendUserLog(2, s.username, "update webdav user({}) failed, rootDir is null", name);
    return SendJsonReply(res, 1, "rootDir is null");
  }
  const bool readOnly = req.PostForm("readOnly") == "yes";
  const bool noDelete = req.PostForm("noDeleteStr") == "yes";
  base::Status st = oper::UpdateWebdavUser(name, TidyRootText(rootDir), readOnly, noDelete);
  if (st) {
    userLog::SendUserLog(1, s.username, "update webdav user({}) success", name);
  } else {
    userLog::SendUserLog(2, s.username, "update webdav user({}) failed({})", name, st.text);
  }
  ReplyStatus(res, st);
}

void StopUserWebdav(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
  const std::string name = req.PostForm("username");
  if (name.empty()) {
    userLog::SendUserLog(2, s.username, "stop webdav user failed, name is null");
    return SendJsonReply(res, 1, "name is null");
  }
  base::Status st = oper::StopWebdavUser(name);
  if (st) {
    userLog::SendUserLog(1, s.username, "stop webdav user({}) success", name);
  } else {
    userLog::SendUserLog(2, s.username, "stop webdav user({}) failed({})", name, st.text);
  }
  ReplyStatus(res, st);
}

}  // namespace controllers
