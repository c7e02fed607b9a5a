#include "console/controllers/setting.h"

#include <mutex>

#include "console/controllers/admin_common.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"

namespace controllers {

using namespace admin;  // NOLINT: the handlers' vocabulary

void SettingGet(Request& req, Response& res) {
  const bool api = req.Param("t") == "/api";
  Session s = GetSession(req);
  if (!s.login) return api ? Reply(res, base::Status::Fail("not login")) : LoginPage(req, res);
  if (!IsAdmin(s.user)) return api ? Reply(res, base::Status::Fail("not admin")) : FileManagerPage(req, res);
  base::json data{{"isLogin", true},
                  {"isAdmin", true},
                  {"loginUsername", s.user},
                  {"isMobile", IsMobile(req)},
                  {"settingFlag", true},
                  {"curWebport", header::gCurWebPort.load()},
                  {"curWebprotocol", header::gCurWebProtocol}};
  {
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
    // The node's own directory service is not part of this build: it never runs.
    data["BRServerStatus"] = false;
    data["selectSrvStatus"] = t.SelectServer.IsClose;
    data["ServerConfig"] = t.ServerConfig;
    data["autoUrl"] = "/file-management?user=" + s.user + "&token=" + DigestToLinkToken(b.Password);
    data["p2pServer"] = t.P2PServer;
  }
  data["flagVersion"] = FlagVersion();
  data["errCode"] = 0;
  data["errMsg"] = "success";
  if (api) return Reply(res, data);
  Page(req, res, "setting.html", data);
}

namespace {

// The common head of the four settings forms: login page without a session,
// file-manager page for a user who is not an administrator.
bool AdminOnly(Request& req, Response& res, Session& s) {
  s = GetSession(req);
  if (!s.login) {
    LoginPage(req, res);
    return false;
  }
  if (!IsAdmin(s.user)) {
    FileManagerPage(req, res);
    return false;
  }
  return true;
}

void Refuse(Response& res, const Session& s, std::string_view what, const base::Status& st) {
  userLog::SendUserLog(2, s.user, "{} failed({})", what, ReplyMapText(st));
  Reply(res, st);
}

}  // namespace

void UpdateWebProtocol(Request& req, Response& res) {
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
  userLog::SendUserLog(1, s.user, "update web protocol success");
  Reply(res, base::Status::Ok());
}

void UpdateLogConfig(Request& req, Response& res) {
  Session s;
  if (!AdminOnly(req, res, s)) return;
  base::Result<LogSettings> r =
      CheckLogConfigForm(req.PostForm("level"), req.PostForm("day"), req.PostForm("userlogday"));
  if (!r) return Refuse(res, s, "update log config", r.status());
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
  userLog::SendUserLog(1, s.user, "update log config success");
  Reply(res, base::Status::Ok());
}

void UpdatePortConfig(Request& req, Response& res) {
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
    userLog::SendUserLog(2, s.user, "update port config failed({})", st.text);
    return Reply(res, st);
  }
  {
    std::lock_guard lock(header::gConfigLock);
    header::ParseMappingPort(list);
    header::TotalData.ServerConfig.ValidPort = list;
    header::TotalData.ServerConfig.FirstAutoPort = c.port;
    header::gNextAutoPort = c.port;
  }
  header::SaveConfig();
  userLog::SendUserLog(1, s.user, "update port config success");
  Reply(res, base::Status::Ok());
}

void UpdateTmpStorage(Request& req, Response& res) {
  Session s;
  if (!AdminOnly(req, res, s)) return;
  const std::string folder = req.PostForm("tmpStorage");
  const std::string time = req.PostForm("tmpStorageTime");
  base::Result<int64_t> age = CheckTmpStorageForm(folder, time);
  if (!age) return Refuse(res, s, "update tmpStorage", age.status());
  std::string newFolder = folder;
  int64_t newAge = *age;
  if (folder == "000" && time == "000") {
    const std::string exe = utils::GetExePath();
    newFolder = exe.empty() ? "./tmpStorage" : exe + "/tmpStorage";
    newAge = 43200;
  } else if (utils::IsObjectAttribute(folder) != 0) {
    userLog::SendUserLog(3, s.user, "tmpStorage({}) unexist", folder);
    return Reply(res, base::Status::Fail("folderPath(" + folder + ") unexist"));
  }
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.BasicData.TmpStorage = newFolder;
    header::TotalData.BasicData.TmpStorageTime = newAge;
  }
  header::SaveConfig();
  userLog::SendUserLog(1, s.user, "update tmpStorage({}, {}s) success", newFolder, newAge);
  Reply(res, base::Status::Ok());
}

void CloseFileService(Request& req, Response& res) {
  Session s = GetSession(req);
  if (!s.login) return LoginPage(req, res);
  userLog::SendUserLog(1, s.user, "close file service success");
  Reply(res, base::Status::Ok());
}

void OpenFileService(Request& req, Response& res) {
  Session s = GetSession(req);
  if (!s.login) return LoginPage(req, res);
  userLog::SendUserLog(1, s.user, "open file service success");
  Reply(res, base::Status::Ok());
}

}  // namespace controllers
