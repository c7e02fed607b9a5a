// The console's sync page and its actions: add, update, delete, start and
// stop tasks, the engine's global switch, and the node's peer token. Each
// action is a thin handler over a sync-task operation and answers its pair
// as {"errCode","errMsg"}. Handler threads.
#pragma once

#include "base/http/request.h"

namespace controllers {

void FileSync(nv::base::http::Request& req, nv::base::http::Response& res);
void AddFileSyncTask(nv::base::http::Request& req, nv::base::http::Response& res);
void UpdateFileSyncTask(nv::base::http::Request& req, nv::base::http::Response& res);
void DeleteFileSyncTask(nv::base::http::Request& req, nv::base::http::Response& res);
void StartFileSyncService(nv::base::http::Request& req, nv::base::http::Response& res);
void StopFileSyncService(nv::base::http::Request& req, nv::base::http::Response& res);
void StartGlobalFileSync(nv::base::http::Request& req, nv::base::http::Response& res);
void StopGlobalFileSync(nv::base::http::Request& req, nv::base::http::Response& res);
// POST "update-syncToken": field password; stores its MD5 hex digest as the
// peer token, or clears the token when the field is empty.
void UpdateSyncToken(nv::base::http::Request& req, nv::base::http::Response& res);

}  // namespace controllers
