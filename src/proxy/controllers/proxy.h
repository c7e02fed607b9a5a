// The console's handlers of the two proxies: the proxy page and its JSON
// form, the SOCKS5 record, and the update, start and stop posts. Every
// handler first checks the session and the administrator right. Stored
// passwords never leave the server: a record hands out "***" for a stored
// one, and a posted "***" stands for the stored one. Handler threads.
#pragma once

#include "base/core/json.h"
#include "base/http/request.h"
#include "core/header/config.h"

namespace controllers {

// GET "get-proxy/*t": proxy.html, or its data with the tail "/api".
void ProxyGet(nv::base::http::Request& req, nv::base::http::Response& res);
// POST "update-proxy", "start-proxy", "stop-proxy".
void ProxyUpdate(nv::base::http::Request& req, nv::base::http::Response& res);
void ProxyStart(nv::base::http::Request& req, nv::base::http::Response& res);
void ProxyStop(nv::base::http::Request& req, nv::base::http::Response& res);
// GET "get-socks5/*t": the SOCKS5 record ("/api"), else the page socks5.html.
void Socks5Get(nv::base::http::Request& req, nv::base::http::Response& res);
// POST "update-socks5" and "start-socks5".
void Socks5Update(nv::base::http::Request& req, nv::base::http::Response& res);
void Socks5Stop(nv::base::http::Request& req, nv::base::http::Response& res);

// A record as pages and JSON answers show it: the password as "***" when one is stored.
nv::base::json ProxyRecordJson(header::ProxyData d);
nv::base::json Socks5RecordJson(header::Socks5Data d);

}  // namespace controllers
