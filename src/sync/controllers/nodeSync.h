// The console routes of the older node engine: the status page of all node
// pairs (file-sync-status) and the JSON routes that switch a pair, read
// statistics, register, replace and remove a pair. A pair made here is
// named by its local path (Name), scans (SyncMethod 1) and reaches its peer
// through the peer file API (Channel 2), with the second side's user name
// as the peer token. The route table admits administrators only. Handler
// threads; no handler waits on a peer (the network part of a start runs on
// the pair's own thread).
#pragma once

#include "base/http/request.h"

namespace controllers {

// GET file-sync-status?name=: the page fileSyncStatus.html, the row of that
// name first.
void FileSyncStatus(nv::base::http::Request& req, nv::base::http::Response& res);
// POST update-service: path, action "start" or "stop".
void UpdateService(nv::base::http::Request& req, nv::base::http::Response& res);
// GET get-node?path=: the statistics of one pair, or of all without path.
void GetNode(nv::base::http::Request& req, nv::base::http::Response& res);
// POST add-node / update-node: period, model, switch, pathA, pathB, addrB,
// usernameB, passwordB.
void AddNode(nv::base::http::Request& req, nv::base::http::Response& res);
void UpdateNode(nv::base::http::Request& req, nv::base::http::Response& res);
// DELETE delete-node: path in a multipart/form-data body; an empty body on
// success.
void DeleteNode(nv::base::http::Request& req, nv::base::http::Response& res);

}  // namespace controllers
