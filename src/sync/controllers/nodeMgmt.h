// The console's node page and its three changing routes over the node
// registry (oper/nodeMgmt.h). Stored passwords are shown as "***". Handler threads.
#pragma once

#include "base/http/request.h"

namespace controllers {

void GetNodeMgmt(nv::base::http::Request& req, nv::base::http::Response& res);
void AddNodeMgmt(nv::base::http::Request& req, nv::base::http::Response& res);
void UpdateNodeMgmt(nv::base::http::Request& req, nv::base::http::Response& res);
void DeleteNodeMgmt(nv::base::http::Request& req, nv::base::http::Response& res);

}  // namespace controllers
