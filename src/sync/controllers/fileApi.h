// The peer file API this node serves to the sync engines of other nodes:
// check-file-token, file-stat, read-dir, remove-all, mkdir-all and
// upload-http-file, all POST, admitted by the node's peer token alone
// (fileProcess::PrivToken; empty refuses everything). Paths are this
// system's Windows-form paths over the whole machine, taken through one
// Root. Every answer is HTTP 200 with {"errCode","errMsg"[,"data"]}.
// Handler threads.
#pragma once

#include "base/http/request.h"

namespace controllers {

void CheckFileToken(nv::base::http::Request& req, nv::base::http::Response& res);
void FileStat(nv::base::http::Request& req, nv::base::http::Response& res);
void ReadDir(nv::base::http::Request& req, nv::base::http::Response& res);
void RemoveAll(nv::base::http::Request& req, nv::base::http::Response& res);
void MkdirAll(nv::base::http::Request& req, nv::base::http::Response& res);
// The body streams: the file part goes to a temporary file in the target's
// folder that replaces the target only once it is whole. A part sent before
// the token waits in a spool no larger than the form limits allow.
void UploadPost(nv::base::http::Request& req, nv::base::http::Response& res);

// A peer address whose tokens keep failing is refused without a comparison
// for a minute: after kMaxTokenFailures failures in a row, each within a
// minute of the one before (nv::base::GuessTable).
inline constexpr int kMaxTokenFailures = 10;

}  // namespace controllers
