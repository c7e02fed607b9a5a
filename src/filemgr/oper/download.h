// Sending one file as an attachment: the one download primitive of the file
// manager's download route, the folder archives and the share-link pages,
// and the answer of an open file through the one file-serving routine (also
// the office bridge's). Handler pool only: they open and stat the file.
#pragma once

#include <string>
#include <string_view>

#include "base/http/fwd.h"
#include "base/status.h"

namespace oper {

namespace http = nv::base::http;

// The name that Content-Disposition carries for `path`: its last "/"-separated
// element (trailing "/" ignored, "." for an empty path), without control
// characters (a Linux name may hold CR or LF, which would split the header).
std::string DownloadName(std::string_view path);

// Answers the file at the Windows-form `path` (the request's text, resolved
// against `root`) as an attachment: application/octet-stream, ranges and
// conditional requests answered, streamed from disk. A path outside the
// root, that cannot be opened, that is no regular file, or that a link leads
// out of `root` answers 302 to "/404".
void DownloadFileStream(http::Request& req, http::Response& res, std::string_view path,
                        std::string_view root = "/");

// Serves the open file `fd` (read with pread; the descriptor stays the
// caller's) through the one file-serving routine; `name` gives the type by
// its extension. Fails without answering when it is no regular file.
nv::base::Status ServeOpenFile(http::Request& req, http::Response& res, int fd, std::string_view name);

}  // namespace oper
