// Showing files in the browser without downloading them: picture
// thumbnails, opening a file inline (or the player page for "mkv"), and the
// plain-text editor with its save. Handlers run on the handler pool.
//
// Files opened inline on the console's origin carry
// "X-Content-Type-Options: nosniff" and "Content-Security-Policy: sandbox",
// so a page stored on the disk cannot run script with the console's cookie.
#pragma once

#include <string>
#include <string_view>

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

// Answers the file at the Windows-form `path` in the browser: 404 with
// {"filePath", "err"} when it cannot be opened (or a link leads it out of
// `root`), the player page for a lower-cased extension "mkv", else the file
// inline (type by extension, else by content; ranges and conditional
// requests). `user` and `isLogin` only go into a debug line.
void TryOpenFile(http::Request& req, http::Response& res, std::string_view user, std::string_view path,
                 bool isLogin, std::string_view root = "/");

// The whole content of the file at the native path, or "" when it cannot be
// opened or read (reported on standard output).
std::string ReadFile(const std::string& native);

// The address the player fetches the video from.
std::string PlayerAddress(std::string_view protocol, std::string_view host, std::string_view path,
                          std::string_view shareID);

}  // namespace controllers
