/*
 * Serves the settings page and takes the forms that change the console's port, logging, tunnel
 * ports and temporary storage. Each update handler passes AdminOnly first, then has its form
 * fields checked as text, and writes accepted values into header::TotalData under gConfigLock. The
 * lock is held in short blocks: SaveConfig, logging and replies come after its release. A refused
 * form value ends the handler before the configuration is touched.
 */
#include "console/controllers/setting.h"

#include <mutex>

#include "console/controllers/admin_common.h"
#include "core/header/config.h"
#include "core/nvInit/services.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"

namespace controllers {

// The route decides the form of each answer: with JSON asked for, refusals are status replies;
// otherwise they are the login or file-manager page. The session test comes before IsAdmin because
// the username is empty without a session.
void SettingGet(http::Request& req, http::Response& res) {
  const bool api = IsApi(req);
  Session s = GetSession(req);
  if (!s.isLogin) return api ? ReplyStatus(res, base::Status::Fail("not login")) : LoginGet(req, res);
  if (!IsAdmin(s.username)) return api ? ReplyStatus(res, base::Status::Fail("not admin")) : FileManagementGet(req, res);
  base::json data{{"isLogin", true},
                  {"isAdmin", true},
                  {"loginUsername", s.username},
                  {"isMobile", MobileAgent(req)},
                  {"settingFlag", true},
                  {"curWebport", header::gCurWebPort.load()},
                  {"curWebprotocol", header::gCurWebProtocol}};
  // May be null, which the page sees as BRServerStatus false. The lookup is done before
  // gConfigLock is taken.
  const auto brServer = nvInit::FindService("brServer");
  {
    // The values are copied into data under one lock hold, so they belong together and the page is
    // rendered without the lock.
    std::lock_guard lock(header::gConfigLock);
    const auto& t = header::TotalData;
    const auto& b = t.BasicData;
    data["isHttps"] = b.WebProtocol == "https";
    data["webport"] = b.WebPort;
    data["officeUrl"] = b.OfficeUrl;
    data["username"] = b.Username;
    data["DCServerIP"] = b.DCIpAddr;
    data["DCServerPort"] = b.DCPort;
    data["DCServerToken"] = b.DCToken;
    data["loAuthLogin"] = b.LoAuthLogin;
    data["shareLinkUrl"] = b.ShareLinkUrl;
    data["tmpStorage"] = b.TmpStorage;
    data["tmpStorageTime"] = b.TmpStorageTime;
    data["BRServer"] = t.BRServer;
    data["logData"] = t.LogData;
    data["BRServerStatus"] = brServer && brServer->Running();
    data["selectSrvStatus"] = t.SelectServer.IsClose;
    data["ServerConfig"] = t.ServerConfig;
    data["autoUrl"] = "/file-management?user=" + s.username + "&token=" + DigestToLinkToken(b.Password);
    data["p2pServer"] = t.P2PServer;
  }
  data["flagVersion"] = header::gFlagVersion.load();
  data["errCode"] = 0;
  data["errMsg"] = "success";
  if (api) return JsonReply(res, data);
  RenderPage(req, res, "setting.html", data);
}

namespace {

// The common head of the four settings forms: login page without a session,
// file-manager page for a user who is not an administrator.
bool AdminOnly(http::Request& req, http::Response& res, Session& s) {
  // s is filled even when the result is false. After a false result the response is already
  // written, so the caller must return without replying again.
  s = GetSession(req);
  if (!s.isLogin) {
    LoginGet(req, res);
    return false;
  }
  if (!IsAdmin(s.username)) {
    FileManagementGet(req, res);
    return false;
  }
  return true;
}

// Logs and answers the same status. An empty folder, for instance, is logged as "update tmpStorage
// failed(map[errCode:1 errMsg:tmpStorage is null])".
void Refuse(http::Response& res, const Session& s, std::string_view what, const base::Status& st) {
  userLog::SendUserLog(2, s.username, "{} failed({})", what, ReplyMapText(st));
  ReplyStatus(res, st);
}

}  // namespace

// Port and protocol are stored in two steps, each saved only when its value changed; a form that
// repeats the stored values saves nothing and still succeeds. The refusals come before the first
// write, so a busy port leaves the protocol unchanged too.
void UpdateWebProtocol(http::Request& req, http::Response& res) {
  Session s;
  if (!AdminOnly(req, res, s)) return;
  const std::string protocol = req.PostForm("protocol");
  base::Result<int64_t> port = CheckWebProtocolForm(protocol, req.PostForm("webPort"));
  if (!port) return Refuse(res, s, "update web protocol", port.status());
  int64_t storedPort;
  {
    std::lock_guard lock(header::gConfigLock);
    storedPort = header::TotalData.BasicData.WebPort;
  }
  // An unchanged port skips the in-use test: with 8080 stored and 8080 sent, a change of protocol
  // alone goes through even if this console itself occupies the port.
  if (*port != storedPort) {
    if (utils::PortUse(*port)) {
      return Refuse(res, s, "update web protocol",
                    base::Status::Fail("address already in use(" + std::to_string(*port) + ")"));
    }
    {
      std::lock_guard lock(header::gConfigLock);
      header::TotalData.BasicData.WebPort = *port;
    }
    header::SaveConfig();
  }
  bool protocolChanged = false;
  {
    std::lock_guard lock(header::gConfigLock);
    if (header::TotalData.BasicData.WebProtocol != protocol) {
      header::TotalData.BasicData.WebProtocol = protocol;
      protocolChanged = true;
    }
  }
  if (protocolChanged) header::SaveConfig();
  userLog::SendUserLog(1, s.username, "update web protocol success");
  ReplyStatus(res, base::Status::Ok());
}

void UpdateLogConfig(http::Request& req, http::Response& res) {
  Session s;
  if (!AdminOnly(req, res, s)) return;
  base::Result<LogSettings> r =
      CheckLogConfigForm(req.PostForm("level"), req.PostForm("day"), req.PostForm("userlogday"));
  if (!r) return Refuse(res, s, "update log config", r.status());
  // Doubles as the changed flag and as a copy of the log destination for use after the lock. It
  // stays empty when the three values equal the stored ones, and then neither InitLog nor
  // SaveConfig runs.
  std::optional<std::string> output;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& l = header::TotalData.LogData;
    if (l.Level != r->level || l.Day != r->day || l.UserLogDay != r->userLogDay) {
      l.Level = r->level;
      l.Day = r->day;
      l.UserLogDay = r->userLogDay;
      output = l.Output;
    }
  }
  if (output) {
    nvlog::InitLog(*output == "console" ? "console" : "file", *output, r->level, r->day);
    header::SaveConfig();
  }
  userLog::SendUserLog(1, s.username, "update log config success");
  ReplyStatus(res, base::Status::Ok());
}

