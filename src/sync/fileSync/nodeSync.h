// The older node engine: a node pair keeps a local folder's copy on a peer
// node in step. Each started pair has a node loop, a thread of its own, that
// compares the local tree with the tree recorded at the last pass (kept in
// memory and in the pair's file-tree store) and carries every difference to
// the peer by the pair's model: 0 mirror, 1 add only, 2 no delete. Models 1
// and 2 govern only the first pass after a start; later passes run as 0.
//
// A pass records an entry only once the peer has confirmed the operation
// that carries it; an entry the pass could not carry keeps its old record
// (or stays unrecorded), so the next pass tries it again. When the peer
// cannot be reached at all the pass ends there: nothing below is examined
// and nothing is deleted because it was not seen.
//
// The node table and the statistics are fileProcess's (nvsyncnode.h). Every
// function may be called from any thread; the loops are threads of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/core/status.h"
#include "core/nvInit/services.h"
#include "sync/fileProcess/fileTree.h"
#include "sync/fileProcess/nvsyncnode.h"
#include "sync/fileSync/fileOper.h"
#include "sync/nvsql/nvsql.h"

namespace fileSync {

// The store of a pair: "./conf/" + the name made safe for a file name +
// "-local.db". Letters, digits and "-" stay; every other byte, "_" included,
// becomes "_" and two hex digits, so the name never holds "/", "\" or "..";
// a name whose form would pass kMaxStoreName is named by the MD5 hex digest
// of the name instead.
inline constexpr size_t kMaxStoreName = 200;
std::string NodeStoreFileName(const std::string& name);
// The folder the stores go to ("./conf/"); tests set another.
void SetNodeStoreDirForTesting(std::string dir);

// The start procedure of a pair. Checks that need no peer are made here and
// answer at once (1 and the pair's Status: "name(%s) unexist", "off",
// "period(%d) error", "path is root dir or last character is / or \",
// "too many running pairs"); the rest (the connection, both folders, the
// store) runs on the pair's own thread, which then becomes its node loop;
// its outcome is the pair's Status. 0 "success" when that thread started.
base::Status StartService(const fileProcess::Nodes& rec);

// What a pass asks of the peer. A stat that could not reach the peer is
// kUnreachable, which ends the pass.
struct PeerEntry {
  enum State { kExists, kMissing, kUnreachable } state = kMissing;
  bool isDir = false;
  int64_t modTime = 0;
};
// A small file of a folder that the pass is about to stat and, by the
// rule of its model, upload: the pass names them before it handles the
// folder's entries, so that a peer may ask ahead while earlier entries are
// carried. An upload is wanted when the peer lacks the file, or holds a file
// of another time and the model is not add-only (a folder standing there is
// left to the pass).
struct PlannedFile {
  std::string remote;
  std::string local;
  int64_t modTime = 0;
  bool addOnly = false;  // model 1
};
class PeerOps {
 public:
  virtual ~PeerOps() = default;
  // The pass enters the folder `remoteFolder` of the peer; `files` are its
  // small files in the order the pass reaches them. The pass still asks
  // Stat and Upload for each entry as it reaches it; a peer that asked ahead
  // answers from what it got. With `list`, most of the folder's entries
  // will be asked about: a peer may list the folder once and answer the
  // stats of its entries from the listing. Files of an earlier folder not
  // yet reached stay expected. By default nothing is asked ahead.
  virtual void Expect(const std::string& remoteFolder, bool list, std::vector<PlannedFile> files) {
    (void)remoteFolder, (void)list, (void)files;
  }
  virtual PeerEntry Stat(const std::string& path) = 0;
  virtual base::Status Mkdir(const std::string& path) = 0;
  virtual base::Status Remove(const std::string& path) = 0;
  virtual base::Status Upload(const std::string& remote, const std::string& local) = 0;
};
// The per-channel file operations with the pair's connection.
std::unique_ptr<PeerOps> ChannelPeer(Connection conn, int64_t channel);

// When the tree has no entry for `root`: adds it (a folder) and its node row.
void InitFileTree(nvsql::Db* db, fileProcess::FileTree& tree, const std::string& root);
// Removes everything below `folder` from the tree and the store (the
// folder's own entry and rows are left to the caller).
void DeleteRecursively(nvsql::Db* db, const std::string& folder, fileProcess::FileTree& tree);

// One pass over `folder` and its subfolders. The error of a folder that
// could not be listed, or {1, "peer unreachable"} when the pass ended early.
base::Status ListCurFiles(const std::string& name, int64_t model, nvsql::Db* db, const std::string& folder,
                          const std::string& localRoot, const std::string& peerRoot, fileProcess::FileTree& tree,
                          PeerOps& peer, bool firstPass);

// The loops as one service: Stop ends and joins every loop (tests,
// restart); Start only allows loops again (nothing starts at start-up).
std::shared_ptr<nvInit::Service> NodeSyncService();

// The loop's wait step (1 s) and its rest after each cycle (5 s), for tests.
void SetNodeLoopTimesForTesting(int64_t stepMs, int64_t restMs);

}  // namespace fileSync
