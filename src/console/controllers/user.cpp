#include "console/controllers/user.h"

#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "console/controllers/admin_common.h"
#include "console/oper/user.h"
#include "core/header/config.h"
#include "core/userLog/log.h"

namespace controllers {

using namespace admin;  // NOLINT: the handlers' vocabulary

void to_json(base::json& j, const RetUserInfo& r) {
  j = base::json{{"Username", r.Username},         {"Role", r.Role},
                 {"CreateTime", r.CreateTime},     {"LoginTime", r.LoginTime},
                 {"WebdavSwitch", r.WebdavSwitch}, {"LocalFileSwitch", r.LocalFileSwitch},
                 {"IsCurrent", r.IsCurrent},       {"IsSuperAdmin", r.IsSuperAdmin},
                 {"IsAdmin", r.IsAdmin}};
}

std::string FormatMinute(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

void CurrentUserGet(Request& req, Response& res) {
  Session s = GetSession(req);
  if (!s.login) return Reply(res, base::Status::Fail("not login"));
  bool superAdmin;
  std::string newVersion;
  {
    std::lock_guard lock(header::gConfigLock);
    superAdmin = s.user == header::TotalData.BasicData.Username || s.user == oper::kNoLoginUser;
    newVersion = header::gNewVersion;
  }
  Reply(res, base::json{{"isAdmin", IsAdmin(s.user)},
                        {"isSuperAdmin", superAdmin},
                        {"username", s.user},
                        {"currentVersion", header::gVersion},
                        {"newVersion", newVersion},
                        {"dir", s.root},
                        {"errCode", 0},
                        {"errMsg", "success"}});
}

void UserList(Request& req, Response& res) {
  const bool api = req.Param("t") == "/api";
  Session s = GetSession(req);
  if (!s.login) {
    if (api) return Reply(res, base::Status::Fail("not login"));
    return LoginPage(req, res);
  }
  const bool admin = IsAdmin(s.user);
  std::vector<header::UserInfo> list;
  {
    std::lock_guard lock(header::gConfigLock);
    list = header::TotalData.UserInfo;
  }
  base::json rows = base::json::array();
  for (const auto& u : list) {
    if (!admin && u.Username != s.user) continue;
    RetUserInfo r;
    r.Username = u.Username;
    r.Role = u.IsSuperAdmin && u.IsAdmin ? "超级管理员" : u.IsAdmin ? "管理员" : "普通用户";
    r.CreateTime = FormatMinute(u.CreateTime);
    r.LoginTime = FormatMinute(u.LoginTime);
    r.WebdavSwitch = u.WebdavSwitch;
    r.LocalFileSwitch = u.LocalFileSwitch;
    r.IsCurrent = u.Username == s.user;
    r.IsSuperAdmin = u.IsSuperAdmin;
    r.IsAdmin = u.IsAdmin;
    if (r.IsCurrent) {
      rows.insert(rows.begin(), base::json(r));
    } else {
      rows.push_back(base::json(r));
    }
  }
  base::json data{{"isLogin", true},
                  {"loginUsername", s.user},
                  {"isAdmin", admin},
                  {"isMobile", IsMobile(req)},
                  {"count", rows.size()},
                  {"user", rows},
                  {"userFlag", true},
                  {"flagVersion", FlagVersion()},
                  {"errCode", 0},
                  {"errMsg", "success"}};
  if (api) return Reply(res, data);
  Page(req, res, "user.html", data);
}

void GetUser(Request& req, Response& res) {
  Session s = GetSession(req);
  if (!s.login) return LoginPage(req, res);
  if (!IsAdmin(s.user)) return Reply(res, base::Status::Fail("permission denied"));
  std::string name;
  {
    std::lock_guard lock(header::gConfigLock);
    name = header::TotalData.BasicData.Username;
  }
  Reply(res, base::json{{"username", name}, {"errCode", 0}, {"errMsg", "success"}});
}

void AddUserInfo(Request& req, Response& res) {
  Session s = GetSession(req);
  if (!s.login) return LoginPage(req, res);
  const std::string name = req.PostForm("username");
  auto fail = [&](const std::string& why) {
    userLog::SendUserLog(2, s.user, "add user({}) failed({})", name, why);
    Reply(res, base::Status::Fail(why));
  };
  if (!IsAdmin(s.user)) return fail("permission denied");
  if (name.empty()) return fail("username is null");
  const std::string password = req.PostForm("password");
  if (password.empty()) return fail("password is null");
  base::Status st = oper::AddCommonUser(name, password, req.PostForm("isAdmin") == "yes");
  if (!st) return fail(st.text);
  userLog::SendUserLog(1, s.user, "add user({}) success", name);
  Reply(res, st);
}

void UpdateUserInfo(Request& req, Response& res) {
  Session s = GetSession(req);
  if (!s.login) return LoginPage(req, res);
  if (!IsAdmin(s.user)) {
    userLog::SendUserLog(2, s.user, "update user failed, permission denied");
    return Reply(res, base::Status::Fail("permission denied"));
  }
  const std::string name = req.PostForm("username");
  if (name.empty()) {
    userLog::SendUserLog(2, s.user, "update user failed({})", "username is null");
    return Reply(res, base::Status::Fail("username is null"));
  }
  const std::string password = req.PostForm("password");
  auto fail = [&](const std::string& why) {
    userLog::SendUserLog(2, s.user, "update user({}) failed({})", name, why);
    Reply(res, base::Status::Fail(why));
  };
  if (password.empty()) return fail("password is null");
  base::Status st = oper::UpdateCommonUser(name, password, req.PostForm("isAdmin") == "yes");
  if (!st) return fail(st.text);
  userLog::SendUserLog(1, s.user, "update user({}) success", name);
  Reply(res, st);
}

void UpdateSuperAdminUser(Request& req, Response& res) {
  Session s = GetSession(req);
  if (!s.login) return LoginPage(req, res);
  if (!IsAdmin(s.user)) {
    userLog::SendUserLog(2, s.user, "update super user failed, permission denied");
    return Reply(res, base::Status::Fail("permission denied"));
  }
  const std::string name = req.PostForm("username");
  if (name.empty()) {
    userLog::SendUserLog(2, s.user, "update super user failed({})", "username is null");
    return Reply(res, base::Status::Fail("username is null"));
  }
  const std::string digest = req.PostForm("password");
  auto fail = [&](const std::string& why) {
    userLog::SendUserLog(2, s.user, "update super user({}) failed({})", name, why);
    Reply(res, base::Status::Fail(why));
  };
  if (digest.empty()) return fail("password is null");
  base::Status st = oper::UpdateSuperAdminUser(name, digest);
  if (!st) return fail(st.text);
  userLog::SendUserLog(1, s.user, "update super user({}) success", name);
  Reply(res, st);
}

void DeleteUserInfo(Request& req, Response& res) {
  Session s = GetSession(req);
  if (!s.login) return LoginPage(req, res);
  if (!IsAdmin(s.user)) {
    userLog::SendUserLog(2, s.user, "delete user failed, permission denied");
    return Reply(res, base::Status::Fail("permission denied"));
  }
  const std::string name = req.Query("name");
  base::Status st = oper::DeleteCommonUser(name);
  if (!st) {
    userLog::SendUserLog(2, s.user, "delete user({}) failed({})", name, st.text);
    return Reply(res, st);
  }
  userLog::SendUserLog(1, s.user, "delete user({}) success", name);
  Reply(res, st);
}

}  // namespace controllers
