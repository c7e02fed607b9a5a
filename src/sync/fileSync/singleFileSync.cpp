#include "sync/fileSync/singleFileSync.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/core/text.h"
#include "base/io/json_store.h"
#include "core/header/config.h"
#include "core/nvInit/nvInit.h"
#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"
#include "filemgr/oper/file.h"
#include "sync/fileProcess/nvsyncnode.h"
#include "sync/fileSync/fileOper.h"
#include "sync/fileSync/loopThreads.h"

namespace fileSync {

SyncConfig GSyncConfig;
std::shared_mutex gSyncLock;
std::atomic<bool> gSyncPaused{false};
std::atomic<int64_t> gScanCounter{0};
std::map<std::string, std::map<std::string, FileDetail>> gSyncFiles;

namespace {

namespace fs = std::filesystem;
using nv::base::json;

constexpr size_t kMaxConfigBytes = 102400;
constexpr std::string_view kStopped = "已停止";
constexpr std::string_view kInit = "初始化...";

std::mutex gPathLock;
std::string gConfigPath = "./conf/nvsync.cfg";  // guarded by gPathLock
// The file of the task table: the saves of the console and of the workers
// are ordered, each storing the table (under gSyncLock) as it is when its
// turn comes.
nv::base::JsonStore gSyncStore;

std::atomic<int64_t> gHealthyPauseMs{1000};
std::atomic<int64_t> gFailedPauseMs{5000};

void loopScanNodesOperate(const std::string& name, const WorkerRef& claim);

// The tasks' workers, owned by the sync service.
TaskWorkers& Workers();

std::string Total(const std::string& name) {
  auto it = gSyncFiles.find(name);
  return std::to_string(it == gSyncFiles.end() ? 0 : it->second.size());
}

// ---- The file ---------------------------------------------------------------

json TaskJson(const SyncNodeConfig& t) {
  json j = json::object();
  j["Name"] = t.Name;
  j["LocalPath"] = t.LocalPath;
  j["RemoteAddr"] = t.RemoteAddr;
  j["RemotePath"] = t.RemotePath;
  j["RemoteUsername"] = t.RemoteUsername;
  j["RemotePassword"] = t.RemotePassword;
  j["Switch"] = t.Switch;
  j["Status"] = t.Status;
  j["Session"] = t.Session;
  j["SucCount"] = t.SucCount;
  j["WebdavClient"] = t.WebdavClient ? json::object() : json();
  if (t.HttpClient) {
    j["HttpClient"] = {{"Addr", t.HttpClient->Addr}, {"Path", t.HttpClient->Path}, {"Token", t.HttpClient->Token}};
  } else {
    j["HttpClient"] = nullptr;
  }
  j["Channel"] = t.Channel;
  if (!t.WebdavPassword.empty()) j["WebdavPassword"] = t.WebdavPassword;
  return j;
}

// The member of `j` named `key` without regard to case; null when absent.
const json* Member(const json& j, std::string_view key) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key().size() == key.size() && strncasecmp(it.key().data(), key.data(), key.size()) == 0) return &*it;
  }
  return nullptr;
}

template <class T>
bool Take(const json& j, std::string_view key, T& out) {
  const json* m = Member(j, key);
  if (m == nullptr || m->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!m->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!m->is_boolean()) return false;
  } else {
    if (!m->is_number_integer()) return false;
  }
  out = m->get<T>();
  return true;
}

bool ParseTask(const json& j, SyncNodeConfig& t) {
  if (!j.is_object()) return j.is_null();
  return Take(j, "Name", t.Name) && Take(j, "LocalPath", t.LocalPath) && Take(j, "RemoteAddr", t.RemoteAddr) &&
         Take(j, "RemotePath", t.RemotePath) && Take(j, "RemoteUsername", t.RemoteUsername) &&
         Take(j, "RemotePassword", t.RemotePassword) && Take(j, "Switch", t.Switch) && Take(j, "Status", t.Status) &&
         Take(j, "Session", t.Session) && Take(j, "SucCount", t.SucCount) && Take(j, "Channel", t.Channel) &&
         Take(j, "WebdavPassword", t.WebdavPassword);
}

