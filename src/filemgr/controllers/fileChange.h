// The console's actions that change files: create a folder or a file,
// delete, rename and move. Each checks the caller, the file-service switch,
// the account's root and rights, calls the operation of oper/change.h,
// answers the JSON reply and writes a user-log entry. Handlers run on the
// console's handler pool as plain synchronous functions.
#pragma once

#include "base/http/request.h"

namespace controllers {

namespace http = nv::base::http;

void CreateFolder(http::Request& req, http::Response& res);  // POST create-folder
void CreateFile(http::Request& req, http::Response& res);    // POST create-file
void DeleteObject(http::Request& req, http::Response& res);  // DELETE delete-object
void RenameObject(http::Request& req, http::Response& res);  // POST rename-object
void MoveObject(http::Request& req, http::Response& res);    // POST move-object

}  // namespace controllers
