#include "sync/fileSync/nodeSync.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/core/text.h"
#include "base/outbound/http_client.h"
#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"
#include "filemgr/oper/file.h"
#include "sync/fileSync/loopThreads.h"

namespace fileSync {
namespace {

using fileProcess::FileDetail;
using fileProcess::FileList;
using fileProcess::FileTree;
using fileProcess::gNodeLock;
using fileProcess::gNodeStats;
using fileProcess::gNvsyncnode;
using fileProcess::Nodes;
using fileProcess::NodeStats;

constexpr int kMaxDepth = 128;                       // folder levels a pass descends (a link loop ends here)
constexpr size_t kMaxLoops = 2 * fileProcess::kMaxNodePairs;  // loops of removed pairs may linger a pass
constexpr int64_t kPeerChannel = 2;                  // every operation of a pass goes to the peer file API
constexpr int64_t kLongUpload = 1 << 20;             // bytes: the store's open batch is committed before it

std::mutex gStoreDirLock;
std::string gStoreDir = "./conf/";  // guarded by gStoreDirLock

std::atomic<int64_t> gStepMs{1000};
std::atomic<int64_t> gRestMs{5000};

// The pairs' loops, owned by the node sync service.
LoopThreads& Loops();

// Sleeps `ms`; false when the service is stopping.
bool Rest(int64_t ms) { return Loops().Pause(ms); }
bool Stopping() { return Loops().Stopping(); }

// The pair registered under `name` (the caller holds gNodeLock); with
// `generation` not 0 only that registration of it.
Nodes* FindPair(const std::string& name, uint64_t generation = 0) {
  auto it = gNvsyncnode.SyncNodes.find(name);
  Nodes* found = nullptr;
  if (it != gNvsyncnode.SyncNodes.end() && it->second.Name == name) {
    found = &it->second;
  } else {
    for (auto& [key, n] : gNvsyncnode.SyncNodes) {
      if (n.Name == name) {
        found = &n;
        break;
      }
    }
  }
  if (found && generation != 0 && found->Generation != generation) return nullptr;
  return found;
}

template <class F>
void WithStats(const std::string& name, F&& f) {
  std::lock_guard lock(gNodeLock);
  auto it = gNodeStats.find(name);
  if (it != gNodeStats.end()) f(it->second);
}

void SetStatus(const std::string& name, const std::string& text) {
  WithStats(name, [&](NodeStats& s) { s.Status = text; });
}

base::Status Refuse(const std::string& name, const std::string& text) {
  SetStatus(name, text);
  return base::Status::Fail(text);
}

// ---- The store, null-safe (a pass without a store keeps only its tree) ----

void Insert(nvsql::Db* db, const std::string& n, bool i, int64_t s, int64_t u, const std::string& sn, bool si) {
  if (db) (void)nvsql::InsertData(*db, n, i, s, u, sn, si);
}
void DelSub(nvsql::Db* db, const std::string& n, const std::string& sn) {
  if (db) (void)nvsql::DelSubName(*db, n, sn);
}
void DelTree(nvsql::Db* db, const std::string& n) {
  if (db) (void)nvsql::DelTreeByName(*db, n);
}
void UpdateNode(nvsql::Db* db, const std::string& n, int64_t s, int64_t u) {
  if (db) (void)nvsql::UpdateSubNode(*db, n, "", s, u);
}

// ---- The peer ----

constexpr int kAheadRunning = 8;      // planned files asked of the peer at once
// Answers asked and not yet reached by the pass: enough that the small
// files of a folder keep going while the pass carries a long file itself.
constexpr size_t kAheadHeld = 1024;
// Entries of a folder that the pass will stat, from which one listing of
// the peer's folder answers them instead (and at least half the folder).
constexpr size_t kListAtLeast = 4;

// The pass's rule for a file the peer reported as `r` (CarryFile): upload
// when the peer lacks it, or holds a file of another time and the model is
// not add-only. A folder standing there is left to the pass.
bool UploadWanted(const PeerEntry& r, int64_t modTime, bool addOnly) {
  if (r.state == PeerEntry::kMissing) return true;
  return r.state == PeerEntry::kExists && !r.isDir && !addOnly && r.modTime != modTime;
}

// A stat's answer as the pass reads it.
PeerEntry ReadPeerStat(const base::Result<gohttp::FileStatStruct>& s) {
  if (s.ok()) return {PeerEntry::kExists, s->IsDir, s->ModTime};
  // The peer answered about the path: it lacks it (or may not read it).
  // Anything else (no answer, a refused token) tells nothing about it.
  const std::string& text = s.status().text;
  if (text.rfind("path unexist (", 0) == 0 && text.find("token is error") == std::string::npos) {
    return {PeerEntry::kMissing};
  }
  return {PeerEntry::kUnreachable};
}

// A peer folder's entries, by name, as one read-dir answered them.
using Listing = std::unordered_map<std::string, PeerEntry>;

// The planned files of a pass, asked of the peer on the bulk executor a few
// at a time ahead of the pass: each stat (unless a listing of its folder
// already answered it), then its upload when the pass's rule wants one. A
// pass of small files otherwise waits for two round trips per file, one
// after the other. A worker goes on with the next file itself while there
// is one, so a file costs no hand-over to the executor, and the pass is
// woken only by the answer it waits for. The answers wait until the pass
// reaches their file; the ones never reached (the pass ended early) are
// dropped, and files not yet asked are never asked.
class Ahead {
 public:
  struct Planned {
    PlannedFile file;
    std::optional<PeerEntry> known;  // the peer's entry as its folder's listing showed it
  };
  struct Answer {
    PeerEntry stat;
    std::string statError;               // the text of a stat that failed, for the log
    std::optional<base::Status> upload;  // set when the upload was made
  };

