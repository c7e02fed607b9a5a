// Sending one file as an attachment: the one download primitive of the file
// manager's download route, the folder archives and the share-link pages,
// and the answer of an open file through the one file-serving routine (also
// the office bridge's). Handler pool only: they open and stat the file.
#pragma once

#include <string>
#include <string_view>

#include "base/core/status.h"
#include "base/http/fwd.h"
#include "platform/root.h"

namespace oper {

namespace http = nv::base::http;

// Answers the file `at` (resolved once by the route) as an attachment:
// application/octet-stream, Content-Disposition with its own name
// (base::http::ContentDisposition), ranges and conditional requests
// answered, streamed from disk. A path that cannot be opened, that is no
// regular file, or that a link leads out of its root answers 302 to "/404".
void DownloadFileStream(http::Request& req, http::Response& res, const nv::platform::RootPath& at);

// Serves the open file `fd` (read with pread; the descriptor stays the
// caller's) through the one file-serving routine; `name` gives the type by
// its extension. Fails without answering when it is no regular file.
nv::base::Status ServeOpenFile(http::Request& req, http::Response& res, int fd, std::string_view name);

}  // namespace oper
