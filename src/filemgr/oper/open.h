// Showing one file in the browser without downloading it: inline (or the
// player page for "mkv"), for the file manager's open route and the
// share-link pages. Handler pool only: they open the file.
//
// Files opened inline on the console's origin carry
// "X-Content-Type-Options: nosniff" and "Content-Security-Policy: sandbox",
// so a page stored on the disk cannot run script with the console's cookie.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http/fwd.h"
#include "platform/root.h"

namespace oper {

namespace http = nv::base::http;

// Opens `path` for reading without waiting on a FIFO or opening a device:
// a folder opens (the callers answer it in their own words), any other file
// that is not regular is refused. 0 or the errno.
int OpenForReading(const nv::platform::RootPath& path, nv::platform::Fd* fd);

// Answers the file `path` (resolved against the caller's root) in the
// browser: 404 with {"filePath", "err"} when it cannot be opened (or a link
// leads it out of the root), the player page for a lower-cased extension
// "mkv", else the file inline (type by extension, else by content; ranges and
// conditional requests). `user` and `isLogin` only go into a debug line.
void TryOpenFile(http::Request& req, http::Response& res, std::string_view user,
                 const std::optional<nv::platform::RootPath>& path, bool isLogin);

// The address the player fetches the video from.
std::string PlayerAddress(std::string_view protocol, std::string_view host, std::string_view path,
                          std::string_view shareID);

}  // namespace oper
