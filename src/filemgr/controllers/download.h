// Sending files and folder archives to the browser: the download-file
// route, the folder archive (gzip-folder) and its download
// (download-folder), all through oper::DownloadFileStream.
// Handlers run on the handler pool; the archive itself is written on the
// blocking pool while the handler waits.
#pragma once

#include <string>
#include <string_view>

#include "base/http/fwd.h"

namespace controllers {

namespace http = nv::base::http;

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
