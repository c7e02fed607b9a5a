// The online-office bridge: the two routes an online-office document server
// calls. It fetches a document with import-file and posts its save callback
// to save-file; both name the file in the query key "path". The document
// server has no session: it is admitted by the network it calls from (the
// trusted block of oper/office.h, tested on the socket's peer address, never
// on a header); any other caller needs a session and is held to its
// account's switch, root and (for save-file) write right. Answers are
// {"error": n}: 0 done or nothing to do, 1 a bad body or a failed write,
// 401 not admitted, 404 no such file.
#pragma once

#include "base/http/request.h"

namespace controllers {

namespace http = nv::base::http;

void ImportFileGet(http::Request& req, http::Response& res);  // GET import-file
void SaveFile(http::Request& req, http::Response& res);       // POST save-file

}  // namespace controllers
