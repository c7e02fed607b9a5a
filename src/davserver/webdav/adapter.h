// Serves a WebDAV handler on the system's HTTP layer: the request and answer
// of base/http become the handler's seam, and file bodies go through the
// layer's one file-serving routine. Runs on the HTTP layer's handler thread
// and never waits on the client: a PUT body too large to be held streams to
// the handler's consumer as it arrives, another one is first received into
// a temporary file.
#pragma once

#include <memory>

#include "base/http/request.h"
#include "davserver/webdav/webdav.h"

namespace webdav {

void ServeOnHTTPLayer(Handler& handler, nv::base::http::Request& req, nv::base::http::Response& res);
// The same for a handler the request holds a share of until it is answered
// (a handler that may be replaced while a large body is still arriving).
void ServeOnHTTPLayer(std::shared_ptr<Handler> handler, nv::base::http::Request& req,
                      nv::base::http::Response& res);

// The layer's answer for an open file: the WebDAV entity tag and content
// type as given; `fd` stays the caller's (the answer keeps a copy).
bool ServeFileAnswer(nv::base::http::Request& req, nv::base::http::Response& res, const std::string& name,
                     int64_t modTimeSeconds, int64_t size, int fd, const std::string& etag,
                     const std::string& contentType);

}  // namespace webdav
