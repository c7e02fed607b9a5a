/*
 * Turns handler results into HTTP answers. JSON replies are assembled as an object and written by
 * one serializer with sorted top-level keys; pages go through the template renderer and then one
 * sender, which also handles a failed render. Compression works on the body already stored in the
 * response, so it has to run after the handler has answered and before the response is sent.
 */
#include "console/controllers/reply.h"

#include <zlib.h>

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
    // The list holds pointers into data, so large values are sorted by key without being copied.
    // Uppercase sorts before lowercase: "errCode" comes before "errMsg", and "Level" would come
    // before both.
    for (auto it = data.begin(); it != data.end(); ++it) items.emplace_back(it.key(), &it.value());
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    body = '{';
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
  // Keys of extra are written last and win, so an errCode in it would replace the code given here.
  // An extra that is not an object is ignored.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = std::move(it.value());
  JsonReply(res, j);
}

void RenderPage(http::Request&, http::Response& res, std::string_view name, const json& data) {
  SendPage(res, name, web::Render(name, data));
}

void SendPage(http::Response& res, std::string_view name, nv::base::Result<std::string> page) {
  if (!page.ok()) {
    // As a failure inside the handler: the recovery step's answer.
    nvlog::Error("render {} failed: {}", name, page.status().text);
    // Headers the handler set earlier, a session cookie among them, must not go out with the
    // failure.
    res.header() = {};
    res.Send(500, {});
    return;
  }
  res.Send(200, std::move(*page), "text/html; charset=utf-8");
}

namespace {

// Whether the client takes gzip: a "gzip" (or "*") coding whose q is not 0.
bool AcceptsGzip(std::string_view accept) {
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    // The rest of the list is cut off before any test, so that each continue below moves on to the
    // next coding.
    accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi), params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
    auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    };
    coding = trim(coding);
    if (!http::EqualsNoCase(coding, "gzip") && coding != "*") continue;
    params = trim(params);
    // For "deflate, gzip;q=0.5" the first item is passed over, and the second is taken because its
    // q holds a 5. A coding without a q is taken as well.
    if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
      std::string_view q = trim(params.substr(2));
      if (!q.empty() && q.find_first_not_of("0.") == std::string_view::npos) continue;  // q=0, 0.0, 0.000
    }
    return true;
  }
  return false;
}

}  // namespace

void CompressLarge(http::Request& req, http::Response& res) {
  constexpr size_t kThreshold = 16 << 10;
  std::string& body = res.body();
  // The threshold is 16384 bytes; a body of exactly that size is compressed.
  if (res.source() || res.status() != 200 || body.size() < kThreshold || req.IsHead()) return;
  // A body that already carries an encoding must not be wrapped a second time.
  if (!res.Header("Content-Encoding").empty() || !AcceptsGzip(req.Header("Accept-Encoding"))) return;
  // Zeroed fields select zlib's default allocators. Window bits of 15 + 16 ask for a gzip wrapper
  // instead of zlib's own, which the Content-Encoding set below depends on.
  z_stream z{};
  // The fastest level: a listing page shrinks about tenfold all the same.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  std::string out;
  // The bound covers the worst case for this stream, so a single deflate call with Z_FINISH can
  // complete the body.
  out.resize(deflateBound(&z, body.size()));
  z.next_in = reinterpret_cast<Bytef*>(body.data());
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t n = out.size() - z.avail_out;
  // Freed before the result is tested, so that the failure path releases the stream too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return;  // the body goes as it is
  out.resize(n);
  // body refers to the response's own storage, so this replaces the answer. It stays untouched
  // until compression has succeeded.
  body = std::move(out);
  res.SetHeader("Content-Encoding", "gzip");
  // Tells caches to keep the gzip answer apart from the one for clients that do not accept it.
  res.SetHeader("Vary", "Accept-Encoding");
}

void ErrorGet(http::Request& req, http::Response& res, std::string_view msg) {
  Session s = GetSession(req);
  json data = json::object();
  data["msg"] = std::string(msg);
  // Works for visitors too: without a login the administrator lookup is skipped. The error page
  // goes out with HTTP 200, so only its content shows the failure.
  data["isAdmin"] = s.isLogin && IsAdmin(s.username);
  data["isLogin"] = s.isLogin;
  data["loginUsername"] = s.username;
  data["isMobile"] = IsMobile(req.Header("User-Agent"));
  RenderPage(req, res, "err.html", data);
}

}  // namespace controllers
