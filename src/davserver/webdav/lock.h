// The in-memory lock system of one WebDAV account: exclusive write locks of
// depth 0 or infinity over the names of the account's WebDAV space, with
// temporary locks around writes, refresh, unlock and expiry. Time is always
// given by the caller, so expiry happens at the first operation at or after
// the lock's end (there is no timer). All operations are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "davserver/webdav/errors.h"
#include "davserver/webdav/if.h"

namespace webdav {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;
inline constexpr Duration kInfiniteTimeout{-1};

struct LockDetails {
  std::string Root;       // the locked name
  webdav::Duration Duration{-1};  // negative: no expiry
  std::string OwnerXML;   // the owner element's inner XML, verbatim
  bool ZeroDepth = false; // true: the resource alone; false: it and everything below
  bool operator==(const LockDetails&) const = default;
};

// Run exactly once when the request that confirmed the locks is done.
using Release = std::function<void()>;

class LockSystem {
 public:
  virtual ~LockSystem() = default;
  // Confirms the locks that `conditions` present for name0 and name1 (either
  // may be empty) and holds them until the release runs. Fails with
  // kErrConfirmationFailed.
  virtual Error Confirm(Time now, std::string_view name0, std::string_view name1,
                        const std::vector<Condition>& conditions, Release* release) = 0;
  // Fails with kErrLocked on a conflicting lock at, above or below the name.
  virtual Error Create(Time now, LockDetails details, std::string* token) = 0;
  // Fails with kErrNoSuchLock or (held by a running request) kErrLocked.
  virtual Error Refresh(Time now, std::string_view token, Duration duration, LockDetails* details) = 0;
  virtual Error Unlock(Time now, std::string_view token) = 0;
};

// A lock system whose first token is the Unix time of `now` in seconds plus 1.
std::unique_ptr<LockSystem> NewMemLS(Time now = Clock::now());

// The "Timeout" request header: "" and "Infinite" give kInfiniteTimeout,
// "Second-N" (N <= 2^32-1) N seconds; else kErrInvalidTimeout.
Error parseTimeout(std::string_view text, Duration* out);

// "/" in front when missing, "." and ".." resolved, doubled and trailing "/"
// removed; "" gives "/".
std::string slashClean(std::string_view name);

// Lexical clean-up of a slash path as path.Clean does it ("" gives ".").
std::string CleanSlashPath(std::string_view p);

// CleanSlashPath(dir + "/" + part) for a `dir` that CleanSlashPath answered
// (or "") and one name of a folder's entry (no "/", not "", "." or ".."),
// without cleaning again: what a listing joins once per entry.
std::string JoinCleanPart(std::string_view dir, std::string_view part);

}  // namespace webdav
