/*
 * Keeps this node registered at the relay directory over HTTP and carries out its choice of relay
 * server. Each directory call fills a Call and hands it to Exchange, whose Answer separates an
 * unusable reply from a refusal. Registration and heartbeat are two endless tasks that steer each
 * other: the first sets gDCRegistered, which lets heartbeats begin, and the second sets
 * gDCHeartbeatOk, which holds registration back while it is true. Key, identity and tips are
 * guarded by gDCLock, the configuration by header::gConfigLock, and neither is held across a
 * network call. The node identity must be set before the tasks start.
 */
#include "relay/dataServer/dataServer.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "base/core/json.h"
#include "base/io/asio.hpp"
#include "base/io/net.h"
#include "base/io/runtime.h"
#include "base/io/task_group.h"
#include "base/outbound/http_client.h"
#include "console/oper/version.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"
#include "tunnel/oper/mapping.h"

namespace dataServer {

using base::Result;
using base::Status;
using nv::base::awaitable;
using TasksPtr = std::shared_ptr<nv::base::TaskGroup>;

// Written by the registration task alone. A failed heartbeat leaves it set, so heartbeats go on
// until a registration attempt fails.
std::atomic<bool> gDCRegistered{false};
std::atomic<bool> gDCHeartbeatOk{false};

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(3);
// 64 << 10 is 65,536 bytes. GetServerInfo replaces this bound, since a list can be far longer.
constexpr int64_t kMaxAnswerBytes = int64_t{64} << 10;  // an answer to a registration, heartbeat or choice
// Holds while Unix seconds have ten digits, as in "N1700000000". ApplyNamingRule cuts names at
// this length.
constexpr size_t kBaseNameBytes = 11;                   // "N" + Unix seconds
// Also a marker: PostConnectDataServer compares an error's text with it to recognise a closed
// client.
const std::string kShutDown = "Server service has been shut down";

std::mutex gDCLock;
std::string gNodeUid;  // guarded by gDCLock
std::string gDCKey;    // guarded by gDCLock
std::string gDCTips;   // guarded by gDCLock

std::mutex gIntervalsLock;
Intervals gIntervals;  // guarded by gIntervalsLock

void SetKey(std::string key) {
  std::lock_guard lock(gDCLock);
  gDCKey = std::move(key);
}

bool Closed() {
  std::lock_guard lock(header::gConfigLock);
  return header::TotalData.SelectServer.IsClose;
}

std::string LocalName() {
  std::lock_guard lock(header::gConfigLock);
  return header::TotalData.LocalServer.Name;
}

std::string SelectedName() {
  std::lock_guard lock(header::gConfigLock);
  return header::TotalData.SelectServer.Name;
}

// One exchange with the directory, following the request form every call
// shares. `code` is the answer's errCode when it decoded.
struct Call {
  // The calls below fill this struct by position, so moving or inserting a field among the first
  // six changes what they send or log.
  std::string route;
  bool post = false;
  base::HttpFields query;  // after the token
  base::HttpFields form;
  std::string logName;
  std::string decodeLine;  // "json unmarshal error" or "Unmarshal error"
  int64_t maxBytes = kMaxAnswerBytes;
  base::JsonLimits limits = {};
};

// `code` keeps its -1 unless both errCode and errMsg were decoded. Callers therefore test `code <
// 0` first for "no usable answer", then `code != 0` for a refusal by the directory.
struct Answer {
  Status st;             // ok: errCode 0
  // Stays false for a closed client and for an answer that broke off midway, so those keep their
  // own error text in GetServerInfo.
  bool transport = false;  // no answer came
  int64_t code = -1;
  std::string msg;       // errMsg
  std::string body;
  base::json j;
};

// Runs in the calling thread: check that the client is open, copy the settings, send, decode.
// Failures come back in the Answer, and `body` is filled as soon as a full response was read, even
// if it does not decode.
Answer Exchange(const Call& call) {
  Answer a;
  if (Closed()) {
    nvlog::Warn("{}", kShutDown);
    a.st = Status::Fail(kShutDown);
    return a;
  }
  std::string host, port, token;
  {
    // Address, port and token are copied under one lock so that they belong together even while
    // the settings are being changed. The lock is gone before the request, which may take seconds.
    std::lock_guard lock(header::gConfigLock);
    host = header::TotalData.BasicData.DCIpAddr;
    port = header::TotalData.BasicData.DCPort;
    token = header::TotalData.BasicData.DCToken;
  }
  base::HttpFields query = {{"token", token}};
  query.insert(query.end(), call.query.begin(), call.query.end());
  const std::string base = "http://" + host + ":" + port + "/api/v1/" + call.route + "?";
  // The address as the log shows it: no token, no key.
  base::HttpFields shown = query;
  // Works on the copy, so the request itself still carries the real values. Form fields are not
  // logged at all.
  for (auto& [k, v] : shown) {
    if (k == "token" || k == "ks") v = "***";
  }
  nvlog::Debug("{} {}", call.post ? "POST" : "GET", base + base::FormEncode(shown));
  base::HttpRequest req = call.post ? base::PostForm(base + base::FormEncode(query), call.form)
                                    : base::Get(base + base::FormEncode(query));
  req.timeout = kCallTimeout;
  req.connect_timeout = kCallTimeout;
  req.max_body = call.maxBytes;
  base::HttpResponse res = base::Fetch(req);
  if (!res.ok()) {
    const bool read = res.status != 0;  // an answer began, then broke off
    nvlog::Error("{}{} error({})", read ? "read " : "", call.logName, res.error.text);
    a.st = res.error;
    a.transport = !read;
    return a;
  }
  a.body = std::move(res.body);
  Result<base::json> parsed = base::JsonParseBounded(a.body, call.limits);
  if (parsed.ok()) a.j = std::move(*parsed);
  // Each test guards the next: a member is looked up only in an object, and errMsg only after
  // errCode proved to be a number.
  const bool codeOk = a.j.is_object() && a.j.contains("errCode") && a.j["errCode"].is_number();
  const bool msgOk = codeOk && a.j.contains("errMsg") && a.j["errMsg"].is_string();
  if (!msgOk) {
    // A text past the call's bounds says which; anything else shows its start.
    const bool bounded = !parsed.ok() && parsed.status().text != "invalid json";
    std::string why = bounded ? parsed.status().text : "not a directory answer: " + a.body.substr(0, 200);
    nvlog::Error("{}({})", call.decodeLine, why);
    a.st = Status::Fail(why);
    return a;
  }
  // Read as a double and cut to an integer, so 100 and 100.0 both give 100.
  a.code = static_cast<int64_t>(a.j["errCode"].get<double>());
  a.msg = a.j["errMsg"].get<std::string>();
  a.st = a.code == 0 ? Status::Ok() : Status::Fail(a.msg);
  return a;
}

// `keys` is null for a registration, which has no key to show yet; an update passes the key it
// got. The second password goes out as its MD5, but an unset one stays empty, because hashing it
// would make it look like a password.
base::HttpFields ServerFields(const std::string& name, const std::string* keys) {
  std::lock_guard lock(header::gConfigLock);
  const auto& l = header::TotalData.LocalServer;
  base::HttpFields f = {{"name", name}};
  if (keys) f.emplace_back("keys", *keys);
  f.insert(f.end(), {{"ipAddr", l.IP},
                     {"port", std::to_string(l.Port)},
                     {"privToken", l.Token},
                     {"secondToken", l.SecondToken.empty() ? std::string() : utils::Md5Hex(l.SecondToken)},
                     {"status", l.Switch ? "on" : "off"},
                     {"global", l.Global},
                     {"remark", l.Remark},
                     {"maxConnectNum", std::to_string(l.MaxConnectNum)}});
  return f;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string NodeUid() {
  std::lock_guard lock(gDCLock);
  return gNodeUid;
}

std::string DCKey() {
  std::lock_guard lock(gDCLock);
  return gDCKey;
}

// With no key held, the next GetServerList registers again before it asks for the list.
void ClearDCKey() { SetKey(""); }

std::string DCTips() {
  std::lock_guard lock(gDCLock);
  return gDCTips;
}

Intervals GetIntervals() {
  std::lock_guard lock(gIntervalsLock);
  return gIntervals;
}

void SetIntervals(const Intervals& i) {
  std::lock_guard lock(gIntervalsLock);
  gIntervals = i;
}

// The second value is the directory's own errMsg only when it refused. The registration task
// compares it with "name exist!" to decide whether a new name is needed.
std::pair<Status, std::string> PostConnectDataServer(const std::string& name) {
  Call call{"create-client-service", true, {}, ServerFields(name, nullptr), "PostConnectDataServer",
            "json unmarshal error"};
  Answer a = Exchange(call);
  if (a.code < 0) return {a.st, a.st.text == kShutDown ? kShutDown : std::string()};
  if (a.code != 0) {
    nvlog::Error("start {}", a.body);
    return {a.st, a.msg};
  }
  // On success errMsg is not a message but the key that later calls send as "ks" or "keys".
  SetKey(a.msg);
  nvlog::Debug("register {} at the directory success", name);
  return {Status::Ok(), std::string()};
}

Status UpdateLocalServer() {
  // A named copy, because ServerFields takes a pointer to it.
  const std::string keys = DCKey();
  Call call{"update-client-service", true, {}, ServerFields(LocalName(), &keys), "ChangeDSServerStart",
            "json unmarshal error"};
  Answer a = Exchange(call);
  if (a.code < 0) return a.st;
  if (a.code != 0) {
    nvlog::Error("ChangeDSServerStart {}", a.body);
    return a.st;
  }
  nvlog::Debug("ChangeDSServerStart {}", a.body);
  return Status::Ok();
}

Status GetFromHB(const std::string& pn, const std::string& sn) {
  Call call{"heartbeat", false, {{"pn", pn}, {"sn", sn}, {"ks", DCKey()}}, {}, "GetFromHB", "Unmarshal error"};
  Answer a = Exchange(call);
  if (a.code < 0) return a.st;
  if (a.code != 0) {
    nvlog::Error("heartbeat {}", a.body);
    // Code 100 drops the chosen flag but keeps the saved record. The failed status then sets
    // gDCHeartbeatOk to false, so the registration task registers again and re-selects the saved
    // server.
    if (a.code == 100) oper::gServerChosen = false;
    return a.st;
  }
  nvlog::Debug("heartbeat {}", a.body);
  return Status::Ok();
}

Result<std::string> GetServerInfo(const std::string& pn, const std::string& scope) {
  // The scope "all" is sent literally in place of the key; any other scope, such as "priv" or
  // "notall", sends the key.
  Call call{"list-client-service", false, {{"pn", pn}, {"ks", scope == "all" ? std::string("all") : DCKey()}}, {},
            "GetServerInfo", "Unmarshal error"};
  call.maxBytes = static_cast<int64_t>(kServerListLimits.bytes);
  call.limits = kServerListLimits;
  Answer a = Exchange(call);
  if (a.transport) return Status::Fail("get server data failed");
  if (a.code < 0) return a.st;
  // Tips are replaced only by a successful answer that has them; otherwise the earlier text stays.
  if (a.code == 0 && a.j.contains("tips") && a.j["tips"].is_string()) {
    std::string tips = a.j["tips"].get<std::string>();
    {
      std::lock_guard lock(gDCLock);
      gDCTips = tips;
    }
    nvlog::Info("get DataCenter tips {}", tips);
  }
  if (a.code != 0) return a.st;
  return std::move(a.body);
}

Result<std::string> GetServerList(const std::string& scope) {
  const std::string name = LocalName();
  // The result is dropped on purpose: if registering fails, the list call still runs and its
  // outcome is what the caller sees.
  if (DCKey().empty()) (void)PostConnectDataServer(name);
  return GetServerInfo(name, scope);
}

// `pn` is this node's registered name and `sn` the chosen relay's. The key travels in the form
// here, not in the address as with a heartbeat.
Status PostSelectServer(const std::string& pn, const std::string& sn) {
  Call call{"select-server", true, {}, {{"pn", pn}, {"sn", sn}, {"ks", DCKey()}}, "PostSelectServer",
            "json unmarshal error"};
  Answer a = Exchange(call);
  if (a.code < 0) return a.st;
  if (a.code != 0) {
    nvlog::Error("select-server {}", a.body);
    return a.st;
  }
  nvlog::Debug("select-server {}", a.body);
  return Status::Ok();
}

Status PostUnSelectServer(const std::string& pn, const std::string& sn) {
  Call call{"unselect-server", true, {}, {{"pn", pn}, {"sn", sn}, {"ks", DCKey()}}, "PostUnSelectServer",
            "json unmarshal error"};
  Answer a = Exchange(call);
  if (a.code < 0) return a.st;
  if (a.code != 0) {
    nvlog::Error("unselect-server {}", a.body);
    return a.st;
  }
  nvlog::Debug("unselect-server {}", a.body);
  return Status::Ok();
}

// The order matters: find the relay in the list, let the directory accept the choice, fill the
// record, save, then start the mappings, which need the complete record.
Status SelectServer(const std::string& name, bool onlyIfStill) {
  if (Closed()) {
    nvlog::Warn("{}", kShutDown);
    return Status::Fail(kShutDown);
  }
  Result<std::string> list = GetServerList("priv");
  if (!list) {
    nvlog::Error("read GetServerInfo error({})", list.status().text);
    return list.status();
  }
  base::json j = base::JsonParse(*list, kServerListLimits);
  // Points into `j`, which must stay alive and unchanged until the last field has been read.
  const base::json* found = nullptr;
  // A missing or null "data" counts as an empty list and ends in "not found name"; another type,
  // such as an object, is "not a list answer".
  if (j.is_object() && j.contains("data") && j["data"].is_array()) {
    for (const auto& e : j["data"]) {
      if (e.is_object() && e.contains("Name") && e["Name"].is_string() && e["Name"].get<std::string>() == name) {
        found = &e;
        break;
      }
    }
  } else if (!j.is_object() || (j.contains("data") && !j["data"].is_null())) {
    nvlog::Error("Unmarshal error({})", "not a list answer");
    return Status::Fail("not a list answer");
  }
  if (!found) return Status::Fail("not found name");
  // A missing or wrongly typed field gives an empty text, and likewise port 0, instead of failing
  // the selection.
  auto text = [&](const char* key) {
    return found->contains(key) && (*found)[key].is_string() ? (*found)[key].get<std::string>() : std::string();
  };
  const int64_t port = found->contains("Port") && (*found)["Port"].is_number() ? (*found)["Port"].get<int64_t>() : 0;
  const std::string pn = LocalName();
  // Nothing local is overwritten until the directory agrees, so after a refusal or timeout the
  // saved record can be selected again later.
  if (Status st = PostSelectServer(pn, name); !st) {
    nvlog::Error("PostSelectServer error({})", st.text);
    oper::gServerChosen = false;
    return st;
  }
  {
    std::lock_guard lock(header::gConfigLock);
    auto& s = header::TotalData.SelectServer;
    // Tested under the same lock that fills the record, so a user's change cannot slip in between.
    // If the task began with relay A and the user has since picked B, B stays.
    if (onlyIfStill && s.Name != name) {
      nvlog::Info("selection changed({} -> {}), not selected again", name, s.Name);
      return Status::Fail("selection changed");
    }
    s.Name = name;
    // The node's own tunnel server is reached over loopback, whatever address the directory lists
    // for it.
    s.IP = name == header::TotalData.LocalServer.Name ? std::string("127.0.0.1") : text("IpAddr");
    s.Port = port;
    s.Token = text("PrivToken");
    s.SecondToken = text("SecondToken");
    oper::gServerChosen = true;
  }
  header::SaveConfig();
  (void)oper::InitAllMapping();
  return Status::Ok();
}

Status UnSelectServer() {
  std::string sn;
  {
    std::lock_guard lock(header::gConfigLock);
    sn = header::TotalData.SelectServer.Name;
  }
  if (sn.empty()) {
    nvlog::Error("not choose server");
    return Status::Fail("not choose server");
  }
  // The directory is told first; if it refuses or cannot be reached, the local selection stays as
  // it was.
  if (Status st = PostUnSelectServer(LocalName(), sn); !st) {
    nvlog::Error("PostUnSelectServer error({})", st.text);
    return st;
  }
  ForgetSelectedServer();
  header::SaveConfig();
  return Status::Ok();
}

void ForgetSelectedServer() {
  // Takes gConfigLock itself, so UnSelectServer ends its own locked block before calling. IsClose
  // is not touched: forgetting a relay neither closes nor opens the client.
  std::lock_guard lock(header::gConfigLock);
  auto& s = header::TotalData.SelectServer;
  s.Name.clear();
  s.IP.clear();
  s.Token.clear();
  s.SecondToken.clear();
  s.Port = 0;
  oper::gServerChosen = false;
}

// ---- The four tasks --------------------------------------------------------

namespace {

using nv::base::Sleep;

// The registered name carries the node identity behind the 11 characters of
// the base name; a name made on another machine gets this one's.
void ApplyNamingRule(const std::string& uid) {
  // With a 32-digit identity, "N1700000000" grows from 11 to 43 characters. A longer name whose
  // tail differs is cut to its first 11 characters and gets this identity; a shorter name is left
  // alone.
  std::lock_guard lock(header::gConfigLock);
  std::string& name = header::TotalData.LocalServer.Name;
  if (name.size() == kBaseNameBytes) {
    name += uid;
  } else if (name.size() > kBaseNameBytes && name.substr(kBaseNameBytes) != uid) {
    nvlog::Info("local macaddr not same({}, {})", name.substr(kBaseNameBytes), uid);
    name = name.substr(0, kBaseNameBytes) + uid;
  }
}

awaitable<void> ConnectDataServer(TasksPtr tasks) {
  // Checked once, at the start: the task then ends until its service is started again. A client
  // closed later only makes the attempts fail and repeat.
  if (Closed()) {
    nvlog::Warn("{}", kShutDown);
    co_return;
  }
  const std::string uid = NodeUid();
  ApplyNamingRule(uid);
  // Once set, this name replaces the configured one for the rest of the task, so a retry after
  // some other failure does not invent yet another.
  std::string generated;
  for (;;) {
    const Intervals iv = GetIntervals();
    const std::string candidate = generated.empty() ? LocalName() : generated;
    if (gDCHeartbeatOk) {
      // Sleep returns false when the task is being stopped, hence the co_return after every wait.
      if (!co_await Sleep(*tasks, iv.RegisterWhileHeartbeatOk)) co_return;
      continue;
    }
    auto job = [candidate] { return PostConnectDataServer(candidate); };
    // The call blocks for up to seconds, so it runs on the outbound executor while this coroutine
    // waits. The job owns its copy of the name.
    auto [st, failText] = co_await nv::base::RunOutbound(std::move(job));
    if (!st) {
      // Only this exact text leads to a new name: "N", the current seconds, then the identity.
      // Other failures retry the same name.
      if (failText == "name exist!") generated = "N" + std::to_string(NowSeconds()) + uid;
      gDCRegistered = false;
      if (!co_await Sleep(*tasks, iv.RegisterRetry)) co_return;
      continue;
    }
    bool renamed = false;
    std::string saved;
    {
      std::lock_guard lock(header::gConfigLock);
      // A generated name enters the configuration only after the directory has accepted it.
      if (header::TotalData.LocalServer.Name != candidate) {
        header::TotalData.LocalServer.Name = candidate;
        renamed = true;
      }
      saved = header::TotalData.SelectServer.Name;
    }
    if (renamed) header::SaveConfig();
    gDCRegistered = true;
    if (!saved.empty()) {
      if (!co_await Sleep(*tasks, iv.ReselectPause)) co_return;
      // The user may have given the choice up or changed it meanwhile.
      if (SelectedName() == saved) {
        // Passes onlyIfStill because the list and select calls take time, in which the user may
        // still change the choice after the test above.
        auto select = [saved] { return SelectServer(saved, true); };
        Status sel = co_await nv::base::RunOutbound(std::move(select));
        if (!sel) nvlog::Error("init select server({}) failed({})", saved, sel.text);
      }
    }
    if (!co_await Sleep(*tasks, iv.RegisterAgain)) co_return;
  }
}

awaitable<void> SendHBToDataServer(TasksPtr tasks) {
  for (;;) {
    const Intervals iv = GetIntervals();
    if (!gDCRegistered) {
      if (!co_await Sleep(*tasks, iv.HeartbeatUnregistered)) co_return;
      continue;
    }
    std::string pn, sn;
    {
      // Both names are read under one lock, so a heartbeat reports a pair that was current at one
      // moment.
      std::lock_guard lock(header::gConfigLock);
      pn = header::TotalData.LocalServer.Name;
      sn = header::TotalData.SelectServer.Name;
    }
    auto job = [pn, sn] { return GetFromHB(pn, sn); };
    Status st = co_await nv::base::RunOutbound(std::move(job));
    // The registration task reads this on its next pass. If it is in its 90-second wait, a lost
    // heartbeat can take that long to bring a new registration.
    gDCHeartbeatOk = st.ok();
    if (!co_await Sleep(*tasks, st ? iv.HeartbeatAgain : iv.HeartbeatRetry)) co_return;
  }
}

awaitable<void> ConnectNorvaneServer(TasksPtr tasks) {
  const std::string port = header::gVersionServerPort;
  for (;;) {
    // Resolved anew on each pass, so a changed DNS record is followed without a restart.
    auto resolve = [] {
      Result<std::string> ip = utils::GetDnsIP(header::gVersionServerAddr);
      return ip ? std::pair(Status::Ok(), *ip) : std::pair(ip.status(), std::string());
    };
    auto [resolved, ip] = co_await nv::base::RunOutbound(std::move(resolve));
    if (!resolved) {
      nvlog::Error("GetDnsIP({}) error({})", header::gVersionServerAddr, resolved.text);
      co_return;
    }
    auto job = [addr = ip, port] {
      std::string msg;
      Status st = oper::GetNorvaneVersion(addr, port, NodeUid(), &msg);
      if (!st) nvlog::Error("GetNorvaneVersion(keys:{}) error({})", msg, st.text);
      return st;
    };
    Status st = co_await nv::base::RunOutbound(std::move(job));
    const Intervals iv = GetIntervals();
    if (!co_await Sleep(*tasks, st ? iv.VersionAgain : iv.VersionRetry)) co_return;
  }
}

awaitable<void> PeriodCheckMappingStatus(TasksPtr tasks) {
  for (;;) {
    // Waits before the first check, so nothing is checked at start-up.
    if (!co_await Sleep(*tasks, GetIntervals().MappingCheck)) co_return;
    auto job = [] { oper::PeroidCheckAllMapping(); };
    co_await nv::base::RunBlocking(std::move(job));
  }
}

}  // namespace

namespace {

// These names are the keys under which InitDataCenter looks the services up, so they must stay
// distinct.
std::string LoopName(LoopService::Kind kind) {
  switch (kind) {
    case LoopService::Kind::kRegister: return "dcRegister";
    case LoopService::Kind::kHeartbeat: return "dcHeartbeat";
    case LoopService::Kind::kVersion: return "versionCheck";
    case LoopService::Kind::kMappingCheck: return "mappingCheck";
  }
  return "";
}

nvInit::TaskService::Body LoopBody(LoopService::Kind kind) {
  switch (kind) {
    case LoopService::Kind::kRegister: return ConnectDataServer;
    case LoopService::Kind::kHeartbeat: return SendHBToDataServer;
    case LoopService::Kind::kVersion: return ConnectNorvaneServer;
    case LoopService::Kind::kMappingCheck: return PeriodCheckMappingStatus;
  }
  return PeriodCheckMappingStatus;
}

// kRegister must stay first: RegisterDataCenter attaches the identity's preparation to element 0.
constexpr LoopService::Kind kLoopKinds[] = {LoopService::Kind::kRegister, LoopService::Kind::kHeartbeat,
                                            LoopService::Kind::kVersion, LoopService::Kind::kMappingCheck};

// Must run before the registration task, which copies the identity once at its start. With an
// empty identity, ApplyNamingRule would cut a 43-character name back to 11.
void SetNodeUid() {
  std::lock_guard lock(gDCLock);
  gNodeUid = oper::NodeUid();
}

}  // namespace

LoopService::LoopService(Kind kind) : TaskService(LoopName(kind), LoopBody(kind)) {}

void InitDataCenter() {
  SetNodeUid();
  for (auto kind : kLoopKinds) {
    // Reuses a service that is already registered, so calling this after RegisterDataCenter makes
    // no second one.
    auto service = nvInit::FindService(LoopName(kind));
    if (!service) {
      service = std::make_shared<LoopService>(kind);
      nvInit::RegisterService(service);
    }
    (void)service->Start();
  }
}

void RegisterDataCenter() {
  for (auto kind : kLoopKinds) {
    nvInit::BootRule rule;
    rule.boot = true;
    if (kind == kLoopKinds[0]) rule.prepare = SetNodeUid;  // the identity every call sends
    nvInit::RegisterService(std::make_shared<LoopService>(kind), std::move(rule));
  }
  // Lets the tunnel server report its changes through this client without calling it by name.
  oper::SetLocalServerReport(UpdateLocalServer);
}

}  // namespace dataServer