// ---- The worker --------------------------------------------------------------

struct TaskView {
  SyncNodeConfig rec;  // a copy without the scan state
  bool exists = false;
};

// The record of `name` while `claim` is its worker's; the caller holds gSyncLock.
SyncNodeConfig* Owned(const std::string& name, const WorkerRef& claim) {
  auto it = GSyncConfig.SyncNode.find(name);
  return it != GSyncConfig.SyncNode.end() && it->second.Worker == claim ? &it->second : nullptr;
}

TaskView LookUp(const std::string& name, const WorkerRef& claim) {
  std::shared_lock lock(gSyncLock);
  const SyncNodeConfig* t = Owned(name, claim);
  if (t == nullptr) return {};
  return {*t, true};
}

// Changes the task's record while it exists and the worker is still its own.
template <class F>
void Change(const std::string& name, const WorkerRef& claim, F&& f) {
  std::unique_lock lock(gSyncLock);
  if (SyncNodeConfig* t = Owned(name, claim)) f(*t);
}

void SetStatus(const std::string& name, const WorkerRef& claim, std::string status) {
  Change(name, claim, [&](SyncNodeConfig& t) { t.Status = std::move(status); });
}

// The peer client of channel 2 for the task's address; on failure the Status
// tells the client's reason.
std::shared_ptr<gohttp::Client> ConnectPeer(const std::string& name, const WorkerRef& claim, const SyncNodeConfig& t,
                                            std::pair<std::shared_ptr<gohttp::Client>, std::string> made) {
  auto& [client, text] = made;
  if (!client) {
    nvlog::Error("connect remote({}) user({}) failed: {}", t.RemoteAddr, t.RemoteUsername, text);
    Change(name, claim, [&](SyncNodeConfig& r) {
      r.Status = "连接对端失败:" + text;
      r.HttpClient.reset();
    });
    return nullptr;
  }
  Change(name, claim, [&](SyncNodeConfig& r) { r.HttpClient = client; });
  nvlog::Info("connect remote http success");
  return client;
}

// A console-made task takes every http(s) address that is not a registered
// node for a WebDAV root. When that root is not a WebDAV folder but answers
// the peer token check, it is another node's console: the task speaks its
// peer file API from now on (saved), with the token the peer checks.
bool BecomesPeerTask(const std::string& name, const WorkerRef& claim, const SyncNodeConfig& t, Connection& conn) {
  auto made = gohttp::NewClient(t.RemoteAddr, t.RemoteUsername, t.RemotePassword);
  if (!made.first && made.second.rfind("failed (", 0) != 0) return false;  // no node answered
  nvlog::Info("remote({}) is a node's console: task {} uses its peer file API", t.RemoteAddr, name);
  bool mine = false;
  Change(name, claim, [&](SyncNodeConfig& r) {
    r.Channel = 2;
    r.WebdavPassword.clear();  // the peer takes the digest
    mine = true;
  });
  if (mine) SaveConfig();
  conn.http = ConnectPeer(name, claim, t, std::move(made));
  return true;
}

