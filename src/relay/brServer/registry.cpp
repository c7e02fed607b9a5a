#include "relay/brServer/registry.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <sstream>

#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"

#ifndef NV_BR_PRIVILEGED_ADDRS
#define NV_BR_PRIVILEGED_ADDRS "127.0.0.1,127.0.0.2"
#endif

namespace brServer {

namespace {
constexpr size_t kKeyLength = 10;
}  // namespace

int64_t SystemClock() { return static_cast<int64_t>(::time(nullptr)); }

std::string ClientAddressText(std::string_view address) {
  if (address == "::1") return "127.0.0.1";
  constexpr std::string_view kMapped = "::ffff:";
  if (address.substr(0, kMapped.size()) == kMapped && address.find('.') != std::string_view::npos)
    return std::string(address.substr(kMapped.size()));
  return std::string(address);
}

int64_t ParsePortText(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return v;
}

class Registry::Notes {
 public:
  Notes() = default;
  Notes(const Notes&) = delete;
  Notes& operator=(const Notes&) = delete;
  ~Notes() {
    for (const auto& l : lines_) nvlog::Write(l.level, l.at, l.text);
  }
  void Error(std::string text, std::source_location at = std::source_location::current()) {
    Add(nvlog::kLevelError, std::move(text), at);
  }
  void Warn(std::string text, std::source_location at = std::source_location::current()) {
    Add(nvlog::kLevelWarn, std::move(text), at);
  }
  void Info(std::string text, std::source_location at = std::source_location::current()) {
    Add(nvlog::kLevelInfo, std::move(text), at);
  }

