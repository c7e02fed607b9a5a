/*
 * Turns form fields and query parameters into calls on the sync-task operations in fileSync and on
 * the peer token in fileProcess, and sends back what they answer. The page handler copies the task
 * table into JSON under a shared lock and renders it after the lock is gone. The changing handlers
 * keep no state and take no lock of their own: they refuse an empty task name, then leave every
 * further check and the table itself to the operation they call.
 */
#include "sync/controllers/fileSync.h"

#include <shared_mutex>

#include "console/controllers/admin_common.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "core/header/config.h"
#include "core/utils/utils.h"
#include "sync/fileProcess/nvsyncnode.h"
#include "sync/fileSync/singleFileSync.h"

namespace controllers {
namespace {

// Passes code and text on unchanged, so the wording a caller sees is the operation's own, for
// success as well as failure.
void Answer(http::Response& res, const nv::base::Status& st) { SendJsonReply(res, st.code, st.text); }

struct TaskForm {
  std::string name, localPath, remoteAddr, remotePath, remoteUsername, remotePassword;
};

// The braces fill TaskForm by position and all six members are strings, so this order must follow
// the declaration; a swap would compile and silently exchange two fields.
TaskForm ReadTaskForm(http::Request& req) {
  return {req.PostForm("name"),       req.PostForm("localPath"),      req.PostForm("remoteAddr"),
          req.PostForm("remotePath"), req.PostForm("remoteUsername"), req.PostForm("remotePassword")};
}

}  // namespace

void FileSync(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  json data = json::object();
  {
    // Shared, because the table is only read here and several page views may do so at once. The
    // block ends before rendering, so a slow page does not hold up a writer.
    std::shared_lock lock(fileSync::gSyncLock);
    for (const auto& [name, t] : fileSync::GSyncConfig.SyncNode) {
      // Passwords and the peer clients never leave the server.
      data[name] = {{"Name", t.Name},
                    {"LocalPath", t.LocalPath},
                    {"RemoteAddr", t.RemoteAddr},
                    {"RemotePath", t.RemotePath},
                    {"RemoteUsername", t.RemoteUsername},
                    {"RemotePassword", "***"},
                    {"Switch", t.Switch},
                    {"Status", t.Status},
                    {"Session", t.Session},
                    {"SucCount", t.SucCount},
                    {"Channel", t.Channel}};
    }
  }
  // The same tasks as in data, as a list without their keys. It starts as an array so that an
  // empty table gives [] and not null.
  json rows = json::array();
  for (const auto& [k, v] : data.items()) rows.push_back(v);
  // The global switch and the version flag are atomics, read without gSyncLock. Of the peer token
  // the page learns only whether one is set.
  json page{{"globalSwitch", fileSync::GSyncConfig.Switch.load()},
            {"data", data},
            {"rows", rows},
            {"autoRefresh", req.Query("refresh") == "on"},
            {"fileSyncFlag", true},
            {"isAdmin", IsAdmin(s.username)},
            {"isMobile", MobileAgent(req)},
            {"isLogin", true},
            {"loginUsername", s.username},
            {"hasSyncToken", !fileProcess::PrivToken().empty()},
            {"flagVersion", header::gFlagVersion.load()},
            {"errCode", 0},
            {"errMsg", "success"}};
  RenderPage(req, res, "fileSync.html", page);
}

void AddFileSyncTask(http::Request& req, http::Response& res) {
  TaskForm f = ReadTaskForm(req);
  if (f.name.empty()) return SendJsonReply(res, 1, "name is null");
  Answer(res, fileSync::AddSingleFileSyncTask(f.name, f.localPath, f.remoteAddr, f.remotePath, f.remoteUsername,
                                              f.remotePassword));
}

void UpdateFileSyncTask(http::Request& req, http::Response& res) {
  TaskForm f = ReadTaskForm(req);
  if (f.name.empty()) return SendJsonReply(res, 1, "name is null");
  Answer(res, fileSync::UpdateSingleFileSyncTask(f.name, f.localPath, f.remoteAddr, f.remotePath, f.remoteUsername,
                                                 f.remotePassword));
}

void DeleteFileSyncTask(http::Request& req, http::Response& res) {
  // Taken from the query string, whereas start and stop read the name from the posted form.
  const std::string name = req.Query("name");
  if (name.empty()) return SendJsonReply(res, 1, "name is null");
  Answer(res, fileSync::DeleteSingleFileSyncTask(name));
}

void StartFileSyncService(http::Request& req, http::Response& res) {
  const std::string name = req.PostForm("name");
  if (name.empty()) return SendJsonReply(res, 1, "name is null");
  Answer(res, fileSync::StartSingleFileSyncService(name));
}

void StopFileSyncService(http::Request& req, http::Response& res) {
  const std::string name = req.PostForm("name");
  if (name.empty()) return SendJsonReply(res, 1, "name is null");
  Answer(res, fileSync::StopSingleFileSyncService(name));
}

void StartGlobalFileSync(http::Request&, http::Response& res) {
  base::Status st = fileSync::SetGlobalSwitch(true);
  // On success the text is replaced by a fixed "success"; a failure keeps the operation's code and
  // text.
  SendJsonReply(res, st.code, st.ok() ? std::string("success") : st.text);
}

void StopGlobalFileSync(http::Request&, http::Response& res) {
  base::Status st = fileSync::SetGlobalSwitch(false);
  SendJsonReply(res, st.code, st.ok() ? std::string("success") : st.text);
}

void UpdateSyncToken(http::Request& req, http::Response& res) {
  const std::string password = req.PostForm("password");
  // The limits count bytes, not characters: 5 bytes are refused, 6 and 64 pass, 65 are refused.
  // Empty skips the test because it is the request to clear the token.
  if (!password.empty() && (password.size() < 6 || password.size() > 64)) {
    return SendJsonReply(res, 1, "password length error");
  }
  // An empty password is handed on unhashed, since only an empty token means "none"; its digest
  // would be a token like any other.
  nv::base::Status st = fileProcess::SetPrivToken(password.empty() ? "" : utils::Md5Hex(password));
  if (!st.ok()) return SendJsonReply(res, 1, st.text);
  SendJsonReply(res, 0, "success");
}

}  // namespace controllers
