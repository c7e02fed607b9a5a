#include "core/nvInit/nvInit.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/core/text.h"
#include "base/io/asio.hpp"
#include "base/io/file_util.h"
#include "base/io/net.h"
#include "base/io/runtime.h"
#include "base/outbound/http_client.h"
#include "core/header/config.h"
#include "core/header/tmp_storage.h"
#include "core/logs/logs.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"
#include "platform/process.h"

namespace nvInit {
namespace {

constexpr auto kCleanerInterval = std::chrono::seconds(60);
constexpr int64_t kMinTmpStorageTime = 60;
constexpr int64_t kDefaultTmpStorageTime = 43200;
constexpr auto kRestartDelay = std::chrono::seconds(1);
constexpr auto kStopLimit = std::chrono::seconds(20);  // an orderly stop takes at most 20 s

int gSignalPipe[2] = {-1, -1};  // written by the signal handler, read by WaitForStopSignal
std::atomic<int> gStopSignals{0};

void OnStopSignal(int sig) {
  // Only async-signal-safe calls here.
  if (gStopSignals.fetch_add(1) > 0) _exit(128 + sig);
  const char c = static_cast<char>(sig);
  (void)!write(gSignalPipe[1], &c, 1);
}

constexpr std::string_view kUploadListName = ".nvuploads";
constexpr int64_t kSaveTempMinAge = 60;  // seconds: a save in progress keeps its temporary file

// Removes the partial files of the listed uploads that no live upload holds.
void ClearAbandonedUploads(const std::string& list) {
  DIR* d = opendir(list.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with(kUploadTempPrefix)) names.emplace_back(n);
  }
  closedir(d);
  for (const std::string& name : names) {
    const std::string entry = list + "/" + name;
    int fd = open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {  // a live upload holds it
      close(fd);
      continue;
    }
    char buf[PATH_MAX + 64];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    std::string partial = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    // Only the file that the entry names, and only under its own hidden
    // name, goes; unlink never follows a link.
    size_t slash = partial.rfind('/');
    if (slash != std::string::npos && partial.substr(slash + 1) == name) {
      if (unlink(partial.c_str()) == 0) nvlog::Info("removed the partial upload {}", partial);
    }
    unlink(entry.c_str());
    close(fd);
  }
}

// Depth first, entries in byte order, a folder examined before its entries,
// links not followed. The list of uploads in progress is left to
// ClearAbandonedUploads.
void Walk(const std::string& path, bool isRoot, int64_t maxAge, int64_t now) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  const bool old = now - static_cast<int64_t>(st.st_mtime) >= maxAge;
  if (!S_ISDIR(st.st_mode)) {
    if (old && unlink(path.c_str()) != 0) nvlog::Error("delete {} failed({})", path, nv::base::ErrnoText(errno));
    return;
  }
  DIR* dir = opendir(path.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(dir);
  if (names.empty()) {
    if (old && !isRoot && rmdir(path.c_str()) != 0) {
      nvlog::Error("delete {} failed({})", path, nv::base::ErrnoText(errno));
    }
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names)
    if (!(isRoot && n == kUploadListName)) Walk(path + "/" + n, false, maxAge, now);
}

}  // namespace

std::string UploadListFolder(const std::string& tmpStorage) {
  return std::string(base::TrimTrailingSlashes(tmpStorage, base::SlashTrim::kKeepRoot)) + "/" +
         std::string(kUploadListName);
}

// When this process started (Unix seconds).
const int64_t kProcessStart = static_cast<int64_t>(std::time(nullptr));

