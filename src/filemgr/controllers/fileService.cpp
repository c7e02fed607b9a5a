/*
 * Changes single fields of the shared BasicData. The four switch handlers hand SwitchBasicFlag the
 * field, its new value and the log text, while the office address has its own sequence: test,
 * store under gConfigLock, save, and put the old value back if saving fails.
 */
#include "filemgr/controllers/fileService.h"

#include <mutex>
#include <string>

#include "console/controllers/admin_common.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "filemgr/oper/office.h"

namespace controllers {

void StartFileService(http::Request& req, http::Response& res) {
  SwitchBasicFlag(req, res, &header::BasicData::FileSwitch, true, "start file service");
}

// With this switch off, GetFileSwitchStatus refuses everyone, whatever the account's own switch
// says.
void StopFileService(http::Request& req, http::Response& res) {
  SwitchBasicFlag(req, res, &header::BasicData::FileSwitch, false, "stop file service");
}

void StartLoAuthLogin(http::Request& req, http::Response& res) {
  SwitchBasicFlag(req, res, &header::BasicData::LoAuthLogin, true, "start lo(127.0.0.1) auth login");
}

void StopLoAuthLogin(http::Request& req, http::Response& res) {
  SwitchBasicFlag(req, res, &header::BasicData::LoAuthLogin, false, "stop lo(127.0.0.1) auth login");
}

void UpdateFileSetting(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
  const std::string url = req.PostForm("officeUrl");
  if (!url.empty()) {
    // Tested without the configuration lock: it waits on the network.
    base::Status st = oper::CheckOfficeUrl(url, kOfficeUrlTestTime);
    if (!st) {
      nvlog::Error("update file setting officeUrl failed({})", st.text);
      return ReplyStatus(res, st);
    }
  }
  std::string old;
  bool changed = false;
  {
    std::lock_guard lock(header::gConfigLock);
    // Read and replaced under one lock, so `old` is exactly the value this request displaced.
    old = header::TotalData.BasicData.OfficeUrl;
    changed = old != url;
    header::TotalData.BasicData.OfficeUrl = url;
  }
  // An unchanged address is not saved again, but the request is still logged and answered as a
  // success.
  if (changed) {
    base::Status st = SaveConfigOrUndo([&old] { header::TotalData.BasicData.OfficeUrl = old; });
    if (!st) {
      userLog::SendUserLog(2, s.username, "update file setting officeUrl failed({})", st.text);
      return ReplyStatus(res, st);
    }
  }
  userLog::SendUserLog(1, s.username, "update file setting officeUrl success");
  ReplyStatus(res, base::Status::Ok());
}

}  // namespace controllers
