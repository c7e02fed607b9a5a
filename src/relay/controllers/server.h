// The console's side of the directory client: the relay-server page (the
// administrators' home) and its JSON twin, selecting and unselecting a relay
// server, and the directory settings (address, port and token of the
// directory, the built-in directory, closing and opening the client).
//
// Every answer but the page is the JSON reply, HTTP 200. Without a session
// each handler answers the login page (also on the JSON routes); the
// administrator routes show other users the file-manager page. The route
// table applies those checks (select-server and unselect-server included: a
// selection starts the administrator's mappings through the chosen relay);
// update-brServer and update-defaultBrServer check for themselves, since
// they also log the refusal ("not Login", "not Admin") at warn level.
//
// Handlers run on the handler pool and call the directory (at most a few
// seconds each): never from a network thread.
#pragma once

#include <string>

#include "base/core/json.h"
#include "base/http/request.h"

namespace controllers {

namespace http = nv::base::http;

// The data of the relay-server page for `scope` ("all" lists every entry of
// the directory, anything else the node's own view). A directory failure
// shows in "dataFlag" false and "dataMsg" only. The tunnel-server tokens of
// the node (PrivToken, SecondToken) and of the listed relays are given to
// administrators only.
nv::base::json GetServerData(http::Request& req, const std::string& scope);

// GET "server" and the logged-in home "/": the page server.html (scope
// "notall"); records "get mapping server list" at level 0.
void GetServerHome(http::Request& req, http::Response& res);
// GET "get-server?scope=": the page data as JSON.
void GetServer(http::Request& req, http::Response& res);

// POST "select-server", form "name" and, for a relay with a second password,
// "secondToken" (32 lower-case hex digits of the password's MD5):
//   {1, "name is null"}; {1, "unstopped services, use 'nvcli service --stop --all'"}
//   while a mapping is connected; {1, "second token error"} when the relay's
//   second password does not match; {1, <the selection's failure>};
//   {0, "connect self success"} for the node's own tunnel server, else {0, "success"}.
void SelectServer(http::Request& req, http::Response& res);
// POST "unselect-server": {1, "unstopped services, ..."}, {1, <failure>}
// ("not choose server" without a selection), {0, "success"}.
void UnSelectServer(http::Request& req, http::Response& res);

// POST "update-brServer", form DCServerIP, DCServerPort, DCServerToken:
//   {1, "IP is null"}, {1, "port is null"}, the port check's {1, "illegal
//   symbol(..)"} or {1, "invalid(..)"}, {1, "Token is null"}, {1, "请关闭本地服务器"}
//   while the local tunnel server is switched on; else {0, "success"}. A change
//   stops every mapping, drops the selected relay and the directory key, and
//   saves; the same values change nothing.
void UpdateBrUpdate(http::Request& req, http::Response& res);
// POST "update-defaultBrServer": the same with the built-in directory.
void UpdateDefaultBrServer(http::Request& req, http::Response& res);
// POST "close-brServer": {1, "请先停止所有端口映射服务"} while a mapping is
// connected; else the selection's name is emptied, the client is closed and
// {0, "success"}.
void CloseBrServer(http::Request& req, http::Response& res);
// POST "open-brServer" and "open-brServerService": {0, "success"}.
void OpenBrServer(http::Request& req, http::Response& res);

}  // namespace controllers
