#include "console/controllers/reply.h"

#include <algorithm>

#include "console/controllers/session.h"
#include "console/web/templates.h"
#include "core/nvlog/nvlog.h"

namespace controllers {

bool IsApi(http::Request& req) { return req.Param("t") == gApiSuffix; }

void JsonReply(http::Response& res, const json& data, int status) {
  std::string body;
  if (data.is_object()) {
    // A reply is a map: its keys in byte order, the records inside untouched.
    std::vector<std::pair<std::string, const json*>> items;
    for (auto it = data.begin(); it != data.end(); ++it) items.emplace_back(it.key(), &it.value());
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    body = "{";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) body += ",";
      nv::base::JsonAppendString(body, items[i].first);
      body += ":";
      body += nv::base::JsonDump(*items[i].second);
    }
    body += "}";
  } else {
    body = nv::base::JsonDump(data);
  }
  res.Send(status, std::move(body), "application/json; charset=utf-8");
}

json Reply(int code, std::string_view msg) {
  json j = json::object();
  j["errCode"] = code;
  j["errMsg"] = std::string(msg);
  return j;
}

void SendJsonReply(http::Response& res, int code, std::string_view msg, json extra) {
  json j = Reply(code, msg);
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = std::move(it.value());
  JsonReply(res, j);
}

void RenderPage(http::Request&, http::Response& res, std::string_view name, const json& data) {
  auto page = web::Render(name, data);
  if (!page.ok()) {
    // As a failure inside the handler: the recovery step's answer.
    nvlog::Error("render {} failed: {}", name, page.status().text);
    res.header() = {};
    res.Send(500, {});
    return;
  }
  res.Send(200, std::move(*page), "text/html; charset=utf-8");
}

void ErrorGet(http::Request& req, http::Response& res, std::string_view msg) {
  Session s = GetSession(req);
  json data = json::object();
  data["msg"] = std::string(msg);
  data["isAdmin"] = s.isLogin && IsAdmin(s.username);
  data["isLogin"] = s.isLogin;
  data["loginUsername"] = s.username;
  data["isMobile"] = IsMobile(req.Header("User-Agent"));
  RenderPage(req, res, "err.html", data);
}

}  // namespace controllers
