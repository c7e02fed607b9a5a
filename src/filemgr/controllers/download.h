// Sending files and folder archives to the browser: the one download
// primitive (also used by the share-link pages), the download-file route,
// the folder archive (gzip-folder) and its download (download-folder).
// Handlers run on the handler pool; the archive itself is written on the
// blocking pool while the handler waits.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace nv::base::http {
class Request;
class Response;
}  // namespace nv::base::http

namespace controllers {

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

// GET "download-file/*t", query "path".
void DownloadFileGet(http::Request& req, http::Response& res);
// POST "gzip-folder", form "path": answers the archive's path in errMsg.
void GzipFolderPost(http::Request& req, http::Response& res);
// GET "download-folder", query "path": an archive path that gzip-folder answered.
void DownloadFolderGet(http::Request& req, http::Response& res);

// The Windows-form folder of the caller's archives: the temporary storage
// and the user's name made safe as one folder name ("/", "\" and a name of
// only dots cannot climb out of the temporary storage).
std::string UserArchiveRoot(std::string_view tmpStorage, std::string_view user);

}  // namespace controllers
