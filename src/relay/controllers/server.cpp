#include "relay/controllers/server.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/outbound/http_client.h"
#include "console/controllers/access.h"
#include "console/controllers/admin_common.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"
#include "base/core/json.h"
#include "relay/dataServer/dataServer.h"
#include "tunnel/client/client.h"
#include "tunnel/oper/mapping.h"

namespace controllers {

namespace {

using nv::base::json;

constexpr size_t kSubNameBytes = 11;  // a name as the page shows it: its first 11 bytes
constexpr const char* kUnstopped = "unstopped services, use 'nvcli service --stop --all'";

std::string SubName(const std::string& name) { return name.substr(0, kSubNameBytes); }

// One relay server of the directory's list as the page shows it.
struct ServerData {
  int64_t ConnectNum = 0;
  int64_t MaxConnectNum = 0;
  std::string IpAddr;
  std::string Name;
  std::string SubName;
  int64_t Port = 0;
  std::string PrivToken;
  bool Status = false;
  bool Global = false;
  bool IsBelong = false;
  bool SelectStatus = false;
  std::string Remark;
  std::string SecondToken;
  bool SecondTokenFlag = false;
};

json ToJson(const ServerData& d) {
  return json{{"ConnectNum", d.ConnectNum}, {"MaxConnectNum", d.MaxConnectNum},
              {"IpAddr", d.IpAddr},         {"Name", d.Name},
              {"SubName", d.SubName},       {"Port", d.Port},
              {"PrivToken", d.PrivToken},   {"Status", d.Status},
              {"Global", d.Global},         {"IsBelong", d.IsBelong},
              {"SelectStatus", d.SelectStatus}, {"Remark", d.Remark},
              {"SecondToken", d.SecondToken},   {"SecondTokenFlag", d.SecondTokenFlag}};
}

// Reads one member into `out`; a member of another type is left out and
// its text kept in `failure` (the first one only). An absent or null member
// keeps the default.
template <class T>
void Member(const json& row, const char* key, T& out, std::string& failure) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return;
  bool fits;
  if constexpr (std::is_same_v<T, std::string>) {
    fits = it->is_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    fits = it->is_boolean();
  } else {
    fits = it->is_number_integer();
  }
  if (fits) {
    out = it->get<T>();
  } else if (failure.empty()) {
    failure = std::string("cannot decode ") + it->type_name() + " into the member " + key + " of a server row";
  }
}

// The rows of a list answer, as far as they decode; `failure` names the
// first member of an unexpected type.
std::vector<ServerData> DecodeRows(const json& answer, std::string& failure) {
  std::vector<ServerData> rows;
  auto data = answer.find("data");
  if (data == answer.end() || data->is_null()) return rows;
  if (!data->is_array()) {
    failure = std::string("cannot decode ") + data->type_name() + " into the server list";
    return rows;
  }
  for (const json& e : *data) {
    if (!e.is_object()) {
      if (failure.empty()) failure = std::string("cannot decode ") + e.type_name() + " into a server row";
      continue;
    }
    ServerData d;
    Member(e, "ConnectNum", d.ConnectNum, failure);
    Member(e, "MaxConnectNum", d.MaxConnectNum, failure);
    Member(e, "IpAddr", d.IpAddr, failure);
    Member(e, "Name", d.Name, failure);
    Member(e, "SubName", d.SubName, failure);
    Member(e, "Port", d.Port, failure);
    Member(e, "PrivToken", d.PrivToken, failure);
    Member(e, "Status", d.Status, failure);
    Member(e, "Global", d.Global, failure);
    Member(e, "IsBelong", d.IsBelong, failure);
    Member(e, "SelectStatus", d.SelectStatus, failure);
    Member(e, "Remark", d.Remark, failure);
    Member(e, "SecondToken", d.SecondToken, failure);
    Member(e, "SecondTokenFlag", d.SecondTokenFlag, failure);
    rows.push_back(std::move(d));
  }
  return rows;
}

// Parses the list answer; a text that is no JSON object gives the reason.
bool ParseAnswer(const std::string& text, json& out, std::string& failure) {
  nv::base::Result<json> parsed = nv::base::JsonParseBounded(text, dataServer::kServerListLimits);
  if (!parsed.ok()) {
    failure = parsed.status().text;
    return false;
  }
  out = std::move(*parsed);
  if (!out.is_object()) {
    failure = std::string("cannot decode ") + out.type_name() + " into the server list";
    return false;
  }
  return true;
}

// Every registered mapping has the status text "not connect" (an empty
// registry passes).
bool MappingsStopped() {
  std::lock_guard lock(client::gMappingClientsLock);
  for (const auto& [name, c] : client::gMappingClients) {
    if (c->FailedMsg != "not connect") return false;
  }
  return true;
}

// The listed relay server named `name`, found in the node's own view of the
// list; nullopt when it is not listed or the list cannot be read (the
// selection then answers for itself).
std::optional<ServerData> FindListed(const std::string& name) {
  nv::base::Result<std::string> list = dataServer::GetServerList("priv");
  if (!list) return std::nullopt;
  json answer;
  std::string failure;
  if (!ParseAnswer(*list, answer, failure)) return std::nullopt;
  for (ServerData& d : DecodeRows(answer, failure)) {
    if (d.Name == name) return std::move(d);
  }
  return std::nullopt;
}

bool LocalSwitchOn() {
  std::lock_guard lock(header::gConfigLock);
  return header::TotalData.LocalServer.Switch;
}

// Stores the directory endpoint; a change stops every mapping, drops the
// selection and the key, and saves. Answers {0, "success"} either way.
void StoreDirectory(http::Response& res, const std::string& ip, const std::string& port, const std::string& token) {
  bool changed = false;
  header::BasicData old;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& b = header::TotalData.BasicData;
    old = b;
    auto store = [&changed](std::string& field, const std::string& value) {
      if (field == value) return;
      field = value;
      changed = true;
    };
    store(b.DCIpAddr, ip);
    store(b.DCPort, port);
    store(b.DCToken, token);
  }
  if (changed) {
    // The new endpoint is stored before the mappings leave the old one.
    base::Status st = header::SaveConfigOrUndo([&] {
      auto& b = header::TotalData.BasicData;
      b.DCIpAddr = old.DCIpAddr;
      b.DCPort = old.DCPort;
      b.DCToken = old.DCToken;
    });
    if (!st) return SendJsonReply(res, 1, st.text);
    (void)oper::StopAllMapping();
    (void)dataServer::UnSelectServer();  // at the newly stored directory; its answer does not matter
    dataServer::ForgetSelectedServer();
    dataServer::ClearDCKey();
    header::SaveConfig();  // the dropped selection; the next registration selects anew either way
  }
  SendJsonReply(res, 0, "success");
}