void ClearAbandonedTemporaries(const std::string& tmpStorage, const std::string& confDir, bool atStart,
                               int64_t now) {
  if (!tmpStorage.empty()) ClearAbandonedUploads(UploadListFolder(tmpStorage));
  if (confDir.empty()) return;
  DIR* d = opendir(confDir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (base::IsTempName(e->d_name)) names.emplace_back(e->d_name);
  closedir(d);
  for (const std::string& n : names) {
    const std::string path = confDir + "/" + n;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // At start only what an earlier run left goes: the stores loaded at
    // start save beside the configuration while this first pass runs.
    const int64_t mtime = static_cast<int64_t>(st.st_mtime);
    if (atStart ? mtime >= kProcessStart : now - mtime < kSaveTempMinAge) continue;
    if (unlink(path.c_str()) == 0) nvlog::Info("removed the copy of an interrupted save {}", path);
  }
}

void ClearTmpStorageOnce(const std::string& dir, int64_t maxAge, int64_t now) {
  // A mistyped age must not empty the folder every minute.
  if (maxAge < kMinTmpStorageTime) maxAge = kDefaultTmpStorageTime;
  if (dir.empty() || utils::IsObjectAttribute(dir + "/.") != 0) return;
  Walk(dir, true, maxAge, now);
}

base::awaitable<void> cleartmpStorage(TaskService::TasksPtr tasks) {
  bool atStart = true;
  do {
    std::string dir;
    int64_t age;
    {
      std::lock_guard lock(header::gConfigLock);
      dir = header::TmpStorageNative(header::TotalData.BasicData.TmpStorage);
      age = header::TotalData.BasicData.TmpStorageTime;
    }
    std::string confDir = header::gConfigPath;
    confDir = confDir.substr(0, confDir.find_last_of('/') == std::string::npos ? 0 : confDir.find_last_of('/'));
    auto job = [dir, age, confDir, atStart] {
      const int64_t now = static_cast<int64_t>(std::time(nullptr));
      ClearAbandonedTemporaries(dir, confDir, atStart, now);
      ClearTmpStorageOnce(dir, age, now);
    };
    atStart = false;
    co_await base::RunBlocking(std::move(job));
  } while (co_await base::Sleep(*tasks, kCleanerInterval));
}

void deleteTmpFile(const std::string& path) {
  if (utils::IsObjectAttribute(path) < 0) return;
  if (std::remove(path.c_str()) == 0) {
    nvlog::Info("clear tmp file({}) success", path);
  } else {
    nvlog::Warn("clear tmp file({}) failed:{}", path, nv::base::ErrnoText(errno));
  }
}

void ClearUpgradeCacheFile() {
  for (const char* path : {header::gUpgradeLockPath.c_str(), "ReadMe.txt.nv", "conf/cert.pem.nv", "conf/key.pem.nv",
                           "conf/icon/favicon.ico.nv", "conf/icon/favicon.png.nv", "norvane.exe.nv",
                           "norvane-service.exe.nv", "norvane.nv", "norvane32.nv", "norvane64.nv", "norvane-mips.nv",
                           "norvane-mipsle.nv", "norvane-mips64.nv", "norvane-mips64le.nv"}) {
    deleteTmpFile(path);
  }
}

void EndProcess(int code) {
  userLog::SavePendingLogData();
  logs::DrainQueue();  // the line that says why the process ends
  nvlog::Flush();
  std::fflush(nullptr);
  _exit(code);
}

int64_t SettlePort(int64_t port, const PortSearch& how, bool* changed) {
  *changed = false;
  if (how.fallback != 0 && (port < 1 || port > 65535)) {
    if (how.on_invalid) how.on_invalid(port);
    port = how.fallback;
    *changed = true;
  }
  while (utils::PortUse(port)) {
    ++port;
    *changed = true;
    if (port > 65535 && how.try_past_end && how.on_try) how.on_try(port);
    if (port > 65535) {
      if (how.on_exhausted) how.on_exhausted();
      EndProcess(1);
    }
    if (how.on_try) how.on_try(port);
  }
  return port;
}

void InstallStopSignals() {
  if (pipe2(gSignalPipe, O_CLOEXEC) != 0) {
    nvlog::Error("stop signals: pipe failed({})", nv::base::ErrnoText(errno));
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

void WaitForStopSignal() {
  char sig = 0;
  while (read(gSignalPipe[0], &sig, 1) != 1) {
    if (errno != EINTR) {  // no pipe: nothing can stop the process in order
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
  }
  nvlog::Info("received signal {}({}), stopping every service", strsignal(sig), static_cast<int>(sig));
  std::mutex mu;
  std::string stopping;  // guarded by mu
  std::thread([&mu, &stopping] {
    std::this_thread::sleep_for(kStopLimit);
    std::string name;
    {
      std::lock_guard lock(mu);
      name = stopping;
    }
    nvlog::Error("stop of service {} took longer than {}s, exiting", name, kStopLimit.count());
    EndProcess(1);
  }).detach();
  // A call to a peer that does not answer must not hold a service's stop.
  base::StopAllTransfers();
  // The console first, so that no request starts a service again; then the
  // rest, last registered first.
  auto all = Services();
  std::stable_partition(all.rbegin(), all.rend(), [](const auto& s) { return s->Name() == "console"; });
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    {
      std::lock_guard lock(mu);
      stopping = (*it)->Name();
    }
    (*it)->Stop();
    nvlog::Info("service {} stopped", (*it)->Name());
  }
  nvlog::Info("every service stopped, exiting");
  EndProcess(0);
}

base::Status RestartProcess(const std::string& exePath, bool exitAfter) {
  nvlog::Info("restart process begin");
  if (exePath.empty()) {
    std::string msg = fmt::format("get exec path failed({})", "readlink /proc/self/exe failed");
    userLog::SendUserLog(3, "null", msg);
    return base::Status::Fail(msg);
  }
  base::Status st = nv::platform::StartDetached(exePath);
  if (!st.ok()) {
    std::string msg = fmt::format("start process failed({})", st.text);
    userLog::SendUserLog(1, "null", msg);
    return base::Status::Fail(msg);
  }
  if (!exitAfter) return base::Status::Ok();
  std::this_thread::sleep_for(kRestartDelay);
  // The user-action entries of the last seconds would be lost otherwise.
  EndProcess(0);
}

base::Status RestartWindowsProcess() { return RestartProcess(nv::platform::ExePath(), true); }

}  // namespace nvInit