bool checkNodesHealthStatus(const std::string& name, const WorkerRef& claim, const SyncNodeConfig& t) {
  Connection conn{t.WebdavClient, t.HttpClient};
  int64_t channel = t.Channel;
  if (channel == 1 && !t.WebdavClient) {
    // A WebDAV server checks the password the user typed.
    const std::string& password = t.WebdavPassword.empty() ? t.RemotePassword : t.WebdavPassword;
    auto dav = std::make_shared<gohttp::WebdavClient>(t.RemoteAddr, t.RemoteUsername, password);
    auto st = dav->Stat("/");
    if (st.ok() && st->isDir) {
      Change(name, claim, [&](SyncNodeConfig& r) { r.WebdavClient = dav; });
      conn.dav = dav;
      nvlog::Info("connect remote webdav success");
    } else if (BecomesPeerTask(name, claim, t, conn)) {
      if (!conn.http) return false;
      channel = 2;
    } else {
      nvlog::Error("connect remote failed, skiping...");
      Change(name, claim, [](SyncNodeConfig& r) {
        r.Status = "连接对端失败";
        r.WebdavClient.reset();
      });
      return false;
    }
  } else if (channel == 2 && !t.HttpClient) {
    conn.http = ConnectPeer(name, claim, t, gohttp::NewClient(t.RemoteAddr, t.RemoteUsername, t.RemotePassword));
    if (!conn.http) return false;
  } else if (channel != 1 && channel != 2) {
    Change(name, claim, [](SyncNodeConfig& r) {
      r.WebdavClient.reset();
      r.HttpClient.reset();
    });
    conn = {};
  }
  FileStat local = getFileStat({}, t.LocalPath, 0);
  if (local.failed || !local.isDir) {
    nvlog::Error("local path({}) unexist, skiping...", t.LocalPath);
    SetStatus(name, claim, "本端路径不存在");
    return false;
  }
  FileStat remote = getFileStat(conn, t.RemotePath, channel);
  if (remote.failed || !remote.isDir) {
    nvlog::Error("remote name:{} path:{} unexist(ret:{}, isdir:{}, channel:{}), skiping...", name, t.RemotePath,
                 remote.failed ? 1 : 0, remote.isDir, channel);
    SetStatus(name, claim, "对端路径不存在");
    return false;
  }
  return true;
}

bool Recording() { return GSyncConfig.Switch.load() && !gSyncPaused.load(); }

void updateLocalFileStatus(const std::string& name, const WorkerRef& claim) {
  std::string remoteRoot;
  int64_t channel = 0;
  {
    std::shared_lock lock(gSyncLock);
    const SyncNodeConfig* t = Owned(name, claim);
    if (t == nullptr) return;
    remoteRoot = t->RemotePath;
    channel = t->Channel;
  }
  // Visits the entries one at a time by key, so that no copy of the whole
  // table is made and the lock is never held across a network call.
  std::string cursor;
  bool first = true;
  for (;;) {
    if (!Recording() || !Workers().Live(*claim)) return;
    std::string local;
    FileDetail d;
    Connection conn;
    {
      std::shared_lock lock(gSyncLock);
      const SyncNodeConfig* task = Owned(name, claim);
      auto files = gSyncFiles.find(name);
      if (task == nullptr || files == gSyncFiles.end()) return;
      auto it = first ? files->second.begin() : files->second.upper_bound(cursor);
      while (it != files->second.end() && it->second.Flag == 3) ++it;
      if (it == files->second.end()) return;
      local = it->first;
      d = it->second;
      conn = {task->WebdavClient, task->HttpClient};
    }
    first = false;
    cursor = local;
    std::string remote = d.RelativePath == "." ? remoteRoot + "/" + d.Name
                                               : remoteRoot + "/" + d.RelativePath + "/" + d.Name;
    FileStat rs = getFileStat(conn, remote, channel);
    bool confirmed = false;
    if (rs.failed || rs.isDir || rs.size != d.Size) {
      {
        std::unique_lock lock(gSyncLock);
        auto& files = gSyncFiles[name];
        if (auto e = files.find(local); e != files.end() && e->second.Size == d.Size) e->second.Flag = 1;
      }
      base::Status up = UploadFile(conn, remote, local, channel);
      if (!up.ok()) {
        nvlog::Error("UploadFile syncWay:{} ({}--->{}) failed({})", channel, local, remote, up.text);
        continue;
      }
      nvlog::Info("------------0------------UploadFile syncWay:{} ({}--->{}) success", channel, local, remote);
      confirmed = true;
    } else {
      confirmed = true;
    }
    if (confirmed) {
      std::unique_lock lock(gSyncLock);
      SyncNodeConfig* task = Owned(name, claim);
      auto& files = gSyncFiles[name];
      auto e = files.find(local);
      // An entry replaced by a later scan (another size) stays to be looked up.
      if (task != nullptr && e != files.end() && e->second.Size == d.Size && e->second.Flag != 3) {
        e->second.Flag = 3;
        task->SucCount++;
        task->Status = "总数:" + std::to_string(files.size()) + ", 已上传数:" + std::to_string(task->SucCount);
      }
    }
  }
}

