// What the administration handlers use of the console: the session and
// access tests, the login and file-manager fallbacks, the JSON reply and the
// page rendering, gathered in one place so the handlers read like their
// numbered steps. Handlers run on the handler pool.
#pragma once

#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/json.h"
#include "base/status.h"

namespace controllers::admin {

using nv::base::http::Request;
using nv::base::http::Response;

struct Session {
  bool login = false;
  std::string user;
  std::string root;
};

Session GetSession(Request& req);
bool IsAdmin(const std::string& user);
bool IsMobile(Request& req);
bool FlagVersion();
void LoginPage(Request& req, Response& res);
void FileManagerPage(Request& req, Response& res);
// The JSON reply (top-level keys sorted, records in field order).
void Reply(Response& res, const base::json& data);
void Reply(Response& res, const base::Status& st);
// Renders a page template with the page data.
void Page(Request& req, Response& res, std::string_view name, const base::json& data);

}  // namespace controllers::admin
