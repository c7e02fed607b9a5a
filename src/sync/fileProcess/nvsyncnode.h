// The node table of the older node engine, `Nvsyncnode`: the node's peer
// token (the secret that another node presents to this node's peer file API)
// and the node pairs, with the statistics of each pair. Stored as compact
// JSON {"PrivToken", "SyncNodes"} in its own file "./conf/nvsyncnode.cfg"
// (relative to the working directory, mode 0600 since it holds the peers'
// passwords, written atomically). Only the token is read back at start: the
// pairs start empty at every start of the process.
//
// The token is kept in the form peers send it: the 32 hex digits of the MD5
// digest of the password the administrator typed. Empty by default: the API
// then refuses every request.
//
// Locking: gNodeLock guards gNvsyncnode and gNodeStats; it is held only
// while a record or the table is read or changed, never across a remote
// operation, a sleep or a save. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/core/json.h"
#include "base/core/status.h"
#include "sync/gohttp/httpOper.h"
#include "sync/gohttp/webdav.h"

namespace fileProcess {

struct NodeInfo {
  std::string Addr;      // the peer's base address (the second side)
  std::string Path;      // the folder, an absolute path with forward slashes
  std::string Username;  // on the second side: the peer token sent
  std::string Password;  // as entered
};

// One node pair.
struct Nodes {
  std::string Name;  // how the engine finds the pair; the console sets it to Node1.Path
  bool Switch = false;
  int64_t Period = 0;      // seconds between passes
  int64_t SyncMethod = 0;  // 1 or 3: the loop scans
  int64_t Model = 0;       // 0 mirror, 1 add only, 2 no delete (the first pass)
  int64_t Channel = 0;     // 0 local, 1 WebDAV, 2 peer file API
  std::shared_ptr<gohttp::WebdavClient> WebdavClient;
  std::shared_ptr<gohttp::Client> HttpClient;
  NodeInfo Node1, Node2;
  // Not stored: which registration the record belongs to, so that the loop
  // of a pair that was removed and registered again ends.
  uint64_t Generation = 0;
};

struct NodeStats {
  int64_t TotalCountA = 0;
  int64_t TotalCountB = 0;
  int64_t FileCountA = 0;
  int64_t FolderCountA = 0;
  int64_t FileCountB = 0;
  int64_t FolderCountB = 0;
  std::string Status;
  int64_t LeaveTime = 0;
  fileProcess::Nodes Nodes;  // a copy taken when the statistics were made
};

struct Nvsyncnode {
  std::string PrivToken;
  std::map<std::string, Nodes> SyncNodes;  // first path -> pair
};

extern std::mutex gNodeLock;
extern Nvsyncnode gNvsyncnode;                    // guarded by gNodeLock
extern std::map<std::string, NodeStats> gNodeStats;  // pair name -> statistics; guarded by gNodeLock

inline constexpr size_t kMaxNodePairs = 64;  // pairs in the table; each running one has a thread

// A new registration's Generation (never 0).
uint64_t NextGeneration();

std::string NodeTablePath();
void SetNodeTablePathForTesting(std::string path);

// Reads the token from the file (a missing file leaves it empty).
void LoadPrivToken();
std::string PrivToken();
// Stores `token` (already in peer form, or "" to switch the API off) and saves.
nv::base::Status SetPrivToken(std::string token);

// The peer token test: a token is configured and `given` equals it, compared
// in constant time.
bool TokenMatches(std::string_view given);

// Writes the whole table; 0, or 1 after logging "Marshal syncNodes err" or
// "write %s err". Takes gNodeLock itself: callers must not hold it.
int SaveConfig();
// The file's JSON for the current table (callers hold gNodeLock).
std::string EncodeNodeTable();
// A pair's record as JSON with the file's keys; `hidePasswords` writes
// "***" in place of both passwords (console answers).
nv::base::json NodesJson(const Nodes& n, bool hidePasswords);
nv::base::json NodeStatsJson(const NodeStats& s);

}  // namespace fileProcess