// Both fields are checked before either is stored, so a bad list cannot leave a new first port
// behind.
void UpdatePortConfig(http::Request& req, http::Response& res) {
  Session s;
  if (!AdminOnly(req, res, s)) return;
  const std::string first = req.PostForm("firstAutoPort");
  utils::PortCheck c = utils::CheckPortInvaildString(first);
  if (c.code != 0) {
    return Refuse(res, s, "update port config", base::Status::Fail("firstAutoConfigPort(" + first + ") is error"));
  }
  const std::string list = req.PostForm("validPort");
  if (list.empty()) return Refuse(res, s, "update port config", base::Status::Fail("validPort is null"));
  base::Status st = parseMappingPort(list);
  if (!st) {
    userLog::SendUserLog(2, s.username, "update port config failed({})", st.text);
    return ReplyStatus(res, st);
  }
  {
    // The parsed list, its text, the first port and gNextAutoPort change under one lock hold, so
    // code that takes the lock sees them match.
    std::lock_guard lock(header::gConfigLock);
    header::ParseMappingPort(list);
    header::TotalData.ServerConfig.ValidPort = list;
    header::TotalData.ServerConfig.FirstAutoPort = c.port;
    header::gNextAutoPort = c.port;
  }
  header::SaveConfig();
  userLog::SendUserLog(1, s.username, "update port config success");
  ReplyStatus(res, base::Status::Ok());
}

void UpdateTmpStorage(http::Request& req, http::Response& res) {
  Session s;
  if (!AdminOnly(req, res, s)) return;
  const std::string folder = req.PostForm("tmpStorage");
  const std::string time = req.PostForm("tmpStorageTime");
  base::Result<int64_t> age = CheckTmpStorageForm(folder, time);
  if (!age) return Refuse(res, s, "update tmpStorage", age.status());
  std::string newFolder = folder;
  int64_t newAge = *age;
  // "000" in both fields asks for the defaults: a tmpStorage folder under the program's path, and
  // 43200 seconds, which is 12 hours. This is tested first so that "000" is not looked up as a
  // folder. In one field alone it is taken literally, so an existing folder with time "000" gets
  // age 0.
  if (folder == "000" && time == "000") {
    const std::string exe = utils::GetExePath();
    newFolder = exe.empty() ? "./tmpStorage" : exe + "/tmpStorage";
    newAge = 43200;
  } else if (utils::IsObjectAttribute(folder) != 0) {
    userLog::SendUserLog(3, s.username, "tmpStorage({}) unexist", folder);
    return ReplyStatus(res, base::Status::Fail("folderPath(" + folder + ") unexist"));
  }
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.BasicData.TmpStorage = newFolder;
    header::TotalData.BasicData.TmpStorageTime = newAge;
  }
  header::SaveConfig();
  userLog::SendUserLog(1, s.username, "update tmpStorage({}, {}s) success", newFolder, newAge);
  ReplyStatus(res, base::Status::Ok());
}

void CloseFileService(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  if (!s.isLogin) return LoginGet(req, res);
  userLog::SendUserLog(1, s.username, "close file service success");
  ReplyStatus(res, base::Status::Ok());
}

void OpenFileService(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  if (!s.isLogin) return LoginGet(req, res);
  userLog::SendUserLog(1, s.username, "open file service success");
  ReplyStatus(res, base::Status::Ok());
}

}  // namespace controllers
