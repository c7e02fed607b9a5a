// The console's upload handlers and existence checks, and the write-access
// steps that uploads and the create actions share. Handlers run on the
// console's handler pool as plain synchronous functions.
//
// Uploads stream: the multipart body is read part by part. When the form
// field "path" comes before the file, the file goes straight into a hidden
// temporary file in the target folder; when it comes after (as the browser
// control sends it), the file is spooled to the temporary storage and moved
// (or, across file systems, copied) next to the target once the path is
// known. Either way the target gets its name only when every byte is there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http/request.h"

namespace controllers {

namespace http = nv::base::http;

void FileuploaFilePost(http::Request& req, http::Response& res);    // POST upload-file
void FileuploaFolderPost(http::Request& req, http::Response& res);  // POST upload-folder
void MutiFileExist(http::Request& req, http::Response& res);        // POST muti-file-exist
void FileExistPost(http::Request& req, http::Response& res);        // POST file-exist
void FolderExist(http::Request& req, http::Response& res);          // POST folder-exist

// A caller allowed to write: a session user who is not read-only, or a share
// visitor whose link allows editing; `root` is what later root tests
// use (the session's root, or the shared object's path).
struct WriteCaller {
  std::string user;  // "" for a share visitor
  std::string root;
  bool isAdmin = false;
};

// The user-log texts of one handler's write-access refusals ("%v" is the
// share ID where one is named).
struct WriteAccessTexts {
  std::string_view readOnly;   // read-only user
  std::string_view noLogin;    // reply errMsg: no session and no "id"
  std::string_view notFound;   // "... not found share ID:{}"
  std::string_view switchOff;  // file service switched off
  std::string_view expired;    // "... share ID:{} expire"
  std::string_view password;   // "... password error, share ID:{}"
};

// The write-access steps of uploads and creation, in the order they run: a
// session user must not be read-only (1005 "权限为只读"), then the file service
// must be on (1001). A request without a session names a share link in the
// query "id": without one it gets {1, noLogin}; a link the share store does
// not know is refused with the store's reason (no answer at all while the
// file service is off), an expired one with {1, "分享链接已经到期，请联系管理员"},
// one whose password this visitor has not entered with the password page,
// a read-only one with {1, "权限不足，权限为只读"}; the link's path is then the
// visitor's root. Answers the caller, or nullopt after writing the refusal.
std::optional<WriteCaller> CheckWriteAccess(http::Request& req, http::Response& res, const WriteAccessTexts& texts);

// {"errCode": code, "errMsg": msg} as the console's JSON reply (HTTP 200).
void ReplyCode(http::Response& res, int code, std::string_view msg);
// The 1002 refusal: "访问权限不足(" + root + ")".
void ReplyOutsideRoot(http::Response& res, std::string_view root);

}  // namespace controllers