// Records the task's local files; false when a change's pause made it pass
// some over (a later scan then records them).
bool scanLocalDir(const std::string& name, const WorkerRef& claim, const std::string& localPath) {
  std::string native = NativePath(localPath);
  struct stat st {};
  if (native.empty() || ::stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    nvlog::Error("readDir path {} err", localPath);
    return true;
  }
  const fs::path base(native);
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
  bool skipped = false;  // entries passed over while a change paused the recording
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!Workers().Live(*claim)) return true;
    if (!Recording()) {
      skipped = true;
      continue;
    }
    struct stat fst {};
    if (::lstat(it->path().c_str(), &fst) != 0) continue;
    if (S_ISLNK(fst.st_mode) && ::stat(it->path().c_str(), &fst) != 0) continue;
    if (!S_ISREG(fst.st_mode)) continue;  // folders, and FIFOs, devices and sockets: no file to carry
    const std::string fileName = it->path().filename().string();
    if (oper::IsHiddenName(fileName)) continue;
    FileDetail d;
    d.Name = fileName;
    d.Size = static_cast<int64_t>(fst.st_size);
    d.UpdateTime = static_cast<int64_t>(fst.st_mtime);
    fs::path rel = it->path().parent_path().lexically_relative(base);
    d.RelativePath = rel.empty() ? "" : rel.string();
    // The full path in this system's form, as the upload reads it.
    std::string full = localPath;
    if (full.empty() || full.back() != '/') full += '/';
    full += it->path().lexically_relative(base).string();
    std::unique_lock lock(gSyncLock);
    if (Owned(name, claim) == nullptr) return true;
    auto& files = gSyncFiles[name];
    auto e = files.find(full);
    if (e == files.end()) {
      files.emplace(std::move(full), std::move(d));
    } else if (e->second.Size != d.Size) {
      nvlog::Info("local file({}) update", full);
      e->second = std::move(d);
    }
  }
  {
    std::unique_lock lock(gSyncLock);
    SyncNodeConfig* t = Owned(name, claim);
    // Only a scan that recorded every entry knows the total: the status of
    // one that skipped some waits for the next scan, which would find it
    // no longer "初始化..." and leave a total that is short for good.
    if (t != nullptr && t->Status == kInit && !skipped) t->Status = "总数:" + Total(name) + ", 计算中...";
  }
  updateLocalFileStatus(name, claim);
  nvlog::Debug("scan of {} done in {} ms", name,
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return !skipped;
}

// The worker of one task. It scans at its first healthy cycle, so a task
// just added, updated or started pushes without waiting for the shared
// counter, and again at the next ones until a scan ran with recording on
// (the global switch on, no change's pause); later scans follow the counter.
void loopScanNodesOperate(const std::string& name, const WorkerRef& claim) {
  bool scanned = false;
  while (Workers().Live(*claim)) {
    TaskView v = LookUp(name, claim);
    if (!v.exists) return;
    if (checkNodesHealthStatus(name, claim, v.rec)) {
      bool due = ++gScanCounter > gScanThreshold;
      if (due) gScanCounter = 0;
      if (due || (!scanned && Recording())) {
        const bool recording = Recording();
        const bool whole = scanLocalDir(name, claim, LookUp(name, claim).rec.LocalPath);
        scanned = scanned || (recording && whole && Recording());
      }
      if (!Workers().Pause(gHealthyPauseMs.load(), *claim)) return;
    } else if (!Workers().Pause(gFailedPauseMs.load(), *claim)) {
      return;
    }
  }
}

