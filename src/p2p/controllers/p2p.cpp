/*
 * Answers the console's requests about the P2P server, the client slots and their port mappings. A
 * handler reads the slot and form fields, checks them, calls into p2p or, for the server,
 * nvInit::SwitchService, and replies. Helpers that return an optional have already replied when it
 * is empty, so the caller just returns. The settings in header::TotalData are copied or changed in
 * short blocks under gConfigLock, which end before the calls into p2p. Many refusals go out with
 * code 0 and a text, so code 0 alone does not mean success.
 */
#include "p2p/controllers/p2p.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <utility>

#include "console/controllers/admin_common.h"
#include "core/nvInit/services.h"
#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"
#include "p2p/p2p/p2p.h"
#include "p2p/p2p/server.h"

namespace controllers {

namespace {

// The slot number of "id": "" is slot 0; otherwise a decimal 0-4, or the
// reply {1, "id(<text>) is error"} has been sent.
std::optional<int> P2PClientIDChange(http::Response& res, const std::string& text) {
  // The result indexes P2PClient, so nothing outside 0-4 may pass. The number has to use up the
  // whole text: "3" gives 3, "2x" stops early, "5" and "-1" miss the range, and a number too large
  // for 64 bits sets ec.
  if (text.empty()) return 0;
  int64_t v = -1;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 0 || v > 4) {
    SendJsonReply(res, 1, "id(" + text + ") is error");
    return std::nullopt;
  }
  return static_cast<int>(v);
}

// The port of a field, or the reply of its check has been sent (and logged).
std::optional<uint16_t> CheckPort(http::Response& res, const std::string& text) {
  auto c = utils::CheckPortInvaildString(text);
  if (c.code != 0) {
    nvlog::Error("{}", c.msg);
    SendJsonReply(res, static_cast<int>(c.code), c.msg);
    return std::nullopt;
  }
  return static_cast<uint16_t>(c.port);
}

// The condition for starting, stopping or updating a client. A mapping counts as stopped only
// while its Result is exactly "not connect"; any other text blocks, including the error text
// StartP2PListen stores after a failed start. A slot without mappings passes.
bool AllMappingsStopped(int slot) {
  std::lock_guard lock(header::gConfigLock);
  for (auto& m : header::TotalData.P2PClient[slot].P2PMappingPort)
    if (m.Result != "not connect") return false;
  return true;
}

// The json is a copy made under the lock, so the caller can send it without holding the
// configuration.
json MappingsJson(int slot) {
  std::lock_guard lock(header::gConfigLock);
  return json(header::TotalData.P2PClient[slot].P2PMappingPort);
}

// The ports stay text until the handlers pass them through CheckPort; StartP2PListen also quotes
// lport as it was typed.
struct MappingForm {
  std::string name, lport, cip, cport;
};
// The four fields, or the reply for the first empty one has been sent.
std::optional<MappingForm> ReadMappingForm(http::Request& req, http::Response& res) {
  MappingForm f{req.PostForm("name"), req.PostForm("lport"), req.PostForm("cip"), req.PostForm("cport")};
  // The order of these tests picks the reply: with name and cip both empty it is "name is null".
  const char* missing = f.name.empty()    ? "name is null"
                        : f.lport.empty() ? "lport is null"
                        : f.cip.empty()   ? "cip is null"
                        : f.cport.empty() ? "cport is null"
                                          : nullptr;
  if (missing) {
    SendJsonReply(res, 0, missing);
    return std::nullopt;
  }
  return f;
}

// The record of a new mapping of `role` (1 listen, 2 connect); a listen
// mapping is switched on.
header::P2PMappingPort MappingOf(const MappingForm& f, uint16_t lport, uint16_t cport, uint8_t role) {
  header::P2PMappingPort m;
  m.Name = f.name;
  m.ListenPort = lport;
  m.ConnectIP = f.cip;
  m.ConnectPort = cport;
  m.Role = role;
  // A connect mapping therefore starts with the switch off. Result is left at the record's
  // default.
  m.Status = role == 1;
  return m;
}

json PageBase(http::Request& req) {
  Session s = GetSession(req);
  return json{{"isLogin", true},
              {"isAdmin", true},
              {"loginUsername", s.username},
              {"flagVersion", header::gFlagVersion.load()},
              {"errCode", 0},
              {"errMsg", "success"}};
}

// The answer of an operation: its refusals with code 0 and their text, as
// the pages expect; a slot without a handler and a configuration that could
// not be stored are failures.
void Reply0(http::Response& res, const base::Status& st, std::string_view ok = "success") {
  // Both texts are matched literally, the second as a prefix, so rewording them where they are
  // made would turn these failures into code 0. "save config failed: x" goes out with code 1.
  if (!st.ok() && (st.text == "gClientHandler is nil" || st.text.rfind("save config failed", 0) == 0)) {
    return SendJsonReply(res, 1, st.text);
  }
  SendJsonReply(res, 0, st.ok() ? ok : std::string_view(st.text));
}

}  // namespace

