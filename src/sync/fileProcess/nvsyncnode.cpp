/*
 * Keeps the node pairs and the peer token in memory and turns them into JSON for the file and for
 * display. A save encodes the whole table from memory, so a change goes into gNvsyncnode first and
 * SaveConfig is called after it. Loading takes only the token, and the peer test works on a copy
 * of it made under gNodeLock.
 */
#include "sync/fileProcess/nvsyncnode.h"

#include <openssl/crypto.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/io/json_store.h"
#include "base/core/json.h"
#include "core/nvlog/nvlog.h"

namespace fileProcess {

std::mutex gNodeLock;
Nvsyncnode gNvsyncnode;
std::map<std::string, NodeStats> gNodeStats;

namespace {

using nv::base::json;

std::string gPath = "./conf/nvsyncnode.cfg";  // guarded by gNodeLock
nv::base::JsonStore gStore;                    // the file of gNvsyncnode

// The mask replaces an empty password too, so the output does not show whether one is set.
json InfoJson(const NodeInfo& i, bool hide) {
  return {{"Addr", i.Addr}, {"Path", i.Path}, {"Username", i.Username}, {"Password", hide ? "***" : i.Password}};
}

}  // namespace

json NodesJson(const Nodes& n, bool hidePasswords) {
  json j = json::object();
  j["Name"] = n.Name;
  j["Switch"] = n.Switch;
  j["Period"] = n.Period;
  j["SyncMethod"] = n.SyncMethod;
  j["Model"] = n.Model;
  j["Channel"] = n.Channel;
  j["WebdavClient"] = n.WebdavClient ? json::object() : json();
  j["HttpClient"] = nullptr;
  if (n.HttpClient) {
    const std::string token = hidePasswords ? "***" : n.HttpClient->Token;  // the peer token is a password
    j["HttpClient"] = {{"Addr", n.HttpClient->Addr}, {"Path", n.HttpClient->Path}, {"Token", token}};
  }
  j["Node1"] = InfoJson(n.Node1, hidePasswords);
  j["Node2"] = InfoJson(n.Node2, hidePasswords);
  return j;
}

json NodeStatsJson(const NodeStats& s) {
  json j = json::object();
  j["TotalCountA"] = s.TotalCountA;
  j["TotalCountB"] = s.TotalCountB;
  j["FileCountA"] = s.FileCountA;
  j["FolderCountA"] = s.FolderCountA;
  j["FileCountB"] = s.FileCountB;
  j["FolderCountB"] = s.FolderCountB;
  j["Status"] = s.Status;
  j["LeaveTime"] = s.LeaveTime;
  j["Nodes"] = NodesJson(s.Nodes, true);
  return j;
}

std::string EncodeNodeTable() {
  json nodes = json::object();
  for (const auto& [path, n] : gNvsyncnode.SyncNodes) nodes[path] = NodesJson(n, false);
  json j = json::object();
  j["PrivToken"] = gNvsyncnode.PrivToken;
  j["SyncNodes"] = std::move(nodes);
  return nv::base::JsonDump(j);
}

// The counter gives 1, 2, 3 and so on, which keeps 0 free: FindPair in the node engine takes 0 as
// a match for any registration of the name.
uint64_t NextGeneration() {
  static std::atomic<uint64_t> next{1};
  return next++;
}

std::string NodeTablePath() {
  std::lock_guard lock(gNodeLock);
  return gPath;
}

void SetNodeTablePathForTesting(std::string path) {
  std::lock_guard lock(gNodeLock);
  gPath = std::move(path);
}

void LoadPrivToken() {
  gStore.SetPath(NodeTablePath());
  nv::base::JsonStore::Loaded got = gStore.Read();
  std::string token;
  if (got.found == nv::base::JsonStore::Found::kRead) {
    auto j = nv::base::JsonStore::Parse(got.text);
    if (j.ok() && j->is_object() && j->contains("PrivToken") && (*j)["PrivToken"].is_string()) {
      token = (*j)["PrivToken"].get<std::string>();
    }
  }
  // A missing or unparsable file, or a token that is not a string, arrives here as an empty string
  // and clears the token in memory.
  std::lock_guard lock(gNodeLock);
  gNvsyncnode.PrivToken = std::move(token);
}

std::string PrivToken() {
  std::lock_guard lock(gNodeLock);
  return gNvsyncnode.PrivToken;
}

nv::base::Status SetPrivToken(std::string token) {
  std::string old;
  {
    std::lock_guard lock(gNodeLock);
    old = std::exchange(gNvsyncnode.PrivToken, std::move(token));
  }
  if (SaveConfig() != 0) {
    {
      std::lock_guard lock(gNodeLock);
      gNvsyncnode.PrivToken = std::move(old);  // the token in force stays the stored one
    }
    return nv::base::Status::Fail("write " + NodeTablePath() + " err");
  }
  return {};
}

int SaveConfig() {
  std::string path;
  uint64_t generation;
  {
    std::lock_guard lock(gNodeLock);
    path = gPath;
    generation = gStore.Changed();
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  gStore.SetPath(path);
  // EncodeNodeTable needs gNodeLock held, so the mutex is handed over with the encoder. The lock
  // above is released first because one thread cannot take a std::mutex twice.
  nv::base::Status st = gStore.Save(generation, gNodeLock, [] { return EncodeNodeTable(); });
  if (!st.ok()) {
    nvlog::Error("write {} err", path);
    return 1;
  }
  return 0;
}

bool TokenMatches(std::string_view given) {
  std::string token = PrivToken();
  // Without the empty test an unset token would match an empty `given`: both sizes are 0 and there
  // is nothing to compare. The size test keeps the comparison inside both buffers.
  if (token.empty() || given.size() != token.size()) return false;
  return CRYPTO_memcmp(token.data(), given.data(), token.size()) == 0;
}

}  // namespace fileProcess