  explicit Ahead(Connection conn) : conn_(std::move(conn)) {}
  ~Ahead() {
    std::unique_lock lock(mu_);
    for (auto it : queued_) items_.erase(it);
    queued_.clear();
    changed_.wait(lock, [this] { return running_ == 0; });
  }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  // A folder's files go before those of the folders above it: the pass
  // handles a folder's whole subtree before the next entry of its parent.
  void Add(std::vector<Planned> files) {
    std::lock_guard lock(mu_);
    auto at = items_.begin();
    std::vector<std::list<Item>::iterator> added;
    added.reserve(files.size());
    for (Planned& f : files) added.push_back(items_.insert(at, Item{std::move(f)}));
    queued_.insert(queued_.begin(), added.begin(), added.end());
    Pump();
  }

  // The answer for `remote`, waited for when it is being asked; none when
  // it was not planned or not yet asked (the caller asks it itself).
  std::optional<Answer> Take(const std::string& remote) {
    std::unique_lock lock(mu_);
    auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.planned.file.remote == remote; });
    if (it == items_.end()) return std::nullopt;
    if (it->state == Item::kQueued) {
      queued_.erase(std::find(queued_.begin(), queued_.end(), it));
      items_.erase(it);
      return std::nullopt;
    }
    awaited_ = &*it;
    changed_.wait(lock, [&] { return it->state == Item::kDone; });
    awaited_ = nullptr;
    std::optional<Answer> a = std::move(it->answer);
    items_.erase(it);
    --held_;
    Pump();
    return a;
  }

 private:
  struct Item {
    Planned planned;
    enum { kQueued, kRunning, kDone } state = kQueued;
    std::optional<Answer> answer;
  };
  using Iter = std::list<Item>::iterator;

  // The next queued file, marked running and held; none when there is none
  // or no room (mu_ held).
  std::optional<Iter> Next() {
    if (queued_.empty() || held_ >= kAheadHeld) return std::nullopt;
    Iter it = queued_.front();
    queued_.pop_front();
    it->state = Item::kRunning;
    ++held_;
    return it;
  }

  // Starts workers while there is room (mu_ held).
  void Pump() {
    while (running_ < kAheadRunning) {
      std::optional<Iter> it = Next();
      if (!it) return;
      ++running_;
      asio::post(nv::base::BulkPool(), [this, it = *it] { Work(it); });
    }
  }

  // On the bulk executor: `it`, then the next queued files while there
  // are any; each stays in the list while it is asked.
  void Work(Iter it) {
    for (;;) {
      Answer a = Ask(it->planned);
      std::lock_guard lock(mu_);
      it->answer = std::move(a);
      it->state = Item::kDone;
      if (awaited_ == &*it) changed_.notify_all();
      std::optional<Iter> next = Next();
      if (!next) {
        if (--running_ == 0) changed_.notify_all();  // under the lock: the destructor waits for it
        return;
      }
      it = *next;
    }
  }

  Answer Ask(const Planned& p) const {
    Answer a;
    if (p.known) {
      a.stat = *p.known;
    } else {
      auto s = conn_.http->Stat(p.file.remote);
      a.stat = ReadPeerStat(s);
      if (!s.ok()) a.statError = s.status().text;
    }
    if (UploadWanted(a.stat, p.file.modTime, p.file.addOnly)) {
      a.upload = UploadFile(conn_, p.file.remote, p.file.local, kPeerChannel);
    }
    return a;
  }

  const Connection conn_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::list<Item> items_;    // in the order the pass reaches them; guarded by mu_
  std::deque<Iter> queued_;  // the items not yet asked, in the same order; guarded by mu_
  const Item* awaited_ = nullptr;  // the item Take waits for; guarded by mu_
  int running_ = 0;          // workers; guarded by mu_
  size_t held_ = 0;          // running or answered, not yet taken; guarded by mu_
};