// Joins two sources for one slot: the stored settings and the live state from GetSlotInfo. The
// slot comes from the query, as in GetP2PMapping; the handlers that change a slot read it from the
// form.
void GetP2PList(http::Request& req, http::Response& res) {
  auto slot = P2PClientIDChange(res, req.Query("id"));
  if (!slot) return;
  json data = PageBase(req);
  {
    // Everything needed from the configuration is copied within this block, so GetSlotInfo and the
    // rendering run with the lock released.
    std::lock_guard lock(header::gConfigLock);
    const auto& c = header::TotalData.P2PClient[*slot];
    data["p2pClient"] = json{{"ServerAddr", c.ServerAddr}, {"Token", c.Token}, {"Result", c.Result},
                             {"ClientStatus", c.ClientStatus}};
    json rows = json::array();
    for (const auto& m : c.P2PMappingPort) {
      rows.push_back(json{{"Name", m.Name}, {"ListenPort", m.ListenPort}, {"ConnectIP", m.ConnectIP},
                          {"ConnectPort", m.ConnectPort}, {"Role", m.Role}, {"Status", m.Status},
                          {"Result", m.Result}});
    }
    data["data"] = rows;
  }
  p2p::SlotInfo info = p2p::GetSlotInfo(*slot);
  data["localIP"] = info.LocalIP;
  data["localPort"] = info.LocalPort;
  data["localNatType"] = info.LocalNATType;
  // Without a tunnel these fields are empty strings, and peerFlag is true only for a tunnel whose
  // peer address is known.
  data["localConnectAddr"] = info.tunnel ? info.local_connect_addr : "";
  data["peerAddr"] = info.tunnel ? info.peer_addr : "";
  data["peerNatType"] = info.tunnel ? info.RemoteNATType : "";
  data["peerStatus"] = info.tunnel ? info.CurrentStatus : "";
  data["peerFlag"] = info.tunnel && !info.peer_addr.empty();
  data["autoRefresh"] = req.Query("refresh") == "on";
  data["id"] = *slot;
  data["idPlus"] = *slot + 1;
  data["p2pMappingFlag"] = true;
  // Sets one flag per slot, of which only the shown slot's is true: for id 2, p2pMappingFlag2 is
  // true, the others are false and idPlus is 3.
  for (int i = 0; i < p2p::kSlots; ++i) data["p2pMappingFlag" + std::to_string(i)] = i == *slot;
  RenderPage(req, res, "p2p.html", data);
}

void GetP2PNode(http::Request& req, http::Response& res) {
  json data = PageBase(req);
  // Made an array from the start, so that no pools give the page an empty list instead of null;
  // clients below is made the same way.
  json pools = json::array();
  for (const auto& p : p2p::ServerHandler().Pools()) {
    json clients = json::array();
    for (const auto& c : p.Client) clients.push_back(json{{"Address", c.Address}, {"IPv6", c.IPv6}, {"NATType", c.NATType}});
    pools.push_back(json{{"Client", clients}});
  }
  data["data"] = pools;
  RenderPage(req, res, "p2pNode.html", data);
}

// Moves the server to the given port and switches it on. The lambdas refer to locals of this
// function, so the steps must not be kept beyond this call.
void StartP2PServer(http::Request& req, http::Response& res) {
  const std::string lport = req.PostForm("lport");
  if (lport.empty()) return SendJsonReply(res, 0, "lport is null");
  auto port = CheckPort(res, lport);
  if (!port) return;
  uint16_t before = 0;
  nvInit::SwitchSteps steps;
  steps.stop = false;  // StopP2PServer below: it judges the port as well
  steps.apply = [&]() -> std::optional<base::Status> {
    (void)p2p::StopP2PServer();
    // Probed only after the stop: a server restarted on the port it already listens on would
    // otherwise find that port in use. The stop's own result is dropped, since this check decides.
    if (utils::PortUse(*port)) return base::Status::Fail("address already in use(" + lport + ")");
    std::lock_guard lock(header::gConfigLock);
    // Remembered for undo, which puts the old port back after a failed listen.
    before = header::TotalData.P2PServer.ServerListenPort;
    header::TotalData.P2PServer.ServerListenPort = *port;
    header::TotalData.P2PServer.ServerStatus = true;  // the start listens only with the switch on
    return std::nullopt;
  };
  steps.undo = [&] {  // the failed listen turned the switch off
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.P2PServer.ServerListenPort = before;
  };
  steps.failed = base::Status{0, "listen failed"};
  steps.store = [] { return true; };  // switch and port are in place: save
  base::Status st = nvInit::SwitchService(*p2p::P2PServerService(), steps);
  // The text is tested beside ok() because a step may answer with code 0 and a text, as "listen
  // failed" does; only an empty text means success.
  if (!st.ok() || !st.text.empty()) return SendJsonReply(res, st.code, st.text);
  SendJsonReply(res, 0, "success");
}

