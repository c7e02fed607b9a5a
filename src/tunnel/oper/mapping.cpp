#include "tunnel/oper/mapping.h"

// How the modes treat a mapping:
//
//   mode      start                               stop
//   "init"    refused while the start flag is off  -
//   "single"  -                                    "not connect", start flag and "startStatus" off
//   "update"  -                                    status and start flag unchanged
//   "all"     -                                    as "single"
//
// Every start sets the status "try connect server" and the start flag, and
// begins a control session of its own.

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/nvlog/nvlog.h"
#include "tunnel/client/client.h"
#include "tunnel/nvc/process.h"

namespace oper {

using base::Status;

std::atomic<bool> gServerChosen{false};

namespace {

std::atomic<int64_t> gPauseMs{1000};

std::vector<std::string> RegisteredNames() {
  std::lock_guard lock(client::gMappingClientsLock);
  std::vector<std::string> names;
  names.reserve(client::gMappingClients.size());
  for (const auto& [name, rec] : client::gMappingClients) names.push_back(name);
  return names;
}

// The first configuration entry of the name, or null. Caller holds gConfigLock.
header::MappingData* FindEntryLocked(const std::string& name) {
  for (auto& m : header::TotalData.MappingData) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

// Mirrors the start flag into the first configuration entry of the name;
// saves only when the entry changed. A save that fails leaves the flag as
// it was and is the answer.
Status SetEntryStartStatus(const std::string& name, bool on) {
  {
    std::lock_guard lock(header::gConfigLock);
    header::MappingData* m = FindEntryLocked(name);
    if (!m || m->StartStatus == on) return {};
    m->StartStatus = on;
  }
  return header::SaveConfigOrUndo([&] {
    if (header::MappingData* m = FindEntryLocked(name)) m->StartStatus = !on;
  });
}

// Takes the mapping out of the registry and ends its session; false when it
// was not there.
bool DropClient(const std::string& name) {
  conn::ConnPtr closed;
  std::string target, relayAt;
  {
    std::lock_guard lock(client::gMappingClientsLock);
    auto it = client::gMappingClients.find(name);
    if (it == client::gMappingClients.end()) return false;
    client::NVClient& rec = *it->second;
    closed = nvc::EndSessionLocked(rec);
    target = fmt::format("{}:{}", rec.LocalIP, rec.LocalPort);
    relayAt = fmt::format(":{}", rec.BaseConf.MappingPort);
    client::gMappingClients.erase(it);
  }
  {
    std::lock_guard lock(header::gConfigLock);
    relayAt = header::TotalData.SelectServer.IP + relayAt;
  }
  if (closed) {
    closed->Close();
    nvlog::Info("{} --------------{} close", target, relayAt);
  } else {
    nvlog::Info("{} --------------{} no close", target, relayAt);
  }
  return true;
}

}  // namespace

void SetOperPause(std::chrono::milliseconds pause) { gPauseMs = pause.count(); }
void OperPause() { std::this_thread::sleep_for(std::chrono::milliseconds(gPauseMs.load())); }

MappingList GetMapping() {
  MappingList out;
  {
    std::lock_guard lock(client::gMappingClientsLock);
    for (const auto& [name, rec] : client::gMappingClients) {
      header::MappingData m;
      m.Name = name;
      m.Protocol = "tcp";
      m.TargetIP = rec->LocalIP;
      m.TargetPort = rec->LocalPort;
      m.MappingPort = rec->BaseConf.MappingPort;
      m.StartStatus = false;
      m.Result = rec->FailedMsg;
      out.data.push_back(std::move(m));
    }
  }
  std::lock_guard lock(header::gConfigLock);
  out.serverIP = header::TotalData.SelectServer.IP;
  return out;
}

Status AddMappingItem(const std::string& name, const std::string& protocol, const std::string& targetIP,
                      int64_t targetPort, int64_t mappingPort, bool startFlag, const std::string& result) {
  nvlog::Info("add {}, {}, {}, {}, {}", name, protocol, targetIP, targetPort, mappingPort);
  Status st = client::InitMappingAddr(name, targetIP, targetPort, mappingPort, startFlag);
  if (!st.ok()) return st;
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.MappingData.push_back({name, protocol, targetIP, targetPort, mappingPort, startFlag, result});
  }
  st = header::SaveConfigOrUndo([&] {
    auto& list = header::TotalData.MappingData;
    auto it = std::find_if(list.rbegin(), list.rend(), [&](const header::MappingData& m) { return m.Name == name; });
    if (it != list.rend()) list.erase(std::next(it).base());
  });
  if (!st.ok()) {
    (void)DropClient(name);
    return st;
  }
  return Status{0, "add " + name + " success!"};
}

Status UpdateMapping(const std::string& name, const std::string& protocol, const std::string& targetIP,
                     int64_t targetPort, int64_t mappingPort, bool startFlag, const std::string& result) {
  nvlog::Info("update {}, {}, {}, {}, {}", name, protocol, targetIP, targetPort, mappingPort);
  client::NVClientPtr rec = client::GetMappingClient(name);
  if (!rec) return Status::Fail("name unexist");
  bool changed;
  {
    std::lock_guard lock(client::gMappingClientsLock);
    changed = rec->LocalIP != targetIP || rec->LocalPort != targetPort || rec->BaseConf.MappingPort != mappingPort;
  }
  if (changed) {
    // The add stores the new entry whole; a deletion that cannot be stored
    // leaves the mapping as it was.
    if (Status deleted = DeleteMapping(name); !deleted.ok()) return deleted;
    OperPause();
    Status added = AddMappingItem(name, protocol, targetIP, targetPort, mappingPort, startFlag, result);
    if (!added.ok()) return added;
    (void)StartMappingService(name, kModeSingle);
  } else {
    (void)StopMappingService(name, kModeUpdate);
    OperPause();
    (void)StartMappingService(name, kModeUpdate);
  }
  return Status{0, "success"};
}

Status DelMappingItem(const std::string& name) {
  if (!client::GetMappingClient(name)) return Status::Fail("name:" + name + " unexist!");
  // The file first: a mapping whose removal cannot be stored keeps running.
  std::optional<std::pair<size_t, header::MappingData>> removed;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& list = header::TotalData.MappingData;
    auto it = std::find_if(list.begin(), list.end(), [&](const header::MappingData& m) { return m.Name == name; });
    if (it != list.end()) {
      removed.emplace(static_cast<size_t>(it - list.begin()), std::move(*it));
      list.erase(it);
    }
  }
  Status st = header::SaveConfigOrUndo([&] {
    if (!removed) return;
    auto& list = header::TotalData.MappingData;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(removed->first, list.size())),
                std::move(removed->second));
  });
  if (!st.ok()) return st;
  if (!DropClient(name)) return Status::Fail("name:" + name + " unexist!");
  return Status{0, "delete name:" + name + " success!"};
}

