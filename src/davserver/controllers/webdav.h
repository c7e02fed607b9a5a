// The console's WebDAV handlers: the page and its data, starting (or
// restarting with a new port or protocol) and stopping the server, and
// setting or withdrawing one account's WebDAV root and rights. The route
// table declares who may call each one. Starts and stops run one at a time.
#pragma once

#include "base/core/json.h"
#include "base/http/request.h"

namespace controllers {

namespace http = nv::base::http;

// The page data of the WebDAV page (administrators only: the route's access).
nv::base::json GetWebdavData(http::Request& req);

void GetWebdav(http::Request& req, http::Response& res);
void GetWebdavInfo(http::Request& req, http::Response& res);
void StartWebdav(http::Request& req, http::Response& res);
void StopWebdav(http::Request& req, http::Response& res);
void UpdateUserWebdav(http::Request& req, http::Response& res);
void StopUserWebdav(http::Request& req, http::Response& res);

}  // namespace controllers