// Stops the listener and clears the switch, leaving the configured port as it is. The stopping
// itself is done by p2p::StopP2PServer, not by this handler of the same name.
void StopP2PServer(http::Request&, http::Response& res) {
  nvInit::SwitchSteps steps;
  steps.stop = false;  // StopP2PServer below: it judges the port as well
  steps.apply = []() -> std::optional<base::Status> {
    if (!p2p::StopP2PServer()) return base::Status{0, "stop failed"};
    return std::nullopt;
  };
  steps.start = false;
  // Returning true asks for the save, as in StartP2PServer.
  steps.store = [] {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.P2PServer.ServerStatus = false;
    return true;
  };
  base::Status st = nvInit::SwitchService(*p2p::P2PServerService(), steps);
  if (!st.ok() || !st.text.empty()) return SendJsonReply(res, st.code, st.text);
  SendJsonReply(res, 0, "success");
}

// Refused with code 1 while a mapping of the slot is not stopped; the reply asks the user to stop
// all mappings first.
void StartP2PClient(http::Request& req, http::Response& res) {
  auto slot = P2PClientIDChange(res, req.PostForm("id"));
  if (!slot) return;
  if (!AllMappingsStopped(*slot)) return SendJsonReply(res, 1, "请先停止所有P2P端口映射");
  Reply0(res, p2p::StartP2PClient(*slot));
}

void StopP2PClient(http::Request& req, http::Response& res) {
  auto slot = P2PClientIDChange(res, req.PostForm("id"));
  if (!slot) return;
  if (!AllMappingsStopped(*slot)) return SendJsonReply(res, 1, "请先停止所有P2P端口映射");
  Reply0(res, p2p::StopP2PClient(*slot));
}

void UpdateP2PClient(http::Request& req, http::Response& res) {
  auto slot = P2PClientIDChange(res, req.PostForm("id"));
  if (!slot) return;
  const std::string addr = req.PostForm("serverAddr"), token = req.PostForm("token");
  if (addr.empty()) return SendJsonReply(res, 0, "serverAddr is null");
  if (addr.find("127.0.0.1:") != std::string::npos) return SendJsonReply(res, 0, "serverAddr不能使用127.0.0.1");
  if (token.empty()) return SendJsonReply(res, 0, "token is null");
  if (!AllMappingsStopped(*slot)) return SendJsonReply(res, 1, "请先停止所有P2P端口映射");
  Reply0(res, p2p::UpdateP2PClient(addr, token, *slot));
}

void GetP2PMapping(http::Request& req, http::Response& res) {
  auto slot = P2PClientIDChange(res, req.Query("id"));
  if (!slot) return;
  SendJsonReply(res, 0, "success", json{{"data", MappingsJson(*slot)}});
}

// Adds a listen mapping and opens it. The form and both ports are checked before the record is
// added, so a refusal up to there leaves the configuration untouched.
void StartP2PListen(http::Request& req, http::Response& res) {
  auto slot = P2PClientIDChange(res, req.PostForm("id"));
  if (!slot) return;
  auto f = ReadMappingForm(req, res);
  if (!f) return;
  auto lport = CheckPort(res, f->lport);
  if (!lport) return;
  if (utils::PortUse(*lport)) return SendJsonReply(res, 1, "address already in use(" + f->lport + ")");
  auto cport = CheckPort(res, f->cport);
  if (!cport) return;
  // Added first, so that the listener's result finds its record, and stored
  // before the listener opens.
  base::Status st = p2p::AddP2PMapping(*slot, MappingOf(*f, *lport, *cport, 1));
  if (!st) return SendJsonReply(res, 1, st.text);
  st = p2p::StartP2PMapping(f->name, *lport, f->cip, *cport, *slot);
  if (!st) {
    {
      // A failed start does not remove the record; it stays in the list with the cause as its
      // Result. The block ends the lock before SaveConfig is called.
      std::lock_guard lock(header::gConfigLock);
      for (auto& x : header::TotalData.P2PClient[*slot].P2PMappingPort)
        if (x.Name == f->name) x.Result = st.text;
    }
    header::SaveConfig();  // the result text
  }
  Reply0(res, st);
}

