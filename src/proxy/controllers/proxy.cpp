/*
 * Turns console requests about the HTTPS and SOCKS5 proxies into replies. The page handlers copy
 * the records under the configuration lock, mask the passwords in the copies and send JSON or a
 * rendered page. The posts call the matching operation in oper, write its outcome to the user log
 * and reply with the status. The lock covers the copying alone, because the operations take it
 * themselves.
 */
#include "proxy/controllers/proxy.h"

#include <functional>
#include <mutex>

#include "console/controllers/admin_common.h"
#include "console/controllers/setting.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"
#include "proxy/controllers/proxy_form.h"
#include "proxy/oper/proxy.h"

namespace controllers {

namespace {

// ReadProxyForm compares against the same literal, so the two must change together; otherwise a
// page that posts the mask back would store it as the password.
constexpr std::string_view kPasswordShown = "***";

}  // namespace

// `d` is a copy, so masking leaves the caller's record intact. An empty password stays empty,
// which lets a page tell that none is stored.
json ProxyRecordJson(header::ProxyData d) {
  if (!d.Password.empty()) d.Password = kPasswordShown;
  return d;
}

json Socks5RecordJson(header::Socks5Data d) {
  if (!d.Password.empty()) d.Password = kPasswordShown;
  return d;
}

void ProxyGet(http::Request& req, http::Response& res) {
  const bool api = IsApi(req);
  Session s = GetSession(req);
  header::ProxyData p;
  header::Socks5Data k;
  {
    std::lock_guard lock(header::gConfigLock);
    p = header::TotalData.ProxyData;
    k = header::TotalData.Socks5Data;
  }
  json data{{"isLogin", true},
            {"isAdmin", true},
            {"loginUsername", s.username},
            {"isMobile", MobileAgent(req)},
            {"proxy", ProxyRecordJson(p)},
            {"socks5", Socks5RecordJson(k)},
            {"proxyFlag", true},
            {"flagVersion", header::gFlagVersion.load()},
            {"errCode", 0},
            {"errMsg", "success"}};
  if (api) return JsonReply(res, data);
  RenderPage(req, res, "proxy.html", data);
}

void ProxyUpdate(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  std::string stored;
  {
    std::lock_guard lock(header::gConfigLock);
    // Fetched before the form is read, since a posted "***" is replaced by it.
    stored = header::TotalData.ProxyData.Password;
  }
  ProxyForm f = ReadProxyForm(req.PostForm(), stored);
  base::Status st = f.check;
  if (st) st = oper::ProxyUpdate(f.ip, f.username, f.password, f.port);
  if (!st) {
    // f.check rather than st picks the wording: these two form errors are logged bare, while a bad
    // port or a failed operation goes through ReplyMapText.
    if (f.check.text == "password is null" || f.check.text == "username  is null and password not null") {
      userLog::SendUserLog(2, s.username, "update https proxy failed, {}", f.check.text);
    } else {
      userLog::SendUserLog(2, s.username, "update https proxy failed({})", ReplyMapText(st));
    }
  } else {
    userLog::SendUserLog(1, s.username, "update https proxy success");
  }
  ReplyStatus(res, st);
}

void ProxyStart(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  base::Status st = oper::ProxyStart();
  if (st) {
    userLog::SendUserLog(1, s.username, "start https proxy success");
    // An operation can succeed with its own text: {0, "already running"} is logged as a success
    // but answered as "already running".
    return SendJsonReply(res, 0, st.text.empty() ? "success" : st.text);
  }
  userLog::SendUserLog(2, s.username, "start https proxy failed({})", ReplyMapText(st));
  ReplyStatus(res, st);
}

void ProxyStop(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  // Success means that the listener is closed; tunnels in progress run on.
  base::Status st = oper::ProxyStop();
  if (st) {
    userLog::SendUserLog(1, s.username, "stop https proxy success");
  } else {
    userLog::SendUserLog(2, s.username, "stop https proxy failed({})", ReplyMapText(st));
  }
  ReplyStatus(res, st);
}

void Socks5Get(http::Request& req, http::Response& res) {
  const bool api = IsApi(req);
  Session s = GetSession(req);
  header::Socks5Data k;
  {
    std::lock_guard lock(header::gConfigLock);
    k = header::TotalData.Socks5Data;
  }
  json data{{"isLogin", true},
            {"socks5", Socks5RecordJson(k)},
            {"socks5Flag", true},
            {"flagVersion", header::gFlagVersion.load()},
            {"errCode", 0},
            {"errMsg", "success"}};
  if (api) return JsonReply(res, data);
  RenderPage(req, res, "socks5.html", data);
}

void Socks5Update(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  std::string stored_user, stored_password;
  {
    std::lock_guard lock(header::gConfigLock);
    stored_user = header::TotalData.Socks5Data.Username;
    stored_password = header::TotalData.Socks5Data.Password;
  }
  const auto& form = req.PostForm();
  ProxyForm f = ReadProxyForm(form, stored_password);
  // A start without the credential fields keeps the stored pair; only an
  // update that sends both empty removes it.
  if (!form.Has("username") && !form.Has("password")) {
    // ReadProxyForm accepts two empty values, but passing them on would clear the stored pair.
    // With this, a post of port=1080 alone keeps address, user name and password.
    f.username = stored_user;
    f.password = stored_password;
  }
  base::Status st = f.check;
  if (st) st = oper::Socks5Update(f.ip, f.username, f.password, f.port);
  if (!st) {
    if (f.check.text == "password is null" || f.check.text == "username  is null and password not null") {
      userLog::SendUserLog(2, s.username, "update socks5 proxy failed, {}", f.check.text);
    } else {
      userLog::SendUserLog(2, s.username, "update socks5 proxy failed({})", ReplyMapText(st));
    }
  } else {
    userLog::SendUserLog(1, s.username, "update socks5 proxy success");
  }
  ReplyStatus(res, st);
}

void Socks5Stop(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  // A failure can also mean that the server stopped but the configuration could not be saved; the
  // operation has then put the old record back.
  base::Status st = oper::Socks5Stop();
  if (st) {
    userLog::SendUserLog(1, s.username, "stop socks5 proxy success");
  } else {
    userLog::SendUserLog(2, s.username, "stop socks5 proxy failed({})", ReplyMapText(st));
  }
  ReplyStatus(res, st);
}

}  // namespace controllers