// The access of the two directory-settings routes, which log their refusals.
bool AdmitDirectorySettings(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  if (!s.isLogin) {
    nvlog::Warn("not Login");
    LoginGet(req, res);
    return false;
  }
  if (!IsAdmin(s.username)) {
    nvlog::Warn("not Admin");
    FileManagerPage(req, res);
    return false;
  }
  return true;
}

}  // namespace

json GetServerData(http::Request& req, const std::string& scope) {
  Session s = GetSession(req);
  const bool admin = s.isLogin && IsAdmin(s.username);
  bool dataFlag = false;
  std::string dataMsg;
  std::vector<ServerData> rows;
  if (nv::base::Result<std::string> list = dataServer::GetServerList(scope); !list) {
    dataMsg = list.status().text;
  } else {
    json answer;
    if (ParseAnswer(*list, answer, dataMsg)) {
      std::string failure;
      rows = DecodeRows(answer, failure);
      dataMsg = failure.empty() ? std::string("success") : failure;
      dataFlag = true;
    }
  }

  header::LocalServer local;
  std::string selected, superUser;
  {
    std::lock_guard lock(header::gConfigLock);
    local = header::TotalData.LocalServer;
    selected = header::TotalData.SelectServer.Name;
    superUser = header::TotalData.BasicData.Username;
  }
  for (ServerData& d : rows) {
    d.SubName = SubName(d.Name);
    d.SecondTokenFlag = !d.SecondToken.empty();
    d.SelectStatus = d.Name == selected;
    if (!admin) {  // a relay's tokens log in to it: only administrators see them
      d.PrivToken.clear();
      d.SecondToken.clear();
    }
  }
  std::sort(rows.begin(), rows.end(), [](const ServerData& a, const ServerData& b) { return a.Name < b.Name; });
  json data = json::array();
  for (const ServerData& d : rows) data.push_back(ToJson(d));

  json page = json::object();
  page["isLogin"] = s.isLogin;
  page["isMobile"] = MobileAgent(req);
  page["isAdmin"] = admin;
  page["tips"] = dataServer::DCTips();
  page["loginUsername"] = s.username;
  page["username"] = superUser;
  page["dataFlag"] = dataFlag;
  page["dataMsg"] = dataMsg;
  page["data"] = rows.empty() ? json(nullptr) : data;
  page["Name"] = local.Name;
  page["SubName"] = SubName(local.Name);
  page["IpAddr"] = local.IP;
  page["Port"] = local.Port;
  page["PrivToken"] = admin ? local.Token : std::string();
  page["MaxConnectNum"] = local.MaxConnectNum;
  page["Remark"] = local.Remark;
  page["SecondToken"] = admin ? local.SecondToken : std::string();
  page["LocalSwitch"] = local.Switch && local.Global != "on";
  page["GlobalSwitch"] = local.Switch && local.Global == "on";
  page["serverFlag"] = true;
  page["flagVersion"] = header::gFlagVersion.load();
  page["errCode"] = 0;
  page["errMsg"] = selected;
  return page;
}

