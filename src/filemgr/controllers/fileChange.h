// The console's actions that change files: create a folder or a file,
// delete, rename and move. The route's file step (the steps below) admits
// the caller and resolves the path; each handler checks the rights its
// change needs, calls the operation of oper/change.h, answers the JSON reply
// and writes a user-log entry. Handlers run on the console's handler pool as
// plain synchronous functions.
#pragma once

#include "base/http/request.h"
#include "console/controllers/access.h"

namespace controllers {

namespace http = nv::base::http;

void CreateFolder(http::Request& req, http::Response& res, const FileCall& call);  // POST create-folder
void CreateFile(http::Request& req, http::Response& res, const FileCall& call);    // POST create-file
void DeleteObject(http::Request& req, http::Response& res, const FileCall& call);  // DELETE delete-object
void RenameObject(http::Request& req, http::Response& res, const FileCall& call);  // POST rename-object
// POST move-object: the form's "path" is the step's; "destPath" and "name"
// are joined to it as texts and each result is resolved once.
void MoveObject(http::Request& req, http::Response& res, const FileCall& call);

inline constexpr FileStep::Writes kCreateFolderWrites{
    "create folder error, user is readonly", "创建失败，没有登陆", "create folder error, not found share ID:{}",
    "create folder error, share ID:{} expire", "create folder password error, share ID:{}"};
inline constexpr FileStep kCreateFolder{
    .from = FileStep::kForm,
    .switchOffNote = "create folder error, file switch is off",
    .outsideNote = "create folder  failed, path permissions error({}, {})",
    .writes = &kCreateFolderWrites};
inline constexpr FileStep::Writes kCreateFileWrites{
    "ceate file error, user is readonly", "创建失败，没有登陆", "create file error, not found share ID:{}",
    "create file error, share ID:{} expire", "create file password error, share ID:{}"};
inline constexpr FileStep kCreateFile{
    .from = FileStep::kForm,
    .switchOffNote = "create file error, file switch is off",
    .outsideNote = "create file  failed, path permissions error({}, {})",
    .writes = &kCreateFileWrites};
inline constexpr FileStep kDeleteObject{
    .switchOffNote = "delete  error, file switch is off",
    .switchText = "未开启文件管理服务",
    .outsideNote = "delete  failed, path permissions error({}, {})"};
inline constexpr FileStep kRenameObject{
    .from = FileStep::kForm,
    .switchOffNote = "rename  error, file switch is off",
    .outsideNote = "rename  failed, path permissions error({}, {})"};
inline constexpr FileStep kMoveObject{
    .from = FileStep::kForm,
    .switchOffNote = "move  error, file switch is off",
    .outsideNote = "move  failed, path permissions error({}, {})"};

}  // namespace controllers
