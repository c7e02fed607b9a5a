// The directory API: the six routes, their field checks, the token check in
// front of them, and the middleware around the router.
#include <charconv>

#include <fmt/format.h>

#include "base/core/json.h"
#include "base/core/text.h"
#include "base/http/middleware.h"
#include "console/controllers/reply.h"
#include "core/header/config.h"
#include "core/logs/logs.h"
#include "core/nvlog/nvlog.h"
#include "relay/brServer/brServer.h"

namespace brServer {

namespace {

using controllers::SendJsonReply;

constexpr std::string_view kPrefix = "/api/v1/";

// The request's client address as the registry and the logs show it.
std::string Client(const http::Request& req) { return ClientAddressText(req.peer().address().to_string()); }

// A refusal: logged at error level and answered {1, text}.
void Refuse(http::Response& res, const std::string& text) {
  // The text goes in as an argument, not as the format, so braces in a refusal are logged as they
  // stand.
  nvlog::Error("{}", text);
  SendJsonReply(res, 1, text);
}

// One row of the length check. It points at the string instead of holding it, so the string has to
// outlive the TooLong call.
struct Bound {
  std::string_view field;
  const std::string* value;
  size_t max;
};
// The first value past its bound, as a refusal text; "" when all fit.
std::string TooLong(std::initializer_list<Bound> bounds) {
  // Sizes are in bytes and the bound itself still fits: with a max of 11, 11 bytes pass and 12 are
  // refused. Rows are tried in list order, so the order of the list decides which field is named.
  for (const Bound& b : bounds)
    if (b.value->size() > b.max) return fmt::format("{} is too long(max {})", b.field, b.max);
  return {};
}

// A decimal integer; a text that does not read as one is 0.
int64_t Decimal(std::string_view text) { return ParsePortText(text); }

// Checks the token's length as well as the limit, the token first. A token of 4 bytes gives
// "privToken length4(5~15) error". A limit that is no number reads as 0 and so falls to the same
// range refusal as 0 or 1000.
std::string CheckMaxConnectNum(const std::string& privToken, const std::string& maxConnectNum) {
  if (privToken.size() < 5 || privToken.size() > 15)
    return "privToken length" + std::to_string(privToken.size()) + "(5~15) error";
  const int64_t n = Decimal(maxConnectNum);
  if (n < 1 || n > 999) return "maxConnectNum is error(1-999)";
  return {};
}

// The form of a registration (`update` false) or an update: read, checked in
// the order of the refusals, and converted. Answers the first refusal's text,
// "" when the form passes; `text` keeps the switches and the limit as sent,
// for the debug line.
struct SentTexts {
  std::string status, global, maxConnectNum;
};
std::string ReadClientForm(http::Request& req, bool update, ClientForm& f, SentTexts& text) {
  f.name = req.PostForm("name");
  // A registration does not take keys from the form, so a "keys" field sent with one has no
  // effect.
  if (update) f.keys = req.PostForm("keys");
  f.ipAddr = req.PostForm("ipAddr");
  f.port = req.PostForm("port");
  f.privToken = req.PostForm("privToken");
  text.status = req.PostForm("status");
  text.global = req.PostForm("global");
  text.maxConnectNum = req.PostForm("maxConnectNum");
  f.remark = req.PostForm("remark");
  f.secondToken = req.PostForm("secondToken");
  if (!update) {
    f.platform = req.PostForm("platform");
    f.os = req.PostForm("os");
    f.kernelArch = req.PostForm("kernelArch");
  }
  if (f.name.empty()) return "name is null";
  if (update && f.keys.empty()) return "keys is null";
  if (f.ipAddr.empty()) return "ipAddr is null";
  if (f.port.empty()) return "port is null";
  if (f.privToken.empty()) return "privToken is null";
  // The two routes name the same missing field differently, and the text is part of the answer a
  // client sees.
  if (text.maxConnectNum.empty()) return update ? "strConnectMaxNum is null" : "strMaxConnectNum is null";
  if (std::string bad = CheckMaxConnectNum(f.privToken, text.maxConnectNum); !bad.empty()) return bad;
  // privToken is not in this list because CheckMaxConnectNum has already held it to 15 bytes.
  // Fields that were not read are empty and pass.
  std::string bad = TooLong({{"name", &f.name, kMaxNameBytes},
                             {"keys", &f.keys, kMaxKeyBytes},  // empty for a registration
                             {"ipAddr", &f.ipAddr, kMaxAddrBytes},
                             {"secondToken", &f.secondToken, kMaxSecondTokenBytes},
                             {"remark", &f.remark, kMaxRemarkBytes},
                             {"platform", &f.platform, kMaxHostInfoBytes},  // these three empty for an update
                             {"os", &f.os, kMaxHostInfoBytes},
                             {"kernelArch", &f.kernelArch, kMaxHostInfoBytes}});
  if (!bad.empty()) return bad;
  // Only the exact text "on" switches on; a missing field, "On" or "true" all count as off and are
  // not refused.
  f.status = text.status == "on";
  f.global = text.global == "on";
  // The text has passed the range check, so the result lies within 1 to 999.
  f.maxConnectNum = Decimal(text.maxConnectNum);
  return {};
}

void CreateClientService(Registry& registry, http::Request& req, http::Response& res) {
  ClientForm f;
  SentTexts sent;
  // A refused form ends here, before the registry is touched.
  if (std::string bad = ReadClientForm(req, false, f, sent); !bad.empty()) return Refuse(res, bad);
  const std::string client = Client(req);
  // privToken and secondToken are left out of this line; keep them out when adding fields.
  nvlog::Debug("create-client-service from {}: name={}, status={}, ipAddr={}, port={}, global={}, maxConnectNum={}, "
               "platform={}, os={}, kernelArch={}, remark={}",
               client, f.name, sent.status, f.ipAddr, f.port, sent.global, sent.maxConnectNum, f.platform, f.os,
               f.kernelArch, f.remark);
  base::Status st = registry.CreateClientData(f, client);
  SendJsonReply(res, st.code, st.text);
}

void UpdateClientService(Registry& registry, http::Request& req, http::Response& res) {
  ClientForm f;
  SentTexts sent;
  if (std::string bad = ReadClientForm(req, true, f, sent); !bad.empty()) return Refuse(res, bad);
  const std::string client = Client(req);
  // Besides the two tokens, the keys of the entry are left out here too.
  nvlog::Debug("update-client-service from {}: name={}, status={}, ipAddr={}, port={}, global={}, maxConnectNum={}, "
               "remark={}",
               client, f.name, sent.status, f.ipAddr, f.port, sent.global, sent.maxConnectNum, f.remark);
  base::Status st = registry.UpdateClientData(f, client);
  SendJsonReply(res, st.code, st.text);
}

// pn, sn and ks of the list, heartbeat, select and unselect routes.
struct NodeFields {
  // The list route has no sn and leaves it empty.
  std::string pn, sn, ks;
};

// Puts the three fields through the general check. pn and sn share the bound for names, and an
// empty sn passes.
std::string TooLong(const NodeFields& n) {
  return TooLong({{"pn", &n.pn, kMaxNameBytes}, {"sn", &n.sn, kMaxNameBytes}, {"ks", &n.ks, kMaxKeyBytes}});
}

void ListClientService(Registry& registry, http::Request& req, http::Response& res) {
  NodeFields n{req.Query("pn"), {}, req.Query("ks")};
  if (n.pn.empty()) return Refuse(res, "name is null");
  if (n.ks.empty()) return Refuse(res, "keys is null");
  if (std::string bad = TooLong(n); !bad.empty()) return Refuse(res, bad);
  // The level is asked first so that the client text is not built for each list request while
  // debug logging is off.
  if (nvlog::Enabled(nvlog::kLevelDebug)) nvlog::Debug("list-client-service from {}: pn={}", Client(req), n.pn);
  // The rows go out from the texts the registry shares, never copied into
  // an answer of their own.
  ListView view = registry.DataListView(n.pn, n.ks);
  // This answer does not go through SendJsonReply, so the content type is set by hand.
  res.SetHeader("Content-Type", "application/json; charset=utf-8");
  res.SendSource(200, ListReplySource(view));
}

void Heartbeat(Registry& registry, http::Request& req, http::Response& res) {
  NodeFields n{req.Query("pn"), req.Query("sn"), req.Query("ks")};
  // Only pn and ks are required; an empty sn is passed on to the registry.
  if (n.pn.empty()) return Refuse(res, "name is null");
  if (n.ks.empty()) return Refuse(res, "keys is null");
  if (std::string bad = TooLong(n); !bad.empty()) return Refuse(res, bad);
  if (nvlog::Enabled(nvlog::kLevelDebug))
    nvlog::Debug("heartbeat from {}: pn={}, sn={}", Client(req), n.pn, n.sn);
  base::Status st = registry.DataHeartbeat(n.pn, n.sn, n.ks);
  SendJsonReply(res, st.code, st.text);
}

void SelectServer(Registry& registry, http::Request& req, http::Response& res) {
  NodeFields n{req.PostForm("pn"), req.PostForm("sn"), req.PostForm("ks")};
  // The same empty field is "privName is null" here but "name is null" in UnSelectServer.
  if (n.pn.empty()) return Refuse(res, "privName is null");
  if (n.sn.empty()) return Refuse(res, "selectName is null");
  if (n.ks.empty()) return Refuse(res, "keys is null");
  if (std::string bad = TooLong(n); !bad.empty()) return Refuse(res, bad);
  nvlog::Debug("select-server from {}: pn={}, sn={}", Client(req), n.pn, n.sn);
  base::Status st = registry.DataSelectServer(n.pn, n.sn, n.ks);
  SendJsonReply(res, st.code, st.text);
}

void UnSelectServer(Registry& registry, http::Request& req, http::Response& res) {
  NodeFields n{req.PostForm("pn"), req.PostForm("sn"), req.PostForm("ks")};
  if (n.pn.empty()) return Refuse(res, "name is null");
  if (n.sn.empty()) return Refuse(res, "selectName is null");
  if (n.ks.empty()) return Refuse(res, "keys is null");
  if (std::string bad = TooLong(n); !bad.empty()) return Refuse(res, bad);
  nvlog::Debug("unselect-server from {}: pn={}, sn={}", Client(req), n.pn, n.sn);
  base::Status st = registry.DataUnSelectServer(n.pn, n.sn, n.ks);
  SendJsonReply(res, st.code, st.text);
}

// The token check in front of every route: true when the handler may run.
bool ValidateToken(const TokenSource& configured, http::Request& req, http::Response& res) {
  std::string token;
  try {
    token = req.PostForm("token");
  } catch (const http::StatusError& e) {
    // A body that cannot be read as a form leaves every form field empty,
    // for this check and the handler's own.
    nvlog::Error("form of {} not read({})", Client(req), e.text);
  }
  // The form is asked before the query, so a token in the body wins when both are sent. Requests
  // without a form rely on the query.
  if (token.empty()) token = req.Query("token");
  if (token.empty()) {
    nvlog::Error("token is nil");
    // A missing token is answered with status 401, while a wrong one below gets the ordinary error
    // reply with code 1.
    controllers::JsonReply(res, controllers::Reply(1, "Token required"), 401);
    return false;
  }
  // The source is called for each request, so a changed token holds from the next request without
  // a new router. An empty token was turned away above, so an empty configured token admits
  // nobody.
  if (token != configured()) {
    nvlog::Error("invalid token from {}", Client(req));
    SendJsonReply(res, 1, "Invalid Token");
    return false;
  }
  return true;
}

// Registered without the token check, so an unknown path gets this answer whether or not a token
// was sent.
void NoRoute(http::Request&, http::Response& res) {
  // Cross-origin headers set before the router ran stay.
  controllers::JsonReply(res, controllers::Reply(404, "404, page not exists!"), 404);
}

}  // namespace

// Copies a request target with the values of token, ks and keys masked:
// "/api/v1/heartbeat?pn=a&ks=x" becomes "/api/v1/heartbeat?pn=a&ks=***". The other items keep
// their text and order.
std::string LogTarget(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    // Without a further '&', amp is npos and the item is the whole rest; the next line then
    // empties the query and ends the loop.
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = item.find('=');
    // The name is decoded only for the comparison, so "%74oken=x" is masked like "token=x". The
    // item itself is written as it was sent.
    std::string key = nv::base::PercentDecode(item.substr(0, eq), true);
    // The separator depends on a flag and not on the item's text, so an empty item keeps its
    // place: "a=1&&b=2" comes out unchanged.
    if (!first) out += '&';
    first = false;
    // A name without '=' has no value to hide and is written as it is.
    if (eq != std::string_view::npos && (key == "token" || key == "ks" || key == "keys")) {
      out.append(item.substr(0, eq + 1));
      out += "***";
    } else {
      out.append(item);
    }
  }
  return out;
}

