#include "core/nvInit/nvInit.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "base/runtime.h"
#include "core/header/config.h"
#include "core/header/tmp_storage.h"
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

// Depth first, entries in byte order, a folder examined before its entries,
// links not followed.
void Walk(const std::string& path, bool isRoot, int64_t maxAge, int64_t now) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  const bool old = now - static_cast<int64_t>(st.st_mtime) >= maxAge;
  if (!S_ISDIR(st.st_mode)) {
    if (old && unlink(path.c_str()) != 0) nvlog::Error("delete {} failed({})", path, std::strerror(errno));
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
      nvlog::Error("delete {} failed({})", path, std::strerror(errno));
    }
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) Walk(path + "/" + n, false, maxAge, now);
}

base::awaitable<void> CleanerLoop() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    std::string dir;
    int64_t age;
    {
      std::lock_guard lock(header::gConfigLock);
      dir = header::TmpStorageNative(header::TotalData.BasicData.TmpStorage);
      age = header::TotalData.BasicData.TmpStorageTime;
    }
    auto job = [dir, age] { ClearTmpStorageOnce(dir, age, static_cast<int64_t>(std::time(nullptr))); };
    co_await base::RunBlocking(std::move(job));
    timer.expires_after(kCleanerInterval);
    co_await timer.async_wait(base::use_awaitable);
  }
}

}  // namespace

void ClearTmpStorageOnce(const std::string& dir, int64_t maxAge, int64_t now) {
  // A mistyped age must not empty the folder every minute.
  if (maxAge < kMinTmpStorageTime) maxAge = kDefaultTmpStorageTime;
  if (dir.empty() || utils::IsObjectAttribute(dir + "/.") != 0) return;
  Walk(dir, true, maxAge, now);
}

void StartTmpStorageCleaner() {
  auto loop = CleanerLoop();
  asio::co_spawn(base::IoContext(), std::move(loop), [](std::exception_ptr ep) { nvlog::GetPanicInfo(ep); });
}

void deleteTmpFile(const std::string& path) {
  if (utils::IsObjectAttribute(path) < 0) return;
  if (std::remove(path.c_str()) == 0) {
    nvlog::Info("clear tmp file({}) success", path);
  } else {
    nvlog::Warn("clear tmp file({}) failed:{}", path, std::strerror(errno));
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
  userLog::SaveLogDataJson();
  std::fflush(nullptr);
  _exit(0);
}

base::Status RestartWindowsProcess() { return RestartProcess(nv::platform::ExePath(), true); }

}  // namespace nvInit