// Gives the task a new worker in place of the one it had; the caller holds
// gSyncLock exclusively. The Status is "初始化..." before the lock is
// released, so a second start sees it running. The new worker looks every
// file up afresh, as after a start of the service, so its count covers the
// whole tree. False while the engine has not started (it starts the task
// then, by its Switch) or without a thread.
bool RunTask(SyncNodeConfig& t) {
  t.WebdavClient.reset();
  t.HttpClient.reset();
  if (!Workers().Start(t.Name, t.Worker)) return false;
  gSyncFiles.erase(t.Name);
  t.Status = std::string(kInit);
  t.SucCount = 0;
  return true;
}

// Ends the task's worker; the caller holds gSyncLock exclusively.
void StopTask(SyncNodeConfig& t) {
  Workers().Stop(t.Worker);
  t.WebdavClient.reset();
  t.HttpClient.reset();
  t.Status = std::string(kStopped);
}

// What a WebDAV server needs beside the digest: the password as typed, on
// channel 1 only.
std::string WebdavPasswordFor(int64_t channel, const std::string& typed) { return channel == 1 ? typed : ""; }

base::Status NotExist(const std::string& name) { return base::Status::Fail(name + "not exist"); }

// The pause flag is set for the span of a change and its save.
struct PausedChange {
  PausedChange() { gSyncPaused = true; }
  ~PausedChange() { gSyncPaused = false; }
};

std::string Md5(const std::string& s) { return utils::Md5Hex(s); }

// The console serves before the engine starts. A change that came first
// saved the defaults (the global switch off) over the file, and the start's
// reading of the file could drop a task just added. So the file is read
// before the first change, and a change with its save and the start's
// reading of the file never interleave.
std::mutex gLoadLock;
bool gLoaded = false;  // guarded by gLoadLock

// Reads the task file unless done; a missing file is a first run with the
// switch on. The caller holds gLoadLock. -1 when the file cannot be read.
int LoadLocked() {
  if (gLoaded) return 0;
  {
    std::unique_lock lock(gSyncLock);
    GSyncConfig.SyncNode.clear();
  }
  int rc = ReadConfig();
  if (rc == 1) {
    GSyncConfig.Switch = true;
    SaveConfig();
    rc = 0;
  }
  gLoaded = rc == 0;
  return rc;
}

base::Status Unreadable() { return base::Status::Fail("read config(" + ConfigPath() + ") failed"); }

// The sync service owns the tasks' workers. A worker ends by itself when its
// task is gone, stopped or restarted, or when the service stops. Threads of
// stopped workers that still finish a transfer count against the bound.
class Service final : public nvInit::Service {
 public:
  std::string_view Name() const override { return "fileSync"; }
  base::Status Start() override {
    Stop();
    workers_.Open();
    running_ = true;
    std::lock_guard load(gLoadLock);
    gLoaded = false;  // a start reads the file afresh
    if (LoadLocked() == -1) {
      running_ = false;
      return base::Status::Fail("read config(" + ConfigPath() + ") failed, exiting...");
    }
    gScanCounter = 99999;  // before the workers run: their first pass scans
    {
      std::unique_lock lock(gSyncLock);
      for (auto& [name, t] : GSyncConfig.SyncNode) {
        StopTask(t);
        if (t.Switch) RunTask(t);
      }
    }
    SaveConfig();
    return {};
  }
  void Stop() override {
    workers_.Close();
    {
      std::unique_lock lock(gSyncLock);
      for (auto& [name, t] : GSyncConfig.SyncNode) StopTask(t);
    }
    running_ = false;
  }
  bool Running() const override { return running_; }
  std::string StatusText() const override {
    std::shared_lock lock(gSyncLock);
    return std::to_string(GSyncConfig.SyncNode.size()) + " tasks";
  }
  TaskWorkers& workers() { return workers_; }

 private:
  std::atomic<bool> running_{false};
  TaskWorkers workers_{loopScanNodesOperate, 2 * kMaxTasks};
};