// `path` is `folder` or lies below it.
bool Within(const std::string& path, const std::string& folder) {
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

class Channel final : public PeerOps {
 public:
  Channel(Connection conn, int64_t channel) : conn_(std::move(conn)), channel_(channel) {}
  void Expect(const std::string& remoteFolder, bool list, std::vector<PlannedFile> files) override {
    if (channel_ != 2 || !conn_.http) return;
    // The pass walks depth first: the listings still of use are those of
    // the folders it is in.
    std::erase_if(listings_, [&](const auto& l) { return !Within(remoteFolder, l.first); });
    if (list) {
      if (std::optional<Listing> l = List(remoteFolder)) listings_[remoteFolder] = std::move(*l);
    }
    if (files.empty()) return;
    std::vector<Ahead::Planned> planned;
    planned.reserve(files.size());
    for (PlannedFile& f : files) {
      std::optional<PeerEntry> known = Listed(f.remote);
      planned.push_back({std::move(f), known});
    }
    if (!ahead_) ahead_ = std::make_unique<Ahead>(conn_);
    ahead_->Add(std::move(planned));
  }
  PeerEntry Stat(const std::string& path) override {
    uploaded_.reset();
    if (channel_ != 2) {
      FileStat s = getFileStat(conn_, path, channel_);
      return {s.failed ? PeerEntry::kMissing : PeerEntry::kExists, s.isDir, s.modTime};
    }
    if (!conn_.http) {
      nvlog::Error("http client is nil");
      return {PeerEntry::kUnreachable};
    }
    std::optional<Ahead::Answer> a;
    if (ahead_) a = ahead_->Take(path);
    if (a) {
      if (a->upload) uploaded_.emplace(path, std::move(*a->upload));
      if (!a->statError.empty()) nvlog::Warn("[{}]get file stat error:{}", channel_, a->statError);
      return a->stat;
    }
    if (std::optional<PeerEntry> known = Listed(path)) return *known;
    auto s = conn_.http->Stat(path);
    if (!s.ok()) nvlog::Warn("[{}]get file stat error:{}", channel_, s.status().text);
    return ReadPeerStat(s);
  }
  base::Status Mkdir(const std::string& path) override { return createDir(conn_, path, channel_); }
  base::Status Remove(const std::string& path) override { return deleteObject(conn_, path, channel_); }
  base::Status Upload(const std::string& remote, const std::string& local) override {
    if (uploaded_ && uploaded_->first == remote) {
      base::Status st = std::move(uploaded_->second);
      uploaded_.reset();
      return st;
    }
    return UploadFile(conn_, remote, local, channel_);
  }

 private:
  // The peer's folder in one read-dir; none when it cannot be listed (its
  // entries are then asked one by one, as without a listing).
  std::optional<Listing> List(const std::string& folder) {
    auto r = conn_.http->ReadDir(folder);
    if (!r.ok()) {
      nvlog::Warn("[{}]read dir {} error:{}", channel_, folder, r.status().text);
      return std::nullopt;
    }
    Listing l;
    l.reserve(r->size());
    for (const gohttp::FileStatStruct& e : *r) l[e.Name] = {PeerEntry::kExists, e.IsDir, e.ModTime};
    return l;
  }

  // What the listing of `path`'s folder says of it where that is what a
  // stat of it answers: missing when it is not listed (a stat of it fails
  // too), a folder when it is listed as one. None without a listing, for
  // names a listing never shows, for names the peer's path rule reads
  // otherwise than the listing ("\\" is a separator there), and for entries
  // listed as anything but a folder: such an entry may be a link whose
  // target is gone (listed, yet a stat of it fails) or, at a peer that lists
  // links as they are, a link to a folder. Those are asked themselves.
  std::optional<PeerEntry> Listed(const std::string& path) const {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    auto l = listings_.find(path.substr(0, slash));
    if (l == listings_.end()) return std::nullopt;
    const std::string_view name = std::string_view(path).substr(slash + 1);
    if (name.empty() || oper::IsHiddenName(name) || name.find('\\') != std::string_view::npos) return std::nullopt;
    auto e = l->second.find(std::string(name));
    if (e == l->second.end()) return PeerEntry{PeerEntry::kMissing};
    if (!e->second.isDir) return std::nullopt;
    return e->second;
  }

  Connection conn_;
  int64_t channel_;
  std::unique_ptr<Ahead> ahead_;
  std::map<std::string, Listing> listings_;  // by the peer folder listed
  // The upload asked ahead for the file the last Stat answered.
  std::optional<std::pair<std::string, base::Status>> uploaded_;
};

// ---- The pass ----

struct Pass {
  const std::string& name;
  int64_t model;
  nvsql::Db* db;
  const std::string& localRoot;
  const std::string& peerRoot;
  FileTree& tree;
  PeerOps& peer;
  bool firstPass;
  nvsql::Batch& batch;  // the pass's writes to db
  bool aborted = false;  // the peer could not be reached, or the service stops
};

void CountEntry(const std::string& name, bool isDir) {
  std::lock_guard lock(gNodeLock);
  auto it = gNodeStats.find(name);
  if (it == gNodeStats.end()) {
    nvlog::Warn("fileProcess.NodeDetail: '{}' unexist ", name);
    return;
  }
  (isDir ? it->second.FolderCountA : it->second.FileCountA)++;
}

// The peer side of a folder entry; true when the peer holds a folder there
// (or the model leaves it as it is).
bool CarryFolder(Pass& p, const std::string& local, const std::string& remote, const PeerEntry& r) {
  if (r.state == PeerEntry::kMissing) {
    if (p.model == 1) {
      nvlog::Info("Skip createDir1 {}--->{}", local, remote);
      return true;
    }
    base::Status st = p.peer.Mkdir(remote);
    if (!st.ok()) {
      nvlog::Error("createDir peer({}) failed({})", remote, st.text);
      return false;
    }
    nvlog::Info("createDir peer({}) success", remote);
    return true;
  }
  if (r.isDir) return true;
  if (p.model == 1 || p.model == 2) {
    nvlog::Info("Skip deleteObject2 {}--->{}", local, remote);
    return true;
  }
  base::Status st = p.peer.Remove(remote);
  if (!st.ok()) {
    nvlog::Error("delete file {} failed({})", remote, st.text);
    return false;
  }
  nvlog::Info("delete file {} success", remote);
  st = p.peer.Mkdir(remote);
  if (!st.ok()) {
    nvlog::Error("delete and createDir peer({}) failed({})", remote, st.text);
    return false;
  }
  nvlog::Info("delete and createDir peer({}) success", remote);
  return true;
}

// The peer side of a file entry; true when the peer holds the file as it is
// here (or the model leaves the peer's entry as it is). UploadWanted is the
// same rule for a peer that holds no folder there.
bool CarryFile(Pass& p, const std::string& local, const std::string& remote, PeerEntry r, int64_t modTime) {
  bool exists = r.state == PeerEntry::kExists;
  if (exists && r.isDir) {
    if (p.model == 1 || p.model == 2) {
      nvlog::Info("Skip deleteObject1 {}--->{}", local, remote);
    } else if (base::Status st = p.peer.Remove(remote); st.ok()) {
      nvlog::Info("delete dir {} success", remote);
      exists = false;
    } else {
      // The folder is still there: the file is not on the peer, so it is
      // not recorded and the next pass tries again.
      nvlog::Error("delete dir {} failed({})", remote, st.text);
      return false;
    }
  }
  if (p.model == 1 && exists) {
    nvlog::Info("Skip UploadFile {}--->{}", local, remote);
    return true;
  }
  if (exists && r.modTime == modTime) return true;
  base::Status st = p.peer.Upload(remote, local);
  if (!st.ok()) {
    nvlog::Error("UploadFile syncWay:{} ({}--->{}) failed({})", kPeerChannel, local, remote, st.text);
    return false;
  }
  nvlog::Info("UploadFile syncWay:{} ({}--->{}) success", kPeerChannel, local, remote);
  return true;
}

base::Status Walk(Pass& p, const std::string& folder, int depth) {
  auto dIt = p.tree.find(folder);
  if (dIt == p.tree.end()) {
    nvlog::Warn("path:{} is unexist", folder);
    return {};
  }
  auto list = getDirList({}, folder, 0);
  if (!list.ok()) {
    nvlog::Error("read dir:{} syncWay:{} error, {}", folder, p.firstPass, list.status().text);
    return list.status();
  }
  std::vector<PlannedFile> planned;  // the small files the loop below will stat
  size_t asked = 0;                  // the entries it will stat
  for (const DirEntry& e : *list) {
    const std::string local = folder + "/" + e.name;
    auto tIt = p.tree.find(local);
    const bool same = tIt != p.tree.end() && tIt->second.Detail.IsDir == e.isDir &&
                      (e.isDir || e.modTime == tIt->second.Detail.UpdateTime);
    if (same && !p.firstPass) continue;
    ++asked;
    if (e.isDir || e.size > kLongUpload) continue;
    planned.push_back({p.peerRoot + local.substr(p.localRoot.size()), local, e.modTime, p.model == 1});
  }
  const bool listWanted = asked >= kListAtLeast && asked * 2 >= list->size();
  p.peer.Expect(p.peerRoot + folder.substr(p.localRoot.size()), listWanted, std::move(planned));
  for (const DirEntry& e : *list) {
    if (Stopping()) p.aborted = true;
    if (p.aborted) break;
    const std::string local = folder + "/" + e.name;
    const std::string remote = p.peerRoot + local.substr(p.localRoot.size());
    CountEntry(p.name, e.isDir);
    bool isNew = false, changed = false;
    auto tIt = p.tree.find(local);
    if (tIt != p.tree.end() && tIt->second.Detail.IsDir == e.isDir) {
      tIt->second.Detail.MarkFlag = true;
      if (!e.isDir && e.modTime != tIt->second.Detail.UpdateTime) {
        nvlog::Info("local file update,path:{}, time:{}, oldtime:{}", local, e.modTime, tIt->second.Detail.UpdateTime);
        changed = true;
      }
    } else if (tIt != p.tree.end()) {
      nvlog::Info("[recreate] {}, {}, {}, {}", e.isDir, local, e.size, e.modTime);
      if (dIt->second.SubFile.erase(local) == 0) nvlog::Warn("not found recreate {} {}", folder, local);
      DelSub(p.db, folder, local);
      if (tIt->second.Detail.IsDir) DeleteRecursively(p.db, local, p.tree);
      p.tree.erase(local);
      DelTree(p.db, local);
      isNew = true;
    } else {
      isNew = true;
    }
    if (isNew || changed || p.firstPass) {
      PeerEntry r = p.peer.Stat(remote);
      if (r.state == PeerEntry::kUnreachable) {
        nvlog::Error("peer unreachable at {}, the pass ends here", remote);
        p.aborted = true;
        break;
      }
      if (e.isDir) {
        bool done = CarryFolder(p, local, remote, r);
        if (isNew) nvlog::Info("[new folder] {}, {}, {}, {}", done, local, e.size, e.modTime);
        if (done && isNew) {
          dIt->second.SubFile[local] = true;
          Insert(p.db, folder, true, 0, 0, local, true);
          fileProcess::CreateFileTree(local, {e.name, true, e.size, e.modTime, true}, p.tree);
          Insert(p.db, local, true, e.size, e.modTime, "", false);
        } else if (done) {
          p.tree[local].Detail.UpdateTime = e.modTime;
        }
      } else {
        if (e.size > kLongUpload) p.batch.Commit();  // no write lock held through a long upload
        bool done = CarryFile(p, local, remote, r, e.modTime);
        if (done && isNew) {
          dIt->second.SubFile[local] = false;
          Insert(p.db, folder, true, 0, 0, local, false);
          fileProcess::CreateFileTree(local, {e.name, false, e.size, e.modTime, true}, p.tree);
          Insert(p.db, local, false, e.size, e.modTime, "", false);
        } else if (done) {
          FileDetail& d = p.tree[local].Detail;
          d.UpdateTime = e.modTime;
          d.Size = e.size;
          UpdateNode(p.db, local, e.size, e.modTime);
        }
      }
    }
    if (e.isDir) {
      if (depth >= kMaxDepth) {
        nvlog::Error("path:{} is deeper than {} levels, skipped", local, kMaxDepth);
      } else {
        (void)Walk(p, local, depth + 1);
      }
    }
  }
  if (p.aborted) {
    // Whatever this pass did not reach keeps its record, and nothing counts
    // as deleted because it was not seen.
    for (const auto& [child, isDir] : dIt->second.SubFile) {
      if (auto c = p.tree.find(child); c != p.tree.end()) c->second.Detail.MarkFlag = false;
    }
    return base::Status::Fail("peer unreachable");
  }
  const std::vector<std::pair<std::string, bool>> children(dIt->second.SubFile.begin(), dIt->second.SubFile.end());
  for (const auto& [child, isDir] : children) {
    auto cIt = p.tree.find(child);
    if (cIt == p.tree.end()) {
      nvlog::Warn("not found tree:{}", child);
      continue;
    }
    if (cIt->second.Detail.MarkFlag) {
      cIt->second.Detail.MarkFlag = false;
      continue;
    }
    const std::string remote = p.peerRoot + child.substr(p.localRoot.size());
    nvlog::Info("[delete]path:{}, key:{}, size:{}, {}", folder, child, cIt->second.Detail.Size,
                cIt->second.Detail.UpdateTime);
    if (p.model == 1 || p.model == 2) {
      nvlog::Info("Skip deleteObject3 {}", remote);
      continue;
    }
    if (base::Status st = p.peer.Remove(remote); !st.ok()) {
      nvlog::Error("delete {} failed({})", remote, st.text);
      continue;
    }
    dIt->second.SubFile.erase(child);
    DelSub(p.db, folder, child);
    if (cIt->second.Detail.IsDir) DeleteRecursively(p.db, child, p.tree);
    p.tree.erase(child);
    DelTree(p.db, child);
  }
  return {};
}

// ---- The node loop ----

struct PairView {
  bool exists = false;
  Nodes rec;
};

PairView LookUp(const std::string& name, uint64_t generation) {
  std::lock_guard lock(gNodeLock);
  Nodes* n = FindPair(name, generation);
  if (!n) return {};
  return {true, *n};
}

int64_t TreeTotal(const FileTree& tree) { return static_cast<int64_t>(tree.size()) - 1; }

void ResetCounts(const std::string& name, const FileTree& tree, const char* status) {
  WithStats(name, [&](NodeStats& s) {
    s.TotalCountA = TreeTotal(tree);
    s.TotalCountB = -1;
    if (std::string_view(status) == "running") s.FileCountA = s.FolderCountA = 0;
    s.FileCountB = s.FolderCountB = 0;
    s.Status = status;
  });
}

void listenFile(const std::string& name, nvsql::Db* db, FileTree& tree, const std::string& storeName,
                uint64_t generation) {
  PairView v = LookUp(name, generation);
  if (!v.exists) return;
  int64_t model = v.rec.Model;
  const int64_t syncMethod = v.rec.SyncMethod;
  const std::string localRoot = v.rec.Node1.Path, peerRoot = v.rec.Node2.Path;
  const bool scans = syncMethod == 1 || syncMethod == 3;
  if (scans) InitFileTree(db, tree, localRoot);
  nvlog::Debug("node loop {} on {}", name, storeName);
  bool firstPass = true;
  for (;;) {
    if (Stopping()) return;
    v = LookUp(name, generation);
    if (!v.exists) break;
    if (!v.rec.Switch) {
      SetStatus(name, "off");
    } else {
      ResetCounts(name, tree, "running");
      if (scans) {
        nvlog::Info("scan local rootdir:{}", localRoot);
        nvlog::Info("-------------------1b-------------------");
        auto peer = ChannelPeer({v.rec.WebdavClient, v.rec.HttpClient}, kPeerChannel);
        (void)ListCurFiles(name, model, db, localRoot, localRoot, peerRoot, tree, *peer, firstPass);
        nvlog::Info("-------------------1e-------------------\n");
      }
      bool save = false, exists = false;
      {
        std::lock_guard lock(gNodeLock);
        if (Nodes* n = FindPair(name, generation)) {
          exists = true;
          if (n->Model != 0) n->Model = 0, save = true;
        }
      }
      if (save) (void)fileProcess::SaveConfig();
      if (!exists) {
        nvlog::Error("task({}) end", name);
        return;
      }
      int64_t period = v.rec.Period;
      WithStats(name, [&](NodeStats& s) {
        nvlog::Info("A folder:{}, file:{}", s.FolderCountA, s.FileCountA);
        nvlog::Info("B folder:{}, file:{}", 0, 0);
        s.Status = "wait";
        s.LeaveTime = period;
        s.TotalCountA = TreeTotal(tree);
        s.TotalCountB = -1;
      });
      for (int64_t steps = 0;;) {
        {
          std::lock_guard lock(gNodeLock);
          if (Nodes* n = FindPair(name, generation)) period = n->Period;
        }
        if (steps >= period) break;
        if (!Rest(gStepMs.load())) return;
        ++steps;
        bool leave = false;
        std::lock_guard lock(gNodeLock);
        auto st = gNodeStats.find(name);
        Nodes* n = FindPair(name, generation);
        if (st == gNodeStats.end()) {
          nvlog::Warn("task({}) unexist, exiting", name);
          leave = true;
        } else {
          if (n) period = n->Period;
          st->second.LeaveTime = std::max<int64_t>(0, period - steps);
          if (!n) {
            st->second.Status = "off";
            nvlog::Warn("task({}) unexist, exiting", name);
            leave = true;
          } else if (!n->Switch) {
            st->second.Status = "off";
            nvlog::Warn("task({}) stop ", name);
            leave = true;
          }
        }
        if (leave) break;
      }
    }
    if (!Rest(gRestMs.load())) return;
    // Models 1 and 2 and the full comparison hold for the first pass only.
    model = 0;
    firstPass = false;
  }
  nvlog::Warn("task({}) unexist, exiting...", name);
}

// The part of a pair's start that waits on its peer or the disk, run on the
// pair's own thread: its clients, both folders, the tree store and the two
// counts; then the loop. Any failure ends the start with the pair's status.
void RunPair(Nodes rec) {
  const std::string name = rec.Name;
  const uint64_t generation = rec.Generation;
  const std::string storeName = NodeStoreFileName(name);
  Connection conn;
  auto stored = [&](auto&& change) {
    std::lock_guard lock(gNodeLock);
    if (Nodes* n = FindPair(name, generation)) change(*n);
  };
  if (rec.Channel == 1) {
    std::string root = rec.Node2.Addr;
    if (root.empty() || root.back() != '/') root += '/';
    conn.dav = std::make_shared<gohttp::WebdavClient>(root, rec.Node2.Username, rec.Node2.Password);
    stored([&](Nodes& n) { n.WebdavClient = conn.dav; });
    auto st = conn.dav->Stat("/");
    if (!st.ok() || !st->isDir) {
      nvlog::Error("connect remote failed, skiping...");
      (void)Refuse(name, "connect remote failed");
      return;
    }
    nvlog::Info("connect remote success");
  } else {
    stored([](Nodes& n) { n.WebdavClient.reset(); });
  }
  if (rec.Channel == 2) {
    auto [client, text] = gohttp::NewClient(rec.Node2.Addr, rec.Node2.Path, rec.Node2.Username);
    if (!client) {
      nvlog::Error("connect remote({}) path({}) failed: {}", rec.Node2.Addr, rec.Node2.Path, text);
      (void)Refuse(name, "connect remote error:" + text);
      return;
    }
    conn.http = client;
    stored([&](Nodes& n) { n.HttpClient = client; });
  } else {
    stored([](Nodes& n) { n.HttpClient.reset(); });
  }
  nvlog::Debug("remote addr:{} user:{}", rec.Node2.Addr, rec.Node2.Username);
  FileStat local = getFileStat({}, rec.Node1.Path, 0);
  if (local.failed || !local.isDir) {
    nvlog::Error("local path({}) unexist, skiping...", rec.Node1.Path);
    (void)Refuse(name, "local path unexist");
    return;
  }
  nvlog::Info("local path({}) ready", rec.Node1.Path);
  FileStat remote = getFileStat(conn, rec.Node2.Path, rec.Channel);
  if (remote.failed || !remote.isDir) {
    nvlog::Error("remote name:{} path:{} unexist(ret:{}, isdir:{}, channel:{}), skiping...", name, rec.Node2.Path,
                 remote.failed ? 1 : 0, remote.isDir, rec.Channel);
    (void)Refuse(name, "remote path unexist");
    return;
  }
  nvlog::Info("remote path({}) ready", rec.Node2.Path);
  std::unique_ptr<nvsql::Db> db = nvsql::InitSql("sqlite3", storeName);
  if (!db) {
    nvlog::Error("Init(drvname={}, name={}) sql error", "sqlite3", storeName);
    (void)Refuse(name, "init local sql error");
    return;
  }
  FileTree tree;
  int64_t n = nvsql::LoadSql(*db, tree);
  if (n < 0) {
    nvlog::Error("load localDB failed");
    (void)Refuse(name, "load local sql error");
    return;
  }
  nvlog::Info("localFileTree:{}, sql count:{}, object count:{}", rec.Node1.Path, n, (n - 1) / 2);
  auto [localCount, lerr] = getDirFilesCount({}, rec.Node1.Path, 0);
  (void)lerr;
  if (localCount < 0) {
    nvlog::Error("get local dir error, exiting...");
    (void)Refuse(name, "get local dir error");
    return;
  }
  nvlog::Info("get local root dir:{} file count:{}", rec.Node1.Path, localCount);
  auto [remoteCount, rerr] = getDirFilesCount(conn, rec.Node2.Path, rec.Channel);
  (void)rerr;
  if (remoteCount < 0) {
    nvlog::Error("get remote dir error, exiting...");
    (void)Refuse(name, "get remote dir error");
    return;
  }
  nvlog::Info("get remote root dir:{} file count:{}, object count:{}", rec.Node2.Path, remoteCount, remoteCount);
  (void)fileProcess::SaveConfig();
  listenFile(name, db.get(), tree, storeName, generation);
}

// The node sync service owns the pairs' loops. A loop ends by itself when its
// pair leaves the table, or when the service stops.
class Service final : public nvInit::Service {
 public:
  std::string_view Name() const override { return "nodeSync"; }
  base::Status Start() override {
    loops_.Allow();
    running_ = true;
    return {};
  }
  void Stop() override {
    loops_.Stop();
    running_ = false;
  }
  bool Running() const override { return running_; }
  std::string StatusText() const override { return std::to_string(loops_.Running()) + " node loops"; }
  LoopThreads& loops() { return loops_; }

 private:
  std::atomic<bool> running_{false};  // started and not stopped since
  mutable LoopThreads loops_;
};

// Made on first use, never destroyed: loops may outlive main's return.
const std::shared_ptr<Service>& Instance() {
  static auto* service = new std::shared_ptr<Service>(std::make_shared<Service>());
  return *service;
}

LoopThreads& Loops() { return Instance()->loops(); }

}  // namespace