void GetServerHome(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  if (!s.isLogin) return LoginGet(req, res);
  if (!IsAdmin(s.username)) return FileManagerPage(req, res);
  // The list comes from the directory: asked on the control executor, so
  // that a silent directory holds none of the handler threads.
  auto page = [user = s.username](http::Request& q, http::Response& r) {
    json data = GetServerData(q, "notall");
    userLog::SendUserLog(0, user, "get mapping server list");
    RenderPage(q, r, "server.html", data);
  };
  auto who = [user = s.username](http::Request&) { return nv::base::Requester{"user:" + user}; };
  http::OnOutbound(false, std::move(who), std::move(page))(req, res);
}

void GetServer(http::Request& req, http::Response& res) { JsonReply(res, GetServerData(req, req.Query("scope"))); }

void SelectServer(http::Request& req, http::Response& res) {
  const std::string name = req.PostForm("name");
  if (name.empty()) return SendJsonReply(res, 1, "name is null");
  if (!MappingsStopped()) return SendJsonReply(res, 1, kUnstopped);
  // The relay's second password is checked here, not only in the page.
  if (std::optional<ServerData> listed = FindListed(name);
      listed && !listed->SecondToken.empty() && req.PostForm("secondToken") != listed->SecondToken) {
    nvlog::Warn("select server({}) failed: wrong second token", name);
    return SendJsonReply(res, 1, "second token error");
  }
  if (nv::base::Status st = dataServer::SelectServer(name); !st) return SendJsonReply(res, 1, st.text);
  std::string own;
  {
    std::lock_guard lock(header::gConfigLock);
    own = header::TotalData.LocalServer.Name;
  }
  SendJsonReply(res, 0, name == own ? "connect self success" : "success");
}

void UnSelectServer(http::Request&, http::Response& res) {
  if (!MappingsStopped()) return SendJsonReply(res, 1, kUnstopped);
  if (nv::base::Status st = dataServer::UnSelectServer(); !st) return SendJsonReply(res, 1, st.text);
  SendJsonReply(res, 0, "success");
}

void UpdateBrUpdate(http::Request& req, http::Response& res) {
  if (!AdmitDirectorySettings(req, res)) return;
  const std::string ip = req.PostForm("DCServerIP");
  const std::string port = req.PostForm("DCServerPort");
  const std::string token = req.PostForm("DCServerToken");
  if (ip.empty()) return SendJsonReply(res, 1, "IP is null");
  if (port.empty()) return SendJsonReply(res, 1, "port is null");
  if (utils::PortCheck pc = utils::CheckPortInvaildString(port); pc.code != 0)
    return SendJsonReply(res, static_cast<int>(pc.code), pc.msg);
  if (token.empty()) return SendJsonReply(res, 1, "Token is null");
  if (LocalSwitchOn()) return SendJsonReply(res, 1, "请关闭本地服务器");
  StoreDirectory(res, ip, port, token);
}

void UpdateDefaultBrServer(http::Request& req, http::Response& res) {
  if (!AdmitDirectorySettings(req, res)) return;
  if (LocalSwitchOn()) return SendJsonReply(res, 1, "请关闭本地服务器");
  StoreDirectory(res, header::gDefaultDCIpAddr, header::gDefaultDCPort, header::gDefaultDCToken);
}

namespace {

// Answers the close and open of the directory client: a change that cannot
// be stored puts the name and the closed flag back.
void SaveSelectionOrUndo(http::Response& res, bool changed, const header::SelectServer& old) {
  base::Status st;
  if (changed) {
    st = header::SaveConfigOrUndo([&] {
      header::TotalData.SelectServer.Name = old.Name;
      header::TotalData.SelectServer.IsClose = old.IsClose;
    });
  }
  ReplyStatus(res, st);
}

}  // namespace

void CloseBrServer(http::Request&, http::Response& res) {
  if (!MappingsStopped()) return SendJsonReply(res, 1, "请先停止所有端口映射服务");
  bool changed;
  header::SelectServer old;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& t = header::TotalData.SelectServer;
    old = t;
    changed = !t.Name.empty() || !t.IsClose;
    t.Name.clear();
    t.IsClose = true;
  }
  SaveSelectionOrUndo(res, changed, old);
}

void OpenBrServer(http::Request&, http::Response& res) {
  bool changed;
  header::SelectServer old;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& t = header::TotalData.SelectServer;
    old = t;
    changed = t.IsClose;
    t.IsClose = false;
  }
  SaveSelectionOrUndo(res, changed, old);
}

}  // namespace controllers
