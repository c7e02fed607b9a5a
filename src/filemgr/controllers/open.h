// Showing files in the browser without downloading them: picture
// thumbnails, opening a file (oper::TryOpenFile), and the plain-text editor
// with its save. Handlers run on the handler pool.
#pragma once

#include <string>
#include <string_view>

#include "base/core/status.h"
#include "base/http/fwd.h"
#include "console/controllers/access.h"
#include "platform/root.h"

namespace controllers {

namespace http = nv::base::http;

// GET "get-thumbnail/*p", query "path" and "width".
void GetThumbnail(http::Request& req, http::Response& res, const FileCall& call);
// GET "open-file/*p", query "path".
void OpenFileGet(http::Request& req, http::Response& res, const FileCall& call);
// GET "open-text/*t", query "path" and "edit".
void OpenText(http::Request& req, http::Response& res, const FileCall& call);
// POST "save-text", form "path" and "content".
void SaveText(http::Request& req, http::Response& res, const FileCall& call);

inline constexpr FileStep kGetThumbnail{
    .switchOffNote = "download file error, file switch is off",
    .outsideNote = "download file  failed, path permissions error({}, {})"};
inline constexpr FileStep kOpenFile = kGetThumbnail;
inline constexpr FileStep kOpenText{
    .switchOffNote = "open text error, file switch is off",
    .outsideNote = "open text failed, path permissions error({}, {})",
    .emptyAnswersNothing = true};
inline constexpr FileStep kSaveText{
    .from = FileStep::kForm,
    .switchOffNote = "save text error, file switch is off",
    .outsideNote = "save text  failed, path permissions error({}, {})"};

// The text editor's read of `path`: the whole content of a regular file of
// at most the editor's size cap (the build setting NV_TEXT_EDIT_MAX_BYTES). Fails with a readable reason otherwise (a FIFO
// or device is never read, so it cannot hold the handler).
nv::base::Result<std::string> ReadTextFile(const nv::platform::RootPath& path);

}  // namespace controllers
