// The console's P2P handlers: the slot page and the node page, the
// rendezvous server's start and stop, the slot switches and settings, and
// the mapping actions. The route table admits administrators only; every
// handler runs on the handler pool (the stops wait 2 seconds there).
#pragma once

#include "base/http/request.h"

namespace controllers {

void GetP2PList(nv::base::http::Request& req, nv::base::http::Response& res);
void GetP2PNode(nv::base::http::Request& req, nv::base::http::Response& res);
void StartP2PServer(nv::base::http::Request& req, nv::base::http::Response& res);
void StopP2PServer(nv::base::http::Request& req, nv::base::http::Response& res);
void StartP2PClient(nv::base::http::Request& req, nv::base::http::Response& res);
void StopP2PClient(nv::base::http::Request& req, nv::base::http::Response& res);
void UpdateP2PClient(nv::base::http::Request& req, nv::base::http::Response& res);
void GetP2PMapping(nv::base::http::Request& req, nv::base::http::Response& res);
void StartP2PConnect(nv::base::http::Request& req, nv::base::http::Response& res);
void StartP2PListen(nv::base::http::Request& req, nv::base::http::Response& res);
void StopP2PListen(nv::base::http::Request& req, nv::base::http::Response& res);
void DeleteP2PListen(nv::base::http::Request& req, nv::base::http::Response& res);
void UpdateP2PListen(nv::base::http::Request& req, nv::base::http::Response& res);
void StopAllP2PListen(nv::base::http::Request& req, nv::base::http::Response& res);
void RestartAllP2PListen(nv::base::http::Request& req, nv::base::http::Response& res);

}  // namespace controllers
