// Showing files in the browser without downloading them: picture
// thumbnails, opening a file (oper::TryOpenFile), and the plain-text editor
// with its save. Handlers run on the handler pool.
#pragma once

#include <string>
#include <string_view>

#include "base/http/fwd.h"
#include "base/status.h"
#include "platform/root.h"

namespace controllers {

namespace http = nv::base::http;

// GET "get-thumbnail/*p", query "path" and "width".
void GetThumbnail(http::Request& req, http::Response& res);
// GET "open-file/*p", query "path".
void OpenFileGet(http::Request& req, http::Response& res);
// GET "open-text/*t", query "path" and "edit".
void OpenText(http::Request& req, http::Response& res);
// POST "save-text", form "path" and "content".
void SaveText(http::Request& req, http::Response& res);

// The text editor's read of `path`: the whole content of a regular file of
// at most the editor's size cap (the build setting NV_TEXT_EDIT_MAX_BYTES). Fails with a readable reason otherwise (a FIFO
// or device is never read, so it cannot hold the handler).
nv::base::Result<std::string> ReadTextFile(const nv::platform::RootPath& path);

}  // namespace controllers