Status DeleteMapping(const std::string& name) {
  nvlog::Info("delete name:{}", name);
  Status st = DelMappingItem(name);
  nvlog::Info("{}", st.text);
  return st;
}

Status StartMappingService(const std::string& name, const std::string& mode) {
  if (!gServerChosen) {
    nvlog::Info("not ChooseServer, StartMappingService(name:{}, status:{}) error", name, mode);
    return Status{0, "not choose server"};
  }
  client::NVClientPtr rec = client::GetMappingClient(name);
  if (!rec) return Status::Fail("not found name");
  std::string oldMsg;
  bool oldFlag;
  {
    std::lock_guard lock(client::gMappingClientsLock);
    if (mode == kModeInit && !rec->StartStatus) {
      rec->FailedMsg = "not connect";
      nvlog::Info("StartMappingService(name:{}, status:{}) error", name, mode);
      return Status::Fail("StartStatus is off");
    }
    // A new registration selects the relay again and starts the mappings
    // anew: one that still has its session keeps it.
    if (mode == kModeInit && rec->SessionRunning) return Status{0, "success"};
    oldMsg = std::exchange(rec->FailedMsg, "try connect server");
    oldFlag = std::exchange(rec->StartStatus, true);
  }
  if (Status st = SetEntryStartStatus(name, true); !st.ok()) {
    std::lock_guard lock(client::gMappingClientsLock);
    rec->FailedMsg = oldMsg;
    rec->StartStatus = oldFlag;
    return st;
  }
  nvc::StartControlProcess(rec);
  return Status{0, "success"};
}

Status StopMappingService(const std::string& name, const std::string& mode) {
  client::NVClientPtr rec = client::GetMappingClient(name);
  if (!rec) return Status::Fail("not found name");
  const bool clearsFlag = mode == kModeSingle || mode == kModeAll;
  // The flag is stored first: a mapping stopped while the file still says
  // "start" would come back at the next start.
  if (clearsFlag) {
    if (Status st = SetEntryStartStatus(name, false); !st.ok()) return st;
  }
  conn::ConnPtr closed;
  bool startFlag;
  {
    std::lock_guard lock(client::gMappingClientsLock);
    closed = nvc::EndSessionLocked(*rec);
    startFlag = rec->StartStatus;
  }
  if (closed) {
    closed->Close();
    nvlog::Info("name:{}, reloadStatus:{}, status:{} close success", name, mode, startFlag);
  } else {
    nvlog::Info("name:{}, reloadStatus:{}, status:{} already close", name, mode, startFlag);
  }
  if (clearsFlag) {
    std::lock_guard lock(client::gMappingClientsLock);
    rec->FailedMsg = "not connect";
    rec->StartStatus = false;
  }
  return Status{0, "success"};
}

Status StartAllMapping() {
  if (!gServerChosen) return Status{0, "not choose server"};
  auto names = RegisteredNames();
  nvlog::Debug("load config number:{}", names.size());
  for (const auto& n : names) (void)StartMappingService(n, kModeAll);
  return Status{0, "success"};
}

Status InitAllMapping() {
  if (!gServerChosen) return Status{0, "not choose server"};
  auto names = RegisteredNames();
  nvlog::Debug("load config number:{}", names.size());
  for (const auto& n : names) (void)StartMappingService(n, kModeInit);
  return Status{0, "success"};
}

Status StopAllMapping() {
  auto names = RegisteredNames();
  for (const auto& n : names) (void)StopMappingService(n, kModeAll);
  nvlog::Debug("clear config number:{}", names.size());
  return Status{0, "success"};
}

void PeroidCheckAllMapping() {
  if (!gServerChosen) return;
  std::vector<std::string> due;
  {
    std::lock_guard lock(client::gMappingClientsLock);
    for (const auto& [name, rec] : client::gMappingClients) {
      if (rec->StartStatus && rec->FailedMsg == "not connect") due.push_back(name);
    }
  }
  for (const auto& n : due) (void)StartMappingService(n, kModeInit);
}

}  // namespace oper