std::string NodeStoreFileName(const std::string& name) {
  std::string safe;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      safe += static_cast<char>(c);
    } else {
      safe += '_';
      nv::base::AppendHexByte(safe, c, nv::base::HexCase::kUpper);
    }
  }
  if (safe.empty() || safe.size() > kMaxStoreName) safe = utils::Md5Hex(name);
  std::lock_guard lock(gStoreDirLock);
  return gStoreDir + safe + "-local.db";
}

void SetNodeStoreDirForTesting(std::string dir) {
  std::lock_guard lock(gStoreDirLock);
  gStoreDir = std::move(dir);
}

void SetNodeLoopTimesForTesting(int64_t stepMs, int64_t restMs) {
  gStepMs = stepMs;
  gRestMs = restMs;
}

std::unique_ptr<PeerOps> ChannelPeer(Connection conn, int64_t channel) {
  return std::make_unique<Channel>(std::move(conn), channel);
}

void InitFileTree(nvsql::Db* db, FileTree& tree, const std::string& root) {
  if (tree.count(root)) return;
  tree[root].Detail = {root, true, 0, 0, false};
  Insert(db, root, true, 0, 0, "", false);
}

void DeleteRecursively(nvsql::Db* db, const std::string& folder, FileTree& tree) {
  auto f = tree.find(folder);
  if (f == tree.end()) return;
  const std::vector<std::pair<std::string, bool>> children(f->second.SubFile.begin(), f->second.SubFile.end());
  for (const auto& [child, isDir] : children) {
    auto c = tree.find(child);
    if (c == tree.end()) {
      nvlog::Warn("not found recursively tree :{}", child);
      continue;
    }
    const bool childIsDir = c->second.Detail.IsDir;
    f->second.SubFile.erase(child);
    DelSub(db, folder, child);
    if (childIsDir) DeleteRecursively(db, child, tree);
    tree.erase(child);
    DelTree(db, child);
  }
}