// Made on first use, never destroyed: workers may outlive main's return.
const std::shared_ptr<Service>& Instance() {
  static auto* service = new std::shared_ptr<Service>(std::make_shared<Service>());
  return *service;
}

TaskWorkers& Workers() { return Instance()->workers(); }

}  // namespace

std::string ConfigPath() {
  std::lock_guard lock(gPathLock);
  return gConfigPath;
}

void SetConfigPathForTesting(std::string path) {
  {
    std::lock_guard lock(gPathLock);
    gConfigPath = std::move(path);
  }
  std::lock_guard load(gLoadLock);
  gLoaded = false;  // another file, not read yet
}

void SetWorkerPausesForTesting(int64_t healthyMs, int64_t failedMs) {
  gHealthyPauseMs = healthyMs;
  gFailedPauseMs = failedMs;
}

std::string NormalisePath(std::string_view path) {
  return base::FoldSlashes(path, {.backslash = true, .pairs = true});
}

int64_t ChannelOf(const std::string& remoteAddr) {
  {
    std::lock_guard lock(header::gConfigLock);
    for (const auto& n : header::TotalData.NodeData) {
      if (n.Addr == remoteAddr) return 2;
    }
  }
  if (remoteAddr.rfind("http://", 0) == 0 || remoteAddr.rfind("https://", 0) == 0) return 1;
  return 0;
}

std::string EncodeConfig() {
  json j = json::object();
  j["Switch"] = GSyncConfig.Switch.load();
  json nodes = json::object();
  for (const auto& [name, t] : GSyncConfig.SyncNode) nodes[name] = TaskJson(t);
  j["SyncNode"] = nodes;
  return nv::base::JsonDumpIndent(j, "  ", "  ");
}

int ReadConfig() {
  const std::string path = ConfigPath();
  gSyncStore.SetPath(path);
  nv::base::JsonStore::Loaded got = gSyncStore.Read(kMaxConfigBytes);
  // A folder opens, but cannot be read.
  using Found = nv::base::JsonStore::Found;
  if (got.found == Found::kMissing || (got.found == Found::kUnopenable && got.errnum != EISDIR)) {
    nvlog::Warn("open GSyncConfig {} err", path);
    return 1;
  }
  if (got.found != Found::kRead || got.text.empty()) {
    nvlog::Error("read {} err", path);
    return -1;
  }
  const std::string& buf = got.text;
  nv::base::Result<json> parsed = nv::base::JsonStore::Parse(buf);
  const json j = parsed.ok() ? std::move(*parsed) : json(json::value_t::discarded);
  std::map<std::string, SyncNodeConfig> table;
  bool ok = !j.is_discarded() && j.is_object();
  bool sw = GSyncConfig.Switch.load();
  if (ok) ok = Take(j, "Switch", sw);
  if (ok) {
    const json* nodes = Member(j, "SyncNode");
    if (nodes != nullptr && !nodes->is_null()) {
      if (!nodes->is_object()) ok = false;
      for (auto it = nodes->begin(); ok && it != nodes->end(); ++it) {
        SyncNodeConfig t;
        ok = ParseTask(*it, t);
        t.Name = it.key();  // the key always equals the record's name
        if (ok && table.size() < kMaxTasks) table[it.key()] = std::move(t);
      }
    }
  }
  if (!ok) {
    // The file holds the tasks' passwords: the error, not the text.
    nvlog::Error("parse local json error({} bytes: {})", buf.size(), j.is_discarded() ? "not JSON" : "unexpected value");
    return -1;
  }
  GSyncConfig.Switch = sw;
  std::unique_lock lock(gSyncLock);
  GSyncConfig.SyncNode = std::move(table);
  return 0;
}

int SaveConfig() {
  const std::string path = ConfigPath();
  uint64_t generation;
  {
    std::unique_lock lock(gSyncLock);
    generation = gSyncStore.Changed();
  }
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  // The file holds the peers' password digests: owner only (the store's 0600).
  gSyncStore.SetPath(path);
  base::Status st = gSyncStore.Save(generation, gSyncLock, [] { return EncodeConfig(); });
  if (!st.ok()) {
    nvlog::Error("write {} err", path);
    return 1;
  }
  return 0;
}

