// The sync-task engine: local folders pushed one way to other machines. The
// task table and its file "./conf/nvsync.cfg" (relative to the working
// directory), the five task operations of the console, the engine's global
// switch and pause flag, and one worker thread per started task that checks
// the peer, scans the local folder on the engine's shared schedule and
// uploads what the peer lacks. The engine never deletes or downloads.
//
// A task whose Switch is on runs: adding or updating it starts its worker at
// once (an update starts a new one, so that a changed address or password
// reaches the peer), stop ends that task's worker alone and switches it off,
// start gives it a worker again.
//
// Locking: gSyncLock guards GSyncConfig.SyncNode, every task record and the
// scan state; it is never held across a network or file operation. The
// global switch, the pause flag and the scan counter are atomic. Every
// operation may be called from any thread; workers are threads of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/json.h"
#include "base/core/status.h"
#include "core/nvInit/services.h"
#include "sync/fileSync/taskWorkers.h"
#include "sync/gohttp/httpOper.h"
#include "sync/gohttp/webdav.h"

namespace fileSync {

namespace base = nv::base;

struct SyncNodeConfig {
  std::string Name;
  std::string LocalPath;
  std::string RemoteAddr;
  std::string RemotePath;
  std::string RemoteUsername;
  std::string RemotePassword;  // 32 lower-case hex digits of the MD5 digest
  bool Switch = false;  // on: the task runs (at start-up too); stop switches it off
  std::string Status;
  std::string Session;
  int64_t SucCount = 0;
  std::shared_ptr<gohttp::WebdavClient> WebdavClient;
  std::shared_ptr<gohttp::Client> HttpClient;
  int64_t Channel = 0;  // 0 local folder, 1 WebDAV, 2 peer file API
  // Channel 1: the password as typed, which a WebDAV server checks (the
  // digest is what the peer file API takes). Empty on other channels and in
  // files from before: the digest is sent then. Stored in the task file
  // (mode 0600) only; never logged or shown.
  std::string WebdavPassword;
  WorkerRef Worker;  // not stored: the claim of the task's worker, none when it has none
};

struct SyncConfig {
  std::atomic<bool> Switch{false};
  std::map<std::string, SyncNodeConfig> SyncNode;  // guarded by gSyncLock
};

// One local file as the scan recorded it.
struct FileDetail {
  std::string RelativePath;  // "." for a file directly in LocalPath
  std::string Name;
  int64_t Size = 0;
  int64_t UpdateTime = 0;
  int Flag = 0;  // 0 new, 1 upload attempted, 3 confirmed on the peer
  int64_t MD5Sum = 0;
};

extern SyncConfig GSyncConfig;
extern std::shared_mutex gSyncLock;
extern std::atomic<bool> gSyncPaused;
extern std::atomic<int64_t> gScanCounter;
inline constexpr int64_t gScanThreshold = 60;
// task name -> full local path -> entry; guarded by gSyncLock.
extern std::map<std::string, std::map<std::string, FileDetail>> gSyncFiles;

inline constexpr size_t kMaxTasks = 64;  // tasks in the table; each started one has a thread

// The file; "./conf/nvsync.cfg" unless a test sets another.
std::string ConfigPath();
void SetConfigPathForTesting(std::string path);

// 1 missing, -1 unreadable/empty/over-long/malformed, 0 read.
int ReadConfig();
// 0, or 1 after logging the failure. Atomic (temporary file and rename).
int SaveConfig();
// The file's JSON for the current table (callers hold gSyncLock).
std::string EncodeConfig();

// How the start-up starts the engine (SyncService's Start: read the file,
// set every task to "已停止", start the workers of switched-on tasks, save):
// the peer token read first, and an unreadable file ends the process with
// status 1 ("read config(<file>) failed, exiting...").
nvInit::BootRule SyncBootRule();

// Gives the named task a new worker; (0, "success").
base::Status StartSingleService(const std::string& name);
// Add and update start the task's worker at once (update a new one); the
// password is stored as its digest, and as typed on channel 1.
base::Status AddSingleFileSyncTask(const std::string& name, const std::string& localPath, const std::string& remoteAddr,
                                   const std::string& remotePath, const std::string& remoteUsername,
                                   const std::string& password);
base::Status UpdateSingleFileSyncTask(const std::string& name, const std::string& localPath,
                                      const std::string& remoteAddr, const std::string& remotePath,
                                      const std::string& remoteUsername, const std::string& password);
// Ends the task's worker and removes the task with its scan state.
base::Status DeleteSingleFileSyncTask(const std::string& name);
// A task without a worker gets one and is switched on: (0, "操作成功");
// one that runs: (0, "已运行"); (1, "too many workers") when stopped workers
// still finishing their transfers hold every thread the engine may have.
base::Status StartSingleFileSyncService(const std::string& name);
// Ends that task's worker alone, Status "已停止", and switches it off:
// (0, "操作成功"); a task that had no worker: (0, "已停止").
base::Status StopSingleFileSyncService(const std::string& name);
// The global switch: changes, saves and makes the next healthy cycle scan.
// A change whose file cannot be written is undone and answered
// {1, "write <path> err"}, as every task operation above answers it.
base::Status SetGlobalSwitch(bool on);

// Backslashes become "/", then one left-to-right pass folds "//" into "/".
std::string NormalisePath(std::string_view path);
// The channel a console-made task gets from its address: an address listed
// in the node registry is a node's console (2), another http(s) URL a WebDAV
// root (1), anything else a local folder (0).
int64_t ChannelOf(const std::string& remoteAddr);

// The engine's workers as one service: Stop ends and joins every worker
// (tests, restart); Start runs the start-up again.
std::shared_ptr<nvInit::Service> SyncService();

// Timing of the worker loop (milliseconds), shortened by tests.
void SetWorkerPausesForTesting(int64_t healthyMs, int64_t failedMs);

}  // namespace fileSync