base::Status ListCurFiles(const std::string& name, int64_t model, nvsql::Db* db, const std::string& folder,
                          const std::string& localRoot, const std::string& peerRoot, FileTree& tree, PeerOps& peer,
                          bool firstPass) {
  nvsql::Batch batch(db);
  Pass p{name, model, db, localRoot, peerRoot, tree, peer, firstPass, batch};
  return Walk(p, folder, 0);
}

base::Status StartService(const Nodes& rec) {
  const std::string& name = rec.Name;
  Nodes pair;
  {
    std::lock_guard lock(gNodeLock);
    Nodes* n = FindPair(name);
    if (!n) {
      nvlog::Warn("name({}) unexist", name);
      const std::string text = "name(" + name + ") unexist";
      if (auto s = gNodeStats.find(name); s != gNodeStats.end()) s->second.Status = text;
      return base::Status::Fail(text);
    }
    if (!gNodeStats.count(name)) {
      NodeStats s;
      s.Status = "not init";
      s.Nodes = rec;
      s.Nodes.WebdavClient.reset();
      s.Nodes.HttpClient.reset();
      gNodeStats.emplace(name, std::move(s));
    }
    pair = *n;
  }
  if (!pair.Switch) {
    nvlog::Warn("default stop service({})", name);
    return Refuse(name, "off");
  }
  nvlog::Info("start service,key:{}", name);
  if (pair.Period < 0) {
    nvlog::Warn("period({}) is error, skiping...", pair.Period);
    {
      std::lock_guard lock(gNodeLock);
      if (Nodes* n = FindPair(name)) n->Switch = false;
    }
    return Refuse(name, "period(" + std::to_string(pair.Period) + ") error");
  }
  auto rootLike = [](const std::string& p) { return p.empty() || p.back() == '/' || p.back() == '\\'; };
  if (rootLike(pair.Node1.Path) || rootLike(pair.Node2.Path)) {
    nvlog::Warn("local path({}) or remote path({}) is root dir or last character is / or \\, skiping...",
                pair.Node1.Path, pair.Node2.Path);
    return Refuse(name, "path is root dir or last character is / or \\");
  }
  auto loop = [pair = std::move(pair)]() mutable { RunPair(std::move(pair)); };
  if (!Loops().Spawn(std::move(loop), kMaxLoops)) return Refuse(name, "too many running pairs");
  return {0, "success"};
}

std::shared_ptr<nvInit::Service> NodeSyncService() { return Instance(); }

}  // namespace fileSync
