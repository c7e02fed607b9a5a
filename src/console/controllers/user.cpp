/*
 * Turns account requests into oper:: calls and answers with JSON or the list page. The changing
 * handlers take the acting user from the session and the fields from the form or query string,
 * call one oper:: operation, record the outcome in the user log and reply with a status. The
 * reading handlers copy what they need from TotalData under gConfigLock and build the reply after
 * the lock is released, so a slow reply does not hold up other users of the configuration.
 */
#include "console/controllers/user.h"

#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/core/text.h"
#include "console/controllers/admin_common.h"
#include "console/oper/user.h"
#include "core/header/config.h"
#include "core/userLog/log.h"

namespace controllers {

// UserList's base::json(r) finds this by argument-dependent lookup, so it has to stay in the
// namespace of RetUserInfo. A field added to the struct stays out of the rows until it is listed
// here too.
void to_json(base::json& j, const RetUserInfo& r) {
  j = base::json{{"Username", r.Username},         {"Role", r.Role},
                 {"CreateTime", r.CreateTime},     {"LoginTime", r.LoginTime},
                 {"WebdavSwitch", r.WebdavSwitch}, {"LocalFileSwitch", r.LocalFileSwitch},
                 {"IsCurrent", r.IsCurrent},       {"IsSuperAdmin", r.IsSuperAdmin},
                 {"IsAdmin", r.IsAdmin}};
}

std::string FormatMinute(int64_t unixSeconds) {
  // Years below 1000 keep four digits here, which strftime's "%Y" does not.
  const std::tm tm = base::LocalTm(unixSeconds);
  // tm counts years from 1900 and months from 0, hence the two corrections. A new account has
  // LoginTime 0, which shows as "1970-01-01 00:00" where local time is UTC.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

void CurrentUserGet(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
  bool superAdmin;
  std::string newVersion;
  {
    std::lock_guard lock(header::gConfigLock);
    // The no-login user counts as super administrator here, although its name is reserved and
    // cannot be given to an account by the oper:: operations.
    superAdmin = s.username == header::TotalData.BasicData.Username || s.username == oper::kNoLoginUser;
    newVersion = header::gNewVersion;
  }
  JsonReply(res, base::json{{"isAdmin", IsAdmin(s.username)},
                        {"isSuperAdmin", superAdmin},
                        {"username", s.username},
                        {"currentVersion", header::gVersion},
                        {"newVersion", newVersion},
                        {"dir", s.root},
                        {"errCode", 0},
                        {"errMsg", "success"}});
}

void UserList(http::Request& req, http::Response& res) {
  const bool api = IsApi(req);
  const Session s = GetSession(req);
  const bool admin = IsAdmin(s.username);
  std::vector<header::UserInfo> list;
  {
    std::lock_guard lock(header::gConfigLock);
    list = header::TotalData.UserInfo;
  }
  base::json rows = base::json::array();
  for (const auto& u : list) {
    // A non-administrator gets just the row of the session's own account, so "count" below is the
    // number of rows shown, not the number of accounts.
    if (!admin && u.Username != s.username) continue;
    RetUserInfo r;
    r.Username = u.Username;
    // The top role needs both flags: an entry with IsSuperAdmin but without IsAdmin falls through
    // to the last text, the ordinary user.
    r.Role = u.IsSuperAdmin && u.IsAdmin ? "超级管理员" : u.IsAdmin ? "管理员" : "普通用户";
    r.CreateTime = FormatMinute(u.CreateTime);
    r.LoginTime = FormatMinute(u.LoginTime);
    r.WebdavSwitch = u.WebdavSwitch;
    r.LocalFileSwitch = u.LocalFileSwitch;
    r.IsCurrent = u.Username == s.username;
    r.IsSuperAdmin = u.IsSuperAdmin;
    r.IsAdmin = u.IsAdmin;
    // The session's own account goes to the front and the others keep their stored order: for
    // accounts a, b, c and session user b the rows are b, a, c.
    if (r.IsCurrent) {
      rows.insert(rows.begin(), base::json(r));
    } else {
      rows.push_back(base::json(r));
    }
  }
  base::json data{{"isLogin", true},
                  {"loginUsername", s.username},
                  {"isAdmin", admin},
                  {"isMobile", MobileAgent(req)},
                  {"count", rows.size()},
                  {"user", rows},
                  {"userFlag", true},
                  {"flagVersion", header::gFlagVersion.load()},
                  {"errCode", 0},
                  {"errMsg", "success"}};
  // API callers get as JSON the same data that the page template is rendered from, so a key
  // renamed above changes both.
  if (api) return JsonReply(res, data);
  RenderPage(req, res, "user.html", data);
}

void GetUser(http::Request&, http::Response& res) {
  std::string name;
  {
    std::lock_guard lock(header::gConfigLock);
    name = header::TotalData.BasicData.Username;
  }
  JsonReply(res, base::json{{"username", name}, {"errCode", 0}, {"errMsg", "success"}});
}

void AddUserInfo(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
  const std::string name = req.PostForm("username");
  auto fail = [&](const std::string& why) {
    userLog::SendUserLog(2, s.username, "add user({}) failed({})", name, why);
    ReplyStatus(res, base::Status::Fail(why));
  };
  if (name.empty()) return fail("username is null");
  const std::string password = req.PostForm("password");
  if (password.empty()) return fail("password is null");
  // The password goes in as plain text and is hashed by the operation. Just the exact text "yes"
  // grants administrator rights; a missing field or "true" means an ordinary user.
  base::Status st = oper::AddCommonUser(name, password, req.PostForm("isAdmin") == "yes");
  if (!st) return fail(st.text);
  userLog::SendUserLog(1, s.username, "add user({}) success", name);
  ReplyStatus(res, st);
}

void UpdateUserInfo(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
  const std::string name = req.PostForm("username");
  if (name.empty()) {
    userLog::SendUserLog(2, s.username, "update user failed({})", "username is null");
    return ReplyStatus(res, base::Status::Fail("username is null"));
  }
  const std::string password = req.PostForm("password");
  auto fail = [&](const std::string& why) {
    userLog::SendUserLog(2, s.username, "update user({}) failed({})", name, why);
    ReplyStatus(res, base::Status::Fail(why));
  };
  if (password.empty()) return fail("password is null");
  // An absent isAdmin field is not "leave as it is": it takes the right away from an
  // administrator. To change the right alone, the form sends "***" as password, which the
  // operation takes as "keep the old one".
  base::Status st = oper::UpdateCommonUser(name, password, req.PostForm("isAdmin") == "yes");
  if (!st) return fail(st.text);
  userLog::SendUserLog(1, s.username, "update user({}) success", name);
  ReplyStatus(res, st);
}

void UpdateSuperAdminUser(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
  const std::string name = req.PostForm("username");
  if (name.empty()) {
    userLog::SendUserLog(2, s.username, "update super user failed({})", "username is null");
    return ReplyStatus(res, base::Status::Fail("username is null"));
  }
  // Unlike the two handlers above, this field must already hold the MD5 hex digest. It is passed
  // on and stored as it is, and AuthUser later compares it character by character.
  const std::string digest = req.PostForm("password");
  auto fail = [&](const std::string& why) {
    userLog::SendUserLog(2, s.username, "update super user({}) failed({})", name, why);
    ReplyStatus(res, base::Status::Fail(why));
  };
  if (digest.empty()) return fail("password is null");
  base::Status st = oper::UpdateSuperAdminUser(name, digest);
  if (!st) return fail(st.text);
  userLog::SendUserLog(1, s.username, "update super user({}) success", name);
  ReplyStatus(res, st);
}

void DeleteUserInfo(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
  const std::string name = req.Query("name");
  // The name comes from the query string, not the form. An unknown name needs no check here, as
  // the operation answers "not found user".
  base::Status st = oper::DeleteCommonUser(name);
  if (!st) {
    userLog::SendUserLog(2, s.username, "delete user({}) failed({})", name, st.text);
    return ReplyStatus(res, st);
  }
  userLog::SendUserLog(1, s.username, "delete user({}) success", name);
  ReplyStatus(res, st);
}

}  // namespace controllers
