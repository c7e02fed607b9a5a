// The administrators' local-file page: the file service switch, each
// account's file-manager root and rights, and the share-link prefix shown
// with them. Handlers run on the handler pool.
#pragma once

#include <string>
#include <string_view>

#include "base/http/request.h"

namespace controllers {

// The form's root text tidied before it is checked: unless it is exactly
// "/", backslashes become "/", trailing "/" go, then "//" pairs become "/"
// from the left (so "///" leaves "//"). "D:\data\" becomes "D:/data".
std::string TidyRootText(std::string_view root);

void GetLocalFile(nv::base::http::Request& req, nv::base::http::Response& res);
void StartLocalFileService(nv::base::http::Request& req, nv::base::http::Response& res);
void StopLocalFileService(nv::base::http::Request& req, nv::base::http::Response& res);
void UpdateUserLocalFile(nv::base::http::Request& req, nv::base::http::Response& res);
void StopUserLocalFile(nv::base::http::Request& req, nv::base::http::Response& res);

}  // namespace controllers
