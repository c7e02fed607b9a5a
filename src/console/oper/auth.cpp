#include "console/oper/auth.h"

#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/header/config.h"

namespace oper {

namespace {
// Lock-out of sync logins, per account name; in memory only, like the
// account counters between saves.
std::mutex sync_mu;
std::map<std::string, LockState> sync_locks;  // guarded by sync_mu
}  // namespace

AuthStep CheckLockout(LockState& s, bool password_matches, bool lockout, int64_t max_failed, int64_t max_lock,
                      int64_t now) {
  if (lockout && s.FailedNum >= max_failed) {
    int64_t remaining = s.LockTime - now;
    if (remaining > 0) return {false, fmt::format("number of errors reaches {} (unlock after {}s)", max_failed, remaining)};
    s.FailedNum = 0;
    s.LockTime = 0;
    s.CntLoopFailed += 1;
  }
  if (password_matches) {
    s.FailedNum = 0;
    s.LockTime = 0;
    s.CntLoopFailed = 0;
    return {true, "success"};
  }
  if (!lockout) return {false, "password error"};
  s.FailedNum += 1;
  if (s.FailedNum == max_failed) {
    // Each lock after an expired one lasts twice as long; the shift is capped
    // so that a long run of locks cannot overflow the time.
    int64_t shift = s.CntLoopFailed < 0 ? 0 : (s.CntLoopFailed > 20 ? 20 : s.CntLoopFailed);
    int64_t length = max_lock << shift;
    s.LockTime = now + length;
    return {false, fmt::format("password error, lock username {}s", length)};
  }
  return {false, fmt::format("password error ({} times left)", max_failed - s.FailedNum)};
}

AuthResult AuthUser(const std::string& name, const std::string& digest, bool lockout) {
  int64_t now = static_cast<int64_t>(time(nullptr));
  AuthResult r;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& users = header::TotalData.UserInfo;
    header::UserInfo* u = nullptr;
    for (auto& e : users)
      if (e.Username == name) {
        u = &e;
        break;
      }
    if (!u) return {0, "", "username(" + name + ") unexist"};
    int64_t max_failed = header::TotalData.BasicData.MaxFailedNum;
    int64_t max_lock = header::TotalData.BasicData.MaxLockTime;
    bool match = u->Password == digest;
    if (!lockout) {
      // A sync login bypasses the account's lock but is bounded by its own.
      std::lock_guard sl(sync_mu);
      LockState& s = sync_locks[name];
      AuthStep step = CheckLockout(s, match, true, max_failed, max_lock, now);
      if (!step.ok) {
        bool limited = step.text.rfind("number of errors", 0) == 0;
        return {0, "", limited ? step.text : "password error"};
      }
    }
    LockState s{u->FailedNum, u->LockTime, u->CntLoopFailed};
    AuthStep step = CheckLockout(s, match, lockout, max_failed, max_lock, now);
    u->FailedNum = s.FailedNum;
    u->LockTime = s.LockTime;
    u->CntLoopFailed = s.CntLoopFailed;
    if (!step.ok) return {0, "", step.text};
    u->LoginTime = now;
    r = {10001, u->LocalFileDir, "success"};
  }
  header::SaveConfig();
  return r;
}

std::string GetRootDir(const std::string& name) {
  std::lock_guard lock(header::gConfigLock);
  for (const auto& e : header::TotalData.UserInfo)
    if (e.Username == name) return e.LocalFileDir;
  return {};
}

}  // namespace oper
