// Sending files and folder archives to the browser: the download-file
// route, the folder archive (gzip-folder) and its download
// (download-folder), all through oper::DownloadFileStream.
// Handlers run on the handler pool; the archive itself is written on the
// blocking pool while the handler waits.
#pragma once

#include <string>
#include <string_view>

#include "base/http/fwd.h"
#include "console/controllers/access.h"

namespace controllers {

namespace http = nv::base::http;

// GET "download-file/*t", query "path" (kDownloadFile).
void DownloadFileGet(http::Request& req, http::Response& res, const FileCall& call);
// POST "gzip-folder", form "path" (kGzipFolder): answers the archive's path in errMsg.
void GzipFolderPost(http::Request& req, http::Response& res, const FileCall& call);
// GET "download-folder", query "path": an archive path that gzip-folder
// answered, resolved against the caller's own part of the temporary storage
// (kDownloadFolder: the step admits the caller, the handler resolves).
void DownloadFolderGet(http::Request& req, http::Response& res, const FileCall& call);

inline constexpr FileStep kDownloadFile{
    .switchOffNote = "download file failed, user file switch or globel file switch is off",
    .outsideNote = "download file failed, path permissions error({}, {})"};
inline constexpr FileStep kGzipFolder{
    .from = FileStep::kForm,
    .switchOffNote = "gzip folder error,user file switch or globel file switch is off",
    .outsideNote = "gzip folder failed, path permissions error({}, {})"};
inline constexpr FileStep kDownloadFolder{
    .from = FileStep::kFields,
    .switchOffNote = "download folder failed, user file switch or globel file switch is off"};

// The Windows-form folder of the caller's archives: the temporary storage
// and the user's name made safe as one folder name ("/", "\" and a name of
// only dots cannot climb out of the temporary storage).
std::string UserArchiveRoot(std::string_view tmpStorage, std::string_view user);

}  // namespace controllers
