// The user-action log: what users and the system did, for the console's
// action-log page. Every report writes a program-log line ("username:<user>,
// content:<text>") and, from level 1 up, stores an entry in conf/userlog.data,
// which a retention loop trims to LogData.UserLogDay days and rewrites every
// 30 seconds when it changed. Levels: 0 debug (never stored), 1 a done action
// or a login, 2 a refused or failed action, 3 an error. Users: the account
// name, "null" for the system, "shareUser" for share visitors.
//
//   userLog::SendUserLog(1, user, "add mapping({}) success", name);
//   userLog::SendUserLog(2, user, text);   // a finished text is taken as it is
//
// Every function may be called from any thread and never reports a failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/core/json.h"
#include "base/core/status.h"
#include "core/nvInit/services.h"

namespace userLog {

struct LogData {
  int64_t Level = 0;
  int64_t Time = 0;  // Unix seconds
  std::string Username;
  std::string Content;
};
void to_json(base::json& j, const LogData& v);
void from_json(const base::json& j, LogData& v);

// The store keeps at most this many entries plus one.
inline constexpr int64_t kMaxEntries = 100000;

void SendUserLog(int64_t level, std::string_view user, std::string_view text);
template <class A0, class... Args>
void SendUserLog(int64_t level, std::string_view user, fmt::format_string<A0, Args...> f, A0&& a0,
                 Args&&... args) {
  SendUserLog(level, user, std::string_view(fmt::format(f, std::forward<A0>(a0), std::forward<Args>(args)...)));
}

// SendUserLog, unless the same text went through CacheUserLog less than an
// hour ago (whatever the level and user).
void CacheUserLog(int64_t level, std::string_view user, std::string_view text);
template <class A0, class... Args>
void CacheUserLog(int64_t level, std::string_view user, fmt::format_string<A0, Args...> f, A0&& a0,
                  Args&&... args) {
  CacheUserLog(level, user, std::string_view(fmt::format(f, std::forward<A0>(a0), std::forward<Args>(args)...)));
}

struct UserLogPage {
  std::vector<LogData> logs;  // newest first
  int64_t total = 0;          // all entries
};
// One page (1 for page numbers below 2) of `size` entries, newest first.
UserLogPage GetUserLog(int64_t page, int64_t size);

// Opens the store (once, at start): loads conf/userlog.data (importing the
// older SQL store log/log.db when the JSON store does not exist yet).
void LoadUserLogDB();
// The retention loop, the body of the "userLog" service: every 30 seconds
// until `tasks` stops, the entries older than LogData.UserLogDay go and the
// store is saved when it changed. Ends at once when no store is open.
base::awaitable<void> RetentionLoop(nvInit::TaskService::TasksPtr tasks);

// ---- The JSON store (used by the operations above; tests drive it directly).
// Loads `path` (the executable's directory + "/conf/userlog.data" when empty).
void LoadLogDataJson(const std::string& path = "");
// Appends an entry; refuses it while the store holds more than kMaxEntries.
base::Status AddLogDataJson(int64_t level, int64_t time, std::string_view user, std::string_view text);
// Removes the entries older than `cutoff` (Unix seconds).
base::Status ProcessLogDataJson(int64_t cutoff);
// One pass of the retention loop at time `now`: trim to `days` and save when changed.
void RetentionPass(int64_t now, int64_t days);
base::Status SaveLogDataJson();
// Saves the store when entries came or went since the last save (the end of
// a retention pass, and the process's own end).
void SavePendingLogData();
std::vector<LogData> SnapshotLogDataJson();  // oldest first
// Replaces the clock (Unix seconds) of new entries and of CacheUserLog's
// filter; nullptr restores the real one. For tests.
void SetClock(int64_t (*unixSeconds)());
void ResetLogDataJson();                     // empties the store (tests)

}  // namespace userLog
