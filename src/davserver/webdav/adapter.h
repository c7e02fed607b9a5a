// Serves a WebDAV handler on the system's HTTP layer: the request and answer
// of base/http become the handler's seam, and file bodies go through the
// layer's one file-serving routine. Runs on the HTTP layer's handler thread.
#pragma once

#include "base/http/request.h"
#include "davserver/webdav/webdav.h"

namespace webdav {

void ServeOnHTTPLayer(Handler& handler, nv::base::http::Request& req, nv::base::http::Response& res);

}  // namespace webdav
