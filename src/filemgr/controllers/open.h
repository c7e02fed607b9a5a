// Showing files in the browser without downloading them: picture
// thumbnails, opening a file inline (or the player page for "mkv"), and the
// plain-text editor with its save. Handlers run on the handler pool.
//
// Files opened inline on the console's origin carry
// "X-Content-Type-Options: nosniff" and "Content-Security-Policy: sandbox",
// so a page stored on the disk cannot run script with the console's cookie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "platform/root.h"

namespace nv::base::http {
class Request;
class Response;
}  // namespace nv::base::http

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

// Answers the file `path` (resolved against the caller's root) in the
// browser: 404 with {"filePath", "err"} when it cannot be opened (or a link
// leads it out of the root), the player page for a lower-cased extension
// "mkv", else the file inline (type by extension, else by content; ranges and
// conditional requests). `user` and `isLogin` only go into a debug line.
void TryOpenFile(http::Request& req, http::Response& res, std::string_view user,
                 const std::optional<nv::platform::RootPath>& path, bool isLogin);

// The text editor's read of `path`: the whole content of a regular file of
// at most the editor's size cap (the build setting NV_TEXT_EDIT_MAX_BYTES). Fails with a readable reason otherwise (a FIFO
// or device is never read, so it cannot hold the handler).
nv::base::Result<std::string> ReadTextFile(const nv::platform::RootPath& path);

// The address the player fetches the video from.
std::string PlayerAddress(std::string_view protocol, std::string_view host, std::string_view path,
                          std::string_view shareID);

}  // namespace controllers
