#include "console/controllers/setting.h"

#include <mutex>

#include "console/controllers/admin_common.h"
#include "core/header/config.h"
#include "core/header/tmp_storage.h"
#include "core/nvInit/services.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"

namespace controllers {

void SettingGet(http::Request& req, http::Response& res) {
  const bool api = IsApi(req);
  const Session s = GetSession(req);
  base::json data{{"isLogin", true},
                  {"isAdmin", true},
                  {"loginUsername", s.username},
                  {"isMobile", MobileAgent(req)},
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
    data["selectSrvStatus"] = t.SelectServer.IsClose;
    data["ServerConfig"] = t.ServerConfig;
    data["autoUrl"] = "/file-management?user=" + s.username + "&token=" + DigestToLinkToken(b.Password);
    data["p2pServer"] = t.P2PServer;
  }
  // The node's own relay directory service, as its registered service reports it.
  auto brServer = nvInit::FindService("brServer");
  data["BRServerStatus"] = brServer && brServer->Running();
  data["flagVersion"] = header::gFlagVersion.load();
  data["errCode"] = 0;
  data["errMsg"] = "success";
  if (api) return JsonReply(res, data);
  RenderPage(req, res, "setting.html", data);
}

namespace {

void Refuse(http::Response& res, const Session& s, std::string_view what, const base::Status& st) {
  userLog::SendUserLog(2, s.username, "{} failed({})", what, ReplyMapText(st));
  ReplyStatus(res, st);
}

}  // namespace

void UpdateWebProtocol(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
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
    base::Status st = SaveConfigOrUndo([storedPort] { header::TotalData.BasicData.WebPort = storedPort; });
    if (!st) return Refuse(res, s, "update web protocol", st);
  }
  std::optional<std::string> oldProtocol;
  {
    std::lock_guard lock(header::gConfigLock);
    if (header::TotalData.BasicData.WebProtocol != protocol) {
      oldProtocol = header::TotalData.BasicData.WebProtocol;
      header::TotalData.BasicData.WebProtocol = protocol;
    }
  }
  if (oldProtocol) {
    base::Status st = SaveConfigOrUndo([&] { header::TotalData.BasicData.WebProtocol = *oldProtocol; });
    if (!st) return Refuse(res, s, "update web protocol", st);
  }
  userLog::SendUserLog(1, s.username, "update web protocol success");
  ReplyStatus(res, base::Status::Ok());
}

void UpdateLogConfig(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
  base::Result<LogSettings> r =
      CheckLogConfigForm(req.PostForm("level"), req.PostForm("day"), req.PostForm("userlogday"));
  if (!r) return Refuse(res, s, "update log config", r.status());
  std::optional<std::string> output;
  header::LogData old;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& l = header::TotalData.LogData;
    if (l.Level != r->level || l.Day != r->day || l.UserLogDay != r->userLogDay) {
      old = l;
      l.Level = r->level;
      l.Day = r->day;
      l.UserLogDay = r->userLogDay;
      output = l.Output;
    }
  }
  if (output) {
    base::Status st = SaveConfigOrUndo([&] {
      auto& l = header::TotalData.LogData;
      l.Level = old.Level;
      l.Day = old.Day;
      l.UserLogDay = old.UserLogDay;
    });
    if (!st) return Refuse(res, s, "update log config", st);
    nvlog::InitLog(*output == "console" ? "console" : "file", *output, r->level, r->day);
  }
  userLog::SendUserLog(1, s.username, "update log config success");
  ReplyStatus(res, base::Status::Ok());
}

void UpdatePortConfig(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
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
  std::string oldList;
  int64_t oldFirst, oldNext;
  {
    std::lock_guard lock(header::gConfigLock);
    oldList = header::TotalData.ServerConfig.ValidPort;
    oldFirst = header::TotalData.ServerConfig.FirstAutoPort;
    oldNext = header::gNextAutoPort;
    header::ParseMappingPort(list);
    header::TotalData.ServerConfig.ValidPort = list;
    header::TotalData.ServerConfig.FirstAutoPort = c.port;
    header::gNextAutoPort = c.port;
  }
  st = SaveConfigOrUndo([&] {
    header::ParseMappingPort(oldList);
    header::TotalData.ServerConfig.ValidPort = oldList;
    header::TotalData.ServerConfig.FirstAutoPort = oldFirst;
    header::gNextAutoPort = oldNext;
  });
  if (!st) return Refuse(res, s, "update port config", st);
  userLog::SendUserLog(1, s.username, "update port config success");
  ReplyStatus(res, base::Status::Ok());
}

void UpdateTmpStorage(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
  const std::string folder = req.PostForm("tmpStorage");
  const std::string time = req.PostForm("tmpStorageTime");
  base::Result<int64_t> age = CheckTmpStorageForm(folder, time);
  if (!age) return Refuse(res, s, "update tmpStorage", age.status());
  std::string newFolder = folder;
  int64_t newAge = *age;
  if (folder == "000" && time == "000") {
    newFolder = header::TmpStorageDefault(utils::GetExePath());
    newAge = 43200;
  } else if (utils::IsObjectAttribute(header::TmpStorageNative(folder)) != 0) {
    userLog::SendUserLog(3, s.username, "tmpStorage({}) unexist", folder);
    return ReplyStatus(res, base::Status::Fail("folderPath(" + folder + ") unexist"));
  }
  std::string oldFolder;
  int64_t oldAge;
  {
    std::lock_guard lock(header::gConfigLock);
    oldFolder = header::TotalData.BasicData.TmpStorage;
    oldAge = header::TotalData.BasicData.TmpStorageTime;
    header::TotalData.BasicData.TmpStorage = newFolder;
    header::TotalData.BasicData.TmpStorageTime = newAge;
  }
  base::Status st = SaveConfigOrUndo([&] {
    header::TotalData.BasicData.TmpStorage = oldFolder;
    header::TotalData.BasicData.TmpStorageTime = oldAge;
  });
  if (!st) return Refuse(res, s, "update tmpStorage", st);
  userLog::SendUserLog(1, s.username, "update tmpStorage({}, {}s) success", newFolder, newAge);
  ReplyStatus(res, base::Status::Ok());
}

void CloseFileService(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
  userLog::SendUserLog(1, s.username, "close file service success");
  ReplyStatus(res, base::Status::Ok());
}

void OpenFileService(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
  userLog::SendUserLog(1, s.username, "open file service success");
  ReplyStatus(res, base::Status::Ok());
}

}  // namespace controllers
