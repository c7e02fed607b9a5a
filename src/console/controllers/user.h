// The account handlers: who is logged in, the account list page, and adding,
// changing and deleting accounts and the super administrator. Handlers run
// on the handler pool; the changes themselves are the oper:: account
// operations.
#pragma once

#include <cstdint>
#include <string>

#include "base/core/json.h"
#include "base/http/request.h"

namespace controllers {

// One row of the account list; the JSON keys are the field names.
struct RetUserInfo {
  std::string Username;
  std::string Role;
  std::string CreateTime;
  std::string LoginTime;
  bool WebdavSwitch = false;
  bool LocalFileSwitch = false;
  bool IsCurrent = false;
  bool IsSuperAdmin = false;
  bool IsAdmin = false;
};
void to_json(base::json& j, const RetUserInfo& r);

// Unix seconds as local "YYYY-MM-DD hh:mm".
std::string FormatMinute(int64_t unixSeconds);

void CurrentUserGet(nv::base::http::Request& req, nv::base::http::Response& res);
void UserList(nv::base::http::Request& req, nv::base::http::Response& res);
void GetUser(nv::base::http::Request& req, nv::base::http::Response& res);
void AddUserInfo(nv::base::http::Request& req, nv::base::http::Response& res);
void UpdateUserInfo(nv::base::http::Request& req, nv::base::http::Response& res);
void UpdateSuperAdminUser(nv::base::http::Request& req, nv::base::http::Response& res);
void DeleteUserInfo(nv::base::http::Request& req, nv::base::http::Response& res);

}  // namespace controllers
