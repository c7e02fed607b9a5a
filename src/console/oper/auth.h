// The password check with lock-out of console logins. Counters live in the
// user entries of TotalData (changed under gConfigLock; they reach the file
// with the next save by anyone). Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace oper {

// The lock-out fields of one account.
struct LockState {
  int64_t FailedNum = 0;
  int64_t LockTime = 0;       // Unix seconds at which the lock ends, 0 when none
  int64_t CntLoopFailed = 0;  // locks in a row since the last successful login
};

struct AuthStep {
  bool ok = false;
  std::string text;  // "success" or the failure text
};

// One try against `s` at Unix time `now`, with the account's limits. With
// `lockout` false the lock is neither tested nor counted. Pure arithmetic.
AuthStep CheckLockout(LockState& s, bool password_matches, bool lockout, int64_t max_failed, int64_t max_lock,
                      int64_t now);

struct AuthResult {
  int code = 0;  // 10001 success, 0 failure
  std::string root;
  std::string message;
};

// The password check of `name` with `digest` (32 lower-case hex digits).
// Texts: "username(<name>) unexist", "number of errors reaches N (unlock after
// Ss)", "password error", "password error, lock username Ss", "password error
// (N times left)". Success saves the configuration (the counters cleared and
// LoginTime set). A sync try (lockout false) leaves the account's counters
// alone but has a lock-out of its own, so that it cannot be used to guess.
AuthResult AuthUser(const std::string& name, const std::string& digest, bool lockout);

// The LocalFileDir of the first account with exactly that name, or "".
std::string GetRootDir(const std::string& name);

}  // namespace oper