// Adds a mapping of role 2 and hands it to ConnectLocalPort. Unlike StartP2PListen, it does not
// probe the local port and does not write a failure into the record.
void StartP2PConnect(http::Request& req, http::Response& res) {
  auto slot = P2PClientIDChange(res, req.PostForm("id"));
  if (!slot) return;
  auto f = ReadMappingForm(req, res);
  if (!f) return;
  auto lport = CheckPort(res, f->lport);
  if (!lport) return;
  auto cport = CheckPort(res, f->cport);
  if (!cport) return;
  // A refused record goes out with code 1 whatever its text, while the outcome of the connect
  // below goes through Reply0.
  if (base::Status st = p2p::AddP2PMapping(*slot, MappingOf(*f, *lport, *cport, 2)); !st) {
    return SendJsonReply(res, 1, st.text);
  }
  Reply0(res, p2p::ConnectLocalPort(f->name, *lport, f->cip, *cport, *slot));
}

void StopP2PListen(http::Request& req, http::Response& res) {
  auto slot = P2PClientIDChange(res, req.PostForm("id"));
  if (!slot) return;
  const std::string name = req.PostForm("name");
  if (name.empty()) return SendJsonReply(res, 0, "name is null");
  Reply0(res, p2p::StopP2PMapping(name, *slot));
}

void DeleteP2PListen(http::Request& req, http::Response& res) {
  auto slot = P2PClientIDChange(res, req.PostForm("id"));
  if (!slot) return;
  const std::string name = req.PostForm("name");
  if (name.empty()) return SendJsonReply(res, 0, "name is null");
  Reply0(res, p2p::DeleteP2PMapping(name, *slot));
}

// Gives an existing mapping new ports and a new target: stop it, start it with the new values,
// then change its record and save. The name is the key, so it cannot be changed here. A failed
// start leaves the old ports in the record, and a failed save puts them back.
void UpdateP2PListen(http::Request& req, http::Response& res) {
  auto slot = P2PClientIDChange(res, req.PostForm("id"));
  if (!slot) return;
  auto f = ReadMappingForm(req, res);
  if (!f) return;
  auto lport = CheckPort(res, f->lport);
  if (!lport) return;
  auto cport = CheckPort(res, f->cport);
  if (!cport) return;
  uint8_t role = 1;
  header::P2PMappingPort old;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& list = header::TotalData.P2PClient[*slot].P2PMappingPort;
    auto it = std::find_if(list.begin(), list.end(), [&](auto& m) { return m.Name == f->name; });
    if (it == list.end()) {
      nvlog::Error("p2pmapping {} unexist", f->name);
      return SendJsonReply(res, 1, f->name + " unexist");
    }
    // Nothing to do when the mapping already runs with these values. A mapping with the same
    // values but another Result goes on and is started again.
    if (it->ListenPort == *lport && it->ConnectPort == *cport && it->ConnectIP == f->cip && it->Result == "success")
      return SendJsonReply(res, 0, "success");
    role = it->Role;
    // A full copy, because the iterator is of no use once the lock is released and the undo below
    // needs the old values.
    old = *it;
  }
  // The stop has to come first: when only the target changes, the old listener would still hold
  // the same local port.
  if (base::Status st = p2p::StopP2PMapping(f->name, *slot); !st) return Reply0(res, st);
  // The mapping keeps its role: a connect mapping asks the peer again.
  base::Status st = p2p::StartP2PMapping(f->name, *lport, f->cip, *cport, *slot, role);
  {
    // The record is looked up by name again, since the list may have changed while the lock was
    // free. If it is gone, the loop changes nothing.
    std::lock_guard lock(header::gConfigLock);
    for (auto& m : header::TotalData.P2PClient[*slot].P2PMappingPort) {
      if (m.Name != f->name) continue;
      if (!st) {
        // Only the text is changed, in memory; the return after this block skips the save.
        m.Result = st.text;
      } else {
        m.Status = true;
        m.ListenPort = *lport;
        m.ConnectPort = *cport;
        m.ConnectIP = f->cip;
      }
      break;
    }
  }
  if (!st) return Reply0(res, st);
  st = header::SaveConfigOrUndo([&] {
    for (auto& m : header::TotalData.P2PClient[*slot].P2PMappingPort) {
      if (m.Name != f->name) continue;
      m.ListenPort = old.ListenPort;
      m.ConnectPort = old.ConnectPort;
      m.ConnectIP = old.ConnectIP;
      m.Status = false;  // as the stop above stored it
    }
  });
  if (!st) {
    // The settings are back at the old values, so the listener just opened with the new ones is
    // closed to match.
    p2p::CloseP2PListener(f->name, *slot);
    return Reply0(res, st);
  }
  SendJsonReply(res, 0, "update success");
}

// Takes no id and so is not bound to one slot; the outcome goes through Reply0, as it does for the
// restart below.
void StopAllP2PListen(http::Request&, http::Response& res) { Reply0(res, p2p::StopAllP2PMapping()); }

void RestartAllP2PListen(http::Request&, http::Response& res) { Reply0(res, p2p::RestartAllP2PMapping()); }

}  // namespace controllers
