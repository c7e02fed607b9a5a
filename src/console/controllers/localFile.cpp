/*
 * Shows the local-file page and carries out its actions. The page handler gathers account data and
 * the switch state and renders them; the two service handlers flip one shared configuration flag
 * under the configuration lock; the two account handlers check the form and hand the change to the
 * oper functions. Each action is recorded in the user-action log under the session's name and
 * answered with the status it ended in.
 */
#include "console/controllers/localFile.h"

#include <mutex>

#include "base/core/text.h"
#include "console/controllers/admin_common.h"
#include "console/oper/user.h"
#include "core/header/config.h"
#include "core/userLog/log.h"

namespace controllers {

std::string TidyRootText(std::string_view root) {
  // A lone "/" is a complete root, so it returns before the trim can touch it.
  if (root == "/") return std::string(root);
  // Folding comes before the trim, so that a closing backslash is already a slash when trailing
  // ones are cut: "D:\data\" becomes "D:/data/" and then "D:/data".
  const std::string folded = base::FoldSlashes(root, {.backslash = true, .pairs = true});
  return std::string(base::TrimTrailingSlashes(folded));
}

void GetLocalFile(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
  // isLogin and isAdmin are fixed values, not looked up, so this handler must be reached only by a
  // logged-in administrator.
  base::json data{{"isLogin", true},
                  {"loginUsername", s.username},
                  {"isAdmin", true},
                  {"isMobile", MobileAgent(req)},
                  {"path", req.Query("path")},
                  {"user", oper::UserInfoJson("localFile")}};
  {
    // One lock over both reads gives the page a switch and a link prefix of the same moment;
    // rendering waits until it is released.
    std::lock_guard lock(header::gConfigLock);
    data["fileSwitch"] = header::TotalData.BasicData.FileSwitch;
    data["shareLinkUrl"] = header::TotalData.BasicData.ShareLinkUrl;
  }
  data["localFileFlag"] = true;
  data["flagVersion"] = header::gFlagVersion.load();
  data["errCode"] = 0;
  data["errMsg"] = "success";
  RenderPage(req, res, "localFile.html", data);
}


void StartLocalFileService(http::Request& req, http::Response& res) {
  // The last argument is the stem of the log line: "start local file success", or "start local
  // file failed(...)" with the save's error.
  SwitchBasicFlag(req, res, &header::BasicData::FileSwitch, true, "start local file");
}
void StopLocalFileService(http::Request& req, http::Response& res) {
  SwitchBasicFlag(req, res, &header::BasicData::FileSwitch, false, "stop local file");
}

void UpdateUserLocalFile(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
  // Logs and answers a refusal with the same text, before any account is touched.
  auto refuse = [&](const char* why) {
    userLog::SendUserLog(2, s.username, "update user local file failed, {}", why);
    ReplyStatus(res, base::Status::Fail(why));
  };
  const std::string name = req.PostForm("username");
  if (name.empty()) return refuse("localUserName is null");
  const std::string rootDir = req.PostForm("rootDir");
  if (rootDir.empty()) return refuse("rootDir is null");
  // Only the exact text "yes" sets a right's flag. A field left out of the form counts as false,
  // so a caller has to send both flags each time, not just the changed one.
  const bool readOnly = req.PostForm("readOnly") == "yes";
  const bool noDelete = req.PostForm("noDeleteStr") == "yes";
  base::Status st = oper::UpdateLocalUser(name, TidyRootText(rootDir), readOnly, noDelete);
  if (st) {
    userLog::SendUserLog(1, s.username, "update user({}) local file success", name);
  } else {
    userLog::SendUserLog(2, s.username, "update user({}) local file failed({})", name, st.text);
  }
  ReplyStatus(res, st);
}

void StopUserLocalFile(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
  const std::string name = req.PostForm("username");
  if (name.empty()) {
    userLog::SendUserLog(2, s.username, "update user local file failed, localUserName is null");
    return ReplyStatus(res, base::Status::Fail("localUserName is null"));
  }
  // Only an empty name is caught above; the result for any other name comes from this call and is
  // passed on to the client unchanged.
  base::Status st = oper::StopLocalUser(name);
  if (st) {
    userLog::SendUserLog(1, s.username, "stop user({}) local file success", name);
  } else {
    userLog::SendUserLog(2, s.username, "stop user({}) local file failed({})", name, st.text);
  }
  ReplyStatus(res, st);
}

}  // namespace controllers
