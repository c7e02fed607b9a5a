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
#include "console/controllers/access.h"

namespace controllers {

namespace http = nv::base::http;

void FileuploaFilePost(http::Request& req, http::Response& res, const FileCall& call);    // POST upload-file
void FileuploaFolderPost(http::Request& req, http::Response& res, const FileCall& call);  // POST upload-folder
void MutiFileExist(http::Request& req, http::Response& res, const FileCall& call);        // POST muti-file-exist
void FileExistPost(http::Request& req, http::Response& res, const FileCall& call);        // POST file-exist
void FolderExist(http::Request& req, http::Response& res, const FileCall& call);          // POST folder-exist

// The uploads' steps: a session user who is not read-only, or a share
// visitor whose link allows editing (FileRouteStep); the form's "path" comes
// in the streamed body and is resolved against the call's root there, once.
inline constexpr FileStep::Writes kUploadFileWrites{
    "upload file error, user is readonly", "上传失败，没有登陆", "upload file error, not found share ID:{}",
    "upload file error, share ID:{} expire", "upload file password error, share ID:{}"};
inline constexpr FileStep kUploadFile{
    .from = FileStep::kBody,
    .switchOffNote = "upload file error, file switch is off",
    .writes = &kUploadFileWrites};
inline constexpr FileStep::Writes kUploadFolderWrites{
    "upload folder error, user is readonly", "上传失败，没有登陆", "upload folder error, not found share ID:{}",
    "upload folder error, share ID:{} expire", "upload file password error, share ID:{}"};
inline constexpr FileStep kUploadFolder{
    .from = FileStep::kBody,
    .switchOffNote = "upload folder error, file switch is off",
    .writes = &kUploadFolderWrites};
// muti-file-exist names its paths in a JSON body: each is resolved against
// the call's root.
inline constexpr FileStep kMutiFileExist{.from = FileStep::kFields};
inline constexpr FileStep kFileExist{
    .from = FileStep::kForm, .switchOffNote = "check file exist error, file switch is off"};
inline constexpr FileStep kFolderExist{.from = FileStep::kForm, .switchText = "未开启文件服务"};

// {"errCode": code, "errMsg": msg} as the console's JSON reply (HTTP 200).
void ReplyCode(http::Response& res, int code, std::string_view msg);
// The 1002 refusal: "访问权限不足(" + root + ")".
void ReplyOutsideRoot(http::Response& res, std::string_view root);

}  // namespace controllers