std::string ConfiguredToken() {
  // The returned copy is made before the lock is released, so the caller can compare it without
  // holding the lock.
  std::lock_guard lock(header::gConfigLock);
  return header::TotalData.BRServer.Token;
}

std::shared_ptr<http::BodySource> ListReplySource(const ListView& view) {
  static constexpr std::string_view kTail = ",\"errCode\":0,\"errMsg\":\"success\",\"tips\":\"\"}";
  // A null pointer and an empty text both count as no rows.
  auto text = [](const std::shared_ptr<const std::string>& t) { return t && !t->empty(); };
  auto src = std::make_shared<http::BodySource>();
  // With no rows at all, data is null and not an empty array.
  if (!text(view.shared) && !text(view.group)) {
    src->AddBytes("{\"data\":null" + std::string(kTail));
    return src;
  }
  src->AddBytes("{\"data\":[");
  if (text(view.shared)) src->AddShared(view.shared, 0, view.shared->size());
  // The comma stands only between two texts that both have rows; beside an empty one it would
  // break the JSON. Each text must therefore be comma-separated rows without brackets of its own.
  if (text(view.shared) && text(view.group)) src->AddBytes(",");
  if (text(view.group)) src->AddShared(view.group, 0, view.group->size());
  src->AddBytes("]" + std::string(kTail));
  return src;
}

