// How every console handler answers: the JSON reply and the rendered page.
// Any thread.
#pragma once

#include <string_view>

#include "base/core/json.h"
#include "base/core/status.h"
#include "base/http/request.h"

namespace controllers {

namespace http = nv::base::http;
using nv::base::json;

// Whether the page route's tail "t" is exactly "/api" (gApiSuffix).
bool IsApi(http::Request& req);

// The JSON reply, HTTP 200 unless `status` says otherwise: top-level keys in
// byte order of their names, records inside in field order, "<", ">", "&"
// written as \u003c, \u003e, \u0026; "application/json; charset=utf-8".
void JsonReply(http::Response& res, const json& data, int status = 200);
inline void ReplyJson(http::Response& res, const json& data, int status = 200) { JsonReply(res, data, status); }
// {"errCode": code, "errMsg": msg} with the keys of `extra` beside them.
void SendJsonReply(http::Response& res, int code, std::string_view msg, json extra = json::object());
// {"errCode": code, "errMsg": msg} as a value, for handlers that add keys.
json Reply(int code, std::string_view msg);
// Renders a page template of the set with `data`, HTTP 200,
// "text/html; charset=utf-8". A name the set lacks ends the request with
// HTTP 500 and an empty body, as a failure inside the handler would.
void RenderPage(http::Request& req, http::Response& res, std::string_view name, const json& data);
// The same answer for page `name` rendered already (or its failure).
void SendPage(http::Response& res, std::string_view name, nv::base::Result<std::string> page);
// Compresses a large whole answer (200, 16 KiB or more, not a file answer)
// with gzip for a client that accepts it; anything else is left as it is.
void CompressLarge(http::Request& req, http::Response& res);
}  // namespace controllers