nvInit::BootRule SyncBootRule() {
  nvInit::BootRule rule;
  rule.boot = true;
  rule.prepare = fileProcess::LoadPrivToken;
  rule.fatal = true;
  rule.on_fatal = [](const base::Status&) { nvlog::Error("read config({}) failed, exiting...", ConfigPath()); };
  return rule;
}

// The answer to a change whose file cannot be written (the change is undone).
base::Status SaveFailed() { return base::Status::Fail("write " + ConfigPath() + " err"); }

base::Status StartSingleService(const std::string& name) {
  std::unique_lock lock(gSyncLock);
  auto it = GSyncConfig.SyncNode.find(name);
  if (it != GSyncConfig.SyncNode.end()) RunTask(it->second);
  return {0, "success"};
}

base::Status AddSingleFileSyncTask(const std::string& name, const std::string& localPath, const std::string& remoteAddr,
                                   const std::string& remotePath, const std::string& remoteUsername,
                                   const std::string& password) {
  SyncNodeConfig t;
  t.Name = name;
  t.LocalPath = NormalisePath(localPath);
  t.RemotePath = NormalisePath(remotePath);
  t.RemoteAddr = remoteAddr;
  t.RemoteUsername = remoteUsername;
  t.RemotePassword = Md5(password);
  t.Switch = true;
  t.Channel = ChannelOf(remoteAddr);
  t.WebdavPassword = WebdavPasswordFor(t.Channel, password);
  std::lock_guard load(gLoadLock);
  if (LoadLocked() == -1) return Unreadable();
  {
    PausedChange paused;
    {
      std::unique_lock lock(gSyncLock);
      if (GSyncConfig.SyncNode.count(name)) return base::Status::Fail(name + " exist");
      if (GSyncConfig.SyncNode.size() >= kMaxTasks) return base::Status::Fail("too many tasks");
      gSyncFiles.erase(name);  // nothing confirmed for an earlier task of that name counts
      RunTask(GSyncConfig.SyncNode.emplace(name, std::move(t)).first->second);
    }
    if (SaveConfig() != 0) {
      {
        std::unique_lock lock(gSyncLock);
        GSyncConfig.SyncNode.erase(name);
      }
      return SaveFailed();
    }
  }
  return {0, "success"};
}

base::Status UpdateSingleFileSyncTask(const std::string& name, const std::string& localPath,
                                      const std::string& remoteAddr, const std::string& remotePath,
                                      const std::string& remoteUsername, const std::string& password) {
  const std::string lp = NormalisePath(localPath), rp = NormalisePath(remotePath);
  const int64_t channel = ChannelOf(remoteAddr);
  std::lock_guard load(gLoadLock);
  if (LoadLocked() == -1) return Unreadable();
  PausedChange paused;
  SyncNodeConfig old;
  {
    std::unique_lock lock(gSyncLock);
    auto it = GSyncConfig.SyncNode.find(name);
    if (it == GSyncConfig.SyncNode.end()) return NotExist(name);
    SyncNodeConfig& t = it->second;
    old = t;
    bool rescan = false;
    if (t.LocalPath != lp) t.LocalPath = lp, rescan = true;
    if (t.RemoteAddr != remoteAddr) t.RemoteAddr = remoteAddr, t.Channel = channel, rescan = true;
    if (t.RemotePath != rp) t.RemotePath = rp, rescan = true;
    if (rescan) gSyncFiles.clear();
    if (t.RemoteUsername != remoteUsername) t.RemoteUsername = remoteUsername;
    const std::string digest = Md5(password);
    if (digest != Md5("***")) {
      t.RemotePassword = digest;
      t.WebdavPassword = password;
    }
    t.WebdavPassword = WebdavPasswordFor(t.Channel, t.WebdavPassword);
    t.Switch = true;
    t.Status = std::string(kInit);
    RunTask(t);  // a new connection with the changed fields
  }
  if (SaveConfig() != 0) {
    {
      std::unique_lock lock(gSyncLock);
      if (auto it = GSyncConfig.SyncNode.find(name); it != GSyncConfig.SyncNode.end()) it->second = std::move(old);
    }
    return SaveFailed();
  }
  return {0, "success"};
}

