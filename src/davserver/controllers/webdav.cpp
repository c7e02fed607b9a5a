/*
 * Answers the console's requests to show, start and stop the WebDAV server and to change one
 * account's access to it. Starting and stopping are described as callbacks in nvInit::SwitchSteps
 * and handed to nvInit::SwitchService, whose status becomes the reply. The callbacks share the
 * handler's locals by reference: what validate and apply fill in, undo, store and the final log
 * line read. The settings in TotalData.DavData are touched under gConfigLock, in short scopes that
 * end before a port is tested or the configuration is saved.
 */
#include "davserver/controllers/webdav.h"

#include <mutex>
#include <utility>

#include "console/controllers/admin_common.h"
#include "console/controllers/localFile.h"
#include "console/oper/user.h"
#include "core/header/config.h"
#include "core/nvInit/services.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"
#include "davserver/dav/service.h"

namespace controllers {

namespace {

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
  // This point is reached only when the flag differed from `on`, so the old value to put back is
  // exactly !on.
  return SaveConfigOrUndo([on] { header::TotalData.DavData.Flag = !on; });
}

}  // namespace

nv::base::json GetWebdavData(http::Request& req) {
  const Session s = GetSession(req);
  // isLogin and isAdmin are constants because the route admits administrators only.
  nv::base::json data{{"isLogin", true},
                      {"loginUsername", s.username},
                      {"isAdmin", true},
                      {"isMobile", MobileAgent(req)},
                      {"user", oper::UserInfoJson("webdavFile")}};
  {
    // One hold of the lock keeps protocol, port and flag from the same moment. They are the saved
    // settings; "status" below tells whether the server runs now, and the two can disagree.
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

// Gives the same data as the page, but leaves no entry in the user log.
void GetWebdavInfo(http::Request& req, http::Response& res) { ReplyJson(res, GetWebdavData(req)); }

void StartWebdav(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
  // Set by validate and read by the later steps and the log lines.
  int64_t port = 0;
  const std::string protocol = req.PostForm("protocol");
  // Captures port by reference, so the message names the port as it stands at the call, not the 0
  // it starts with.
  auto portTaken = [&] {
    userLog::SendUserLog(2, s.username, "start webdav failed, port({}) already in use", port);
    return base::Status::Fail("port already in use(" + std::to_string(port) + ")");
  };
  // The settings as they were, copied by apply; undo and store rely on it and make sense only
  // after apply has run.
  header::DavData before;
  nvInit::SwitchSteps steps;
  // Everything the form says is judged before a running server is stopped.
  steps.validate = [&]() -> std::optional<base::Status> {
    const std::string portText = req.PostForm("port");
    // An empty port field means the configured port is kept.
    if (!portText.empty()) {
      utils::PortCheck pc = utils::CheckPortInvaildString(portText);
      if (pc.code != 0) return base::Status{static_cast<int>(pc.code), pc.msg};
      port = pc.port;
    } else {
      std::lock_guard lock(header::gConfigLock);
      port = header::TotalData.DavData.Port;
    }
    if (protocol != "https" && protocol != "http") {
      userLog::SendUserLog(2, s.username, "start webdav failed, protocol({}) is error", protocol);
      return base::Status::Fail("protocol(" + protocol + ") is error");
    }
    if (dav::DavRunning()) {
      // A move to another port that is taken keeps the running server.
      if (port != dav::DavPort() && utils::PortUse(port)) return portTaken();
      // A server can be running while its saved flag is off. Turning it on here means a failed
      // save ends the request early, and apply then copies the flag as already on.
      if (base::Status saved = SetFlag(true); !saved) return saved;
    }
    return std::nullopt;
  };
  steps.apply = [&]() -> std::optional<base::Status> {
    // Validate tests nothing when no server runs and skips the server's own port when one does, so
    // this is the test that covers those cases. It comes before the lock because PortUse must not
    // be called while gConfigLock is held.
    if (utils::PortUse(port)) return portTaken();
    std::lock_guard lock(header::gConfigLock);
    header::DavData& d = header::TotalData.DavData;
    before = d;
    d.Port = port;
    d.Protocol = protocol;
    return std::nullopt;
  };
  steps.undo = [&] {
    std::lock_guard lock(header::gConfigLock);
    // Only port and protocol go back, as apply changed nothing else.
    header::TotalData.DavData.Port = before.Port;
    header::TotalData.DavData.Protocol = before.Protocol;
  };
  steps.store = [&] {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.DavData.Flag = true;
    // Tells whether anything differs from the settings before the start; the same port and
    // protocol with the flag already on give false.
    return before.Port != port || !before.Flag || before.Protocol != protocol;
  };
  base::Status st = nvInit::SwitchService(*dav::WebdavService(), steps);
  if (st.ok()) {
    userLog::SendUserLog(1, s.username, "start webdav({}, {}) success", port, protocol);
    return SendJsonReply(res, 0, "success");
  }
  // portTaken and the protocol check have written their own log line under other texts; matching
  // the text here avoids a second line for them.
  if (st.text == "failed" || st.text.starts_with("save config failed"))
    userLog::SendUserLog(2, s.username, "start webdav({}, {}) failed", port, protocol);
  SendJsonReply(res, static_cast<int>(st.code), st.text);
}

void StopWebdav(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
  nvInit::SwitchSteps steps;
  // With no server running the saved flag may still be on, so it is cleared although the request
  // is refused.
  steps.validate = [&]() -> std::optional<base::Status> {
    if (dav::DavRunning()) return std::nullopt;
    (void)SetFlag(false);  // the answer is a refusal either way
    userLog::SendUserLog(2, s.username, "stop webdav, service already stop");
    return base::Status::Fail("already stop");
  };
  // Makes this switch a stop with no start after it.
  steps.start = false;
  steps.store = [] {
    std::lock_guard lock(header::gConfigLock);
    // Turns the flag off and answers its old value in one step, so true means that the setting
    // changed.
    return std::exchange(header::TotalData.DavData.Flag, false);
  };
  base::Status st = nvInit::SwitchService(*dav::WebdavService(), steps);
  if (st.ok()) {
    userLog::SendUserLog(1, s.username, "stop webdav success");
    return SendJsonReply(res, 0, "success");
  }
  if (st.text == "failed" || st.text.starts_with("save config failed"))
    userLog::SendUserLog(2, s.username, "stop webdav failed");
  SendJsonReply(res, static_cast<int>(st.code), st.text);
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
  // Only the exact text "yes" sets a right; other values, such as "on" or "YES", count as no.
  const bool readOnly = req.PostForm("readOnly") == "yes";
  const bool noDelete = req.PostForm("noDeleteStr") == "yes";
  // The handler does not touch the WebDAV user table itself; that table follows the account
  // operations through the account hook.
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
    // The log names the account and the reason, and the same status goes to the caller below.
    userLog::SendUserLog(2, s.username, "stop webdav user({}) failed({})", name, st.text);
  }
  ReplyStatus(res, st);
}

}  // namespace controllers