 private:
  struct Line {
    int level;
    std::string text;
    std::source_location at;
  };
  void Add(int level, std::string text, const std::source_location& at) {
    if (nvlog::Enabled(level)) lines_.push_back({level, std::move(text), at});
  }
  std::vector<Line> lines_;
};

Registry::Registry(Clock clock, size_t maxEntries, std::vector<std::string> privileged)
    : clock_(std::move(clock)), max_entries_(maxEntries), privileged_(std::move(privileged)) {}

std::vector<std::string> Registry::DefaultPrivilegedAddrs() {
  std::vector<std::string> out;
  std::stringstream in(NV_BR_PRIVILEGED_ADDRS);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

DataList* Registry::Lookup(std::string_view name) {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

DataList Registry::BuildEntry(const ClientForm& f, std::string_view clientAddr) const {
  DataList e;
  e.Name = f.name;
  e.IpAddr = f.ipAddr;
  e.ExportIP = ClientAddressText(clientAddr);
  e.Keys = f.keys;
  e.Port = ParsePortText(f.port);
  e.PrivToken = f.privToken;
  e.SecondToken = f.secondToken;
  e.Global = f.global;
  e.Status = f.status;
  for (const auto& a : privileged_)
    if (a == f.ipAddr) e.IsBelong = true;
  e.UpdateTime = clock_();
  e.MaxConnectNum = f.maxConnectNum;
  e.Remark = f.remark;
  return e;
}

void Registry::UpdateData(Notes& notes, DataList& stored, const DataList& from) {
  stored.IpAddr = from.IpAddr;
  stored.ExportIP = from.ExportIP;
  stored.Port = from.Port;
  stored.PrivToken = from.PrivToken;
  stored.SecondToken = from.SecondToken;
  stored.Global = from.Global;
  stored.Status = from.Status;
  stored.IsBelong = from.IsBelong;
  stored.UpdateTime = from.UpdateTime;
  stored.Keys = from.Keys;
  stored.MaxConnectNum = from.MaxConnectNum;
  stored.Remark = from.Remark;
  notes.Info("update " + stored.Name + " success!");
}

base::Status Registry::CreateClientData(const ClientForm& f, std::string_view clientAddr) {
  Notes notes;
  DataList e = BuildEntry(f, clientAddr);
  std::lock_guard lock(mu_);
  if (DataList* stored = Lookup(f.name)) {
    if (stored->IpAddr == e.IpAddr && stored->Port == e.Port && stored->PrivToken == e.PrivToken) {
      e.Keys = stored->Keys;
      UpdateData(notes, *stored, e);
      notes.Info("update success: name:" + f.name);
      return {0, stored->Keys};
    }
    notes.Error("update failed: name:" + f.name);
    return base::Status::Fail("name exist!");
  }
  if (entries_.size() >= max_entries_) {
    std::string text = "registry is full(" + std::to_string(max_entries_) + ")";
    notes.Error(text + ", name:" + f.name);
    return base::Status::Fail(text);
  }
  e.Platform = f.platform;
  e.OS = f.os;
  e.KernelArch = f.kernelArch;
  e.Keys = utils::GetRandomString(kKeyLength);
  e.CreateTime = e.UpdateTime;
  std::string key = e.Keys;
  entries_.emplace(e.Name, std::move(e));
  notes.Info("add " + f.name + " success!");
  return {0, key};
}

base::Status Registry::UpdateClientData(const ClientForm& f, std::string_view clientAddr) {
  Notes notes;
  DataList e = BuildEntry(f, clientAddr);
  std::lock_guard lock(mu_);
  DataList* stored = Lookup(f.name);
  if (stored == nullptr) {
    notes.Error(f.name + " unexist!");
    return base::Status::Fail(f.name + " unexist!");
  }
  if (stored->Keys != f.keys) {
    notes.Error("update " + f.name + ": keys do not match");
    return base::Status::Fail("keys error!");
  }
  UpdateData(notes, *stored, e);
  return {0, "update " + f.name + " success!"};
}

std::vector<RetDataList> Registry::DataListClientService(std::string_view pn, std::string_view ks) {
  Notes notes;
  std::vector<RetDataList> rows;
  std::lock_guard lock(mu_);
  const DataList* caller = Lookup(pn);
  if (caller == nullptr) notes.Warn("not found name:" + std::string(pn));
  const bool all = ks == "all";
  const bool proven = caller != nullptr && caller->Keys == ks;
  rows.reserve(all ? entries_.size() : 16);
  for (const auto& [name, e] : entries_) {
    const bool listed = all || e.Global || (proven && e.PrivToken == caller->PrivToken);
    if (!listed) continue;
    const bool blank = all && !e.Global;
    rows.push_back(RetDataList{e.Name, e.IpAddr, e.Port, blank ? std::string() : e.PrivToken,
                               blank ? std::string() : e.SecondToken, e.ConnectNum, e.MaxConnectNum, e.Remark,
                               e.Status, e.Global, e.IsBelong});
  }
  return rows;
}

base::Status Registry::DataHeartbeat(std::string_view pn, std::string_view sn, std::string_view ks) {
  Notes notes;
  std::lock_guard lock(mu_);
  DataList* e = Lookup(pn);
  if (e == nullptr) {
    notes.Error("not found name:" + std::string(pn));
    return base::Status::Fail("not found name");
  }
  if (e->Keys != ks) {
    notes.Error("heartbeat " + std::string(pn) + ": keys error");
    return base::Status::Fail("keys error");
  }
  e->UpdateTime = clock_();
  if (!sn.empty()) SelectLocked(notes, pn, sn, ks);
  return {0, "success"};
}

base::Status Registry::DataSelectServer(std::string_view pn, std::string_view sn, std::string_view ks) {
  Notes notes;
  std::lock_guard lock(mu_);
  return SelectLocked(notes, pn, sn, ks);
}

base::Status Registry::DataUnSelectServer(std::string_view pn, std::string_view sn, std::string_view ks) {
  Notes notes;
  std::lock_guard lock(mu_);
  return UnSelectLocked(notes, pn, sn, ks);
}

base::Status Registry::SelectLocked(Notes& notes, std::string_view pn, std::string_view sn, std::string_view ks) {
  const std::string p(pn), s(sn);
  DataList* node = Lookup(pn);
  if (node == nullptr) {
    notes.Error(p + " unexist");
    return base::Status::Fail(p + " unexist");
  }
  if (node->Keys != ks) {
    notes.Error("select " + p + ": keys error");
    return base::Status::Fail("keys error");
  }
  DataList* target = Lookup(sn);
  if (target == nullptr) {
    notes.Error("select failed(selectName unexist), name:" + p + ", selectName:" + s);
    return base::Status::Fail(s + " unexist");
  }
  auto& clients = target->ClientName;
  const bool attached = std::find(clients.begin(), clients.end(), p) != clients.end();
  if (node->SelectName == sn) {
    notes.Info("select succcess(already choose), name:" + p + ", selectName:" + s);
    // The relay registered again (a new entry): the node comes back whatever the limit.
    if (!attached) {
      clients.push_back(p);
      ++target->ConnectNum;
    }
    return {0, "success(already choose)"};
  }
  if (target->ConnectNum < target->MaxConnectNum) {
    // Leaving the previous choice changes client lists only: no entry is added
    // or removed, so `node` and `target` stay valid.
    const std::string previous = node->SelectName;
    UnSelectLocked(notes, pn, previous, ks);
    // A node that dropped a name no longer registered kept its place in the
    // list it was in; it is never counted twice.
    if (std::find(clients.begin(), clients.end(), p) == clients.end()) {
      clients.push_back(p);
      ++target->ConnectNum;
    }
    node->SelectName = s;
    notes.Info("select succcess, name:" + p + ", selectName:" + s);
    return {0, "success"};
  }
  std::string text = "reach the maximum " + std::to_string(target->MaxConnectNum) + "(" +
                     std::to_string(target->ConnectNum) + ")";
  notes.Error(text);
  return base::Status::Fail(text);
}

base::Status Registry::UnSelectLocked(Notes& notes, std::string_view pn, std::string_view sn, std::string_view ks) {
  const std::string p(pn), s(sn);
  DataList* node = Lookup(pn);
  if (node == nullptr) {
    notes.Error(p + " unexist");
    return base::Status::Fail(p + " unexist");
  }
  if (node->Keys != ks) {
    notes.Error("unselect " + p + ": keys error");
    return base::Status::Fail("keys error");
  }
  DataList* target = Lookup(sn);
  if (target == nullptr) {
    node->SelectName.clear();
    std::string text = "success(warnning:" + s + " unexist)";
    notes.Error(text);
    return {0, text};
  }
  auto& clients = target->ClientName;
  auto it = std::find(clients.begin(), clients.end(), p);
  if (it != clients.end()) {
    clients.erase(it);
    --target->ConnectNum;
    node->SelectName.clear();
    notes.Info("unselect succcess, name:" + p + ", selectName:" + s);
    return {0, "success"};
  }
  notes.Info("unselect(not find choose) succcess, name:" + p + ", selectName:" + s);
  return {0, "success(not find choose)"};
}

size_t Registry::Expire() {
  Notes notes;
  const int64_t now = clock_();
  size_t removed = 0;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    DataList& e = it->second;
    if (e.UpdateTime + kExpireAfter >= now) {
      ++it;
      continue;
    }
    notes.Warn("not receive name:" + e.Name + ", ip:" + e.IpAddr + " heartbeat");
    // Copies: the unselect may clear e.SelectName while it runs.
    const std::string name = e.Name, select = e.SelectName, keys = e.Keys;
    UnSelectLocked(notes, name, select, keys);
    notes.Warn("delete:" + e.Name + ", ip:" + e.IpAddr + " heartbeat");
    it = entries_.erase(it);
    ++removed;
  }
  return removed;
}

std::optional<DataList> Registry::Find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t Registry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace brServer