std::string ListReplyBody(const ListView& view) {
  std::string out;
  // The source is kept in a local so that its segments live until the loop is done.
  const std::shared_ptr<http::BodySource> source = ListReplySource(view);
  for (const auto& seg : source->segments)
    out += seg.shared ? std::string_view(*seg.shared).substr(seg.offset, seg.length) : std::string_view(seg.bytes);
  return out;
}

http::Router InitRouter(Registry& registry, TokenSource token) {
  http::Router r;
  using Route = void (*)(Registry&, http::Request&, http::Response&);
  // Wraps a route with the token check. The registry is held by reference and must outlive the
  // router, while each handler has its own copy of the token source.
  auto bind = [&registry, token](Route route) {
    return [&registry, token, route](http::Request& req, http::Response& res) {
      // On false ValidateToken has already answered, so nothing more may be written here.
      if (ValidateToken(token, req, res)) route(registry, req, res);
    };
  };
  const std::string p(kPrefix);
  r.Post(p + "create-client-service", bind(CreateClientService));
  r.Post(p + "update-client-service", bind(UpdateClientService));
  r.Get(p + "list-client-service", bind(ListClientService));
  r.Get(p + "heartbeat", bind(Heartbeat));
  r.Post(p + "select-server", bind(SelectServer));
  r.Post(p + "unselect-server", bind(UnSelectServer));
  r.NoRoute(NoRoute);
  return r;
}

http::Handler ApiHandler(std::shared_ptr<const http::Router> router) {
  http::FrameOptions frame;
  frame.tag = "BRS";
  frame.cors = http::FrameOptions::Cors::kEchoOrigin;
  frame.client = Client;
  frame.target = LogTarget;
  // Through the program's one output queue: a stalled reader of stdout
  // never holds a handler thread.
  frame.write = [](std::string_view line) { logs::WriteStdout(line); };
  // The handler shares ownership of the router, so several handlers can be made from one router,
  // as StartBrServer does for its two addresses.
  return http::Frame(std::move(frame),
                     [router = std::move(router)](http::Request& req, http::Response& res) { router->Dispatch(req, res); });
}

}  // namespace brServer