base::Status DeleteSingleFileSyncTask(const std::string& name) {
  std::lock_guard load(gLoadLock);
  if (LoadLocked() == -1) return Unreadable();
  PausedChange paused;  // the worker sees neither the removal nor its undoing
  decltype(GSyncConfig.SyncNode)::node_type removed;
  {
    std::unique_lock lock(gSyncLock);
    removed = GSyncConfig.SyncNode.extract(name);
    if (!removed) return NotExist(name);
  }
  if (SaveConfig() != 0) {
    {
      std::unique_lock lock(gSyncLock);
      GSyncConfig.SyncNode.insert(std::move(removed));
    }
    return SaveFailed();
  }
  {
    std::unique_lock lock(gSyncLock);
    StopTask(removed.mapped());
    gSyncFiles.erase(name);
  }
  return {0, "success"};
}

base::Status StartSingleFileSyncService(const std::string& name) {
  std::lock_guard load(gLoadLock);
  if (LoadLocked() == -1) return Unreadable();
  bool save = false;
  {
    std::unique_lock lock(gSyncLock);
    auto it = GSyncConfig.SyncNode.find(name);
    if (it == GSyncConfig.SyncNode.end()) return NotExist(name);
    if (it->second.Worker) return {0, "已运行"};
    save = !it->second.Switch;
    it->second.Switch = true;
  }
  // The switch is stored before the worker starts (the load lock keeps the
  // task in place meanwhile).
  if (save && SaveConfig() != 0) {
    {
      std::unique_lock lock(gSyncLock);
      if (auto it = GSyncConfig.SyncNode.find(name); it != GSyncConfig.SyncNode.end()) it->second.Switch = false;
    }
    return SaveFailed();
  }
  std::unique_lock lock(gSyncLock);
  auto it = GSyncConfig.SyncNode.find(name);
  if (it == GSyncConfig.SyncNode.end()) return NotExist(name);
  // Before the engine's start the Switch alone does it.
  if (!RunTask(it->second) && Workers().IsOpen()) return base::Status::Fail("too many workers");
  return {0, "操作成功"};
}

base::Status StopSingleFileSyncService(const std::string& name) {
  std::lock_guard load(gLoadLock);
  if (LoadLocked() == -1) return Unreadable();
  base::Status answer{0, "操作成功"};
  bool save = false;
  {
    std::unique_lock lock(gSyncLock);
    auto it = GSyncConfig.SyncNode.find(name);
    if (it == GSyncConfig.SyncNode.end()) return NotExist(name);
    SyncNodeConfig& t = it->second;
    if (!t.Worker) answer = {0, "已停止"};
    StopTask(t);
    // Off, so that it stays stopped across a restart and the page offers 启动.
    save = t.Switch;
    t.Switch = false;
  }
  if (save && SaveConfig() != 0) {
    // The file still says on: so does the task, with a worker again.
    std::unique_lock lock(gSyncLock);
    if (auto it = GSyncConfig.SyncNode.find(name); it != GSyncConfig.SyncNode.end()) {
      it->second.Switch = true;
      (void)RunTask(it->second);
    }
    return SaveFailed();
  }
  return answer;
}

base::Status SetGlobalSwitch(bool on) {
  std::lock_guard load(gLoadLock);
  if (LoadLocked() == -1) return {};
  if (GSyncConfig.Switch.exchange(on) == on) return {};
  if (SaveConfig() != 0) {
    GSyncConfig.Switch = !on;
    return SaveFailed();
  }
  gScanCounter = 99999;
  return {};
}

std::shared_ptr<nvInit::Service> SyncService() { return Instance(); }

}  // namespace fileSync
