// The console's own handlers (bound by the route table) and its start-up step.
#pragma once

#include <utility>
#include <string>

#include "base/http/request.h"

namespace controllers {

// Draws the cookie-signing key and the session key of this start. Once,
// before serving.
void InitSessionStore();

// The console's own handlers, bound by the route table.
void ExitGet(nv::base::http::Request& req, nv::base::http::Response& res);
void ExitApiGet(nv::base::http::Request& req, nv::base::http::Response& res);
void LoginPost(nv::base::http::Request& req, nv::base::http::Response& res);
void HomeGet(nv::base::http::Request& req, nv::base::http::Response& res);
void AboutGet(nv::base::http::Request& req, nv::base::http::Response& res);
void CommonOperGet(nv::base::http::Request& req, nv::base::http::Response& res);
void ExampleGet(nv::base::http::Request& req, nv::base::http::Response& res);
void RestartProcess(nv::base::http::Request& req, nv::base::http::Response& res);
void GetSysInfo(nv::base::http::Request& req, nv::base::http::Response& res);
void UserLog(nv::base::http::Request& req, nv::base::http::Response& res);

}  // namespace controllers
