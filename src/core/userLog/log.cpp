/*
 * Reports go to the program log and, from level 1, into a list in memory that retention passes
 * trim and write out whole as one JSON array. gStoreLock guards the list and its changed flag,
 * gCacheLock the repeat filter, and the two are not held together. LoadUserLogDB belongs before
 * any reporting, because loading replaces the list. In SQL mode the same entry points use gSqlDb
 * instead and the list stays unused.
 */
#include "core/userLog/log.h"

#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "base/io/asio.hpp"
#include "base/io/file_util.h"
#include "base/io/json_store.h"
#include "base/io/net.h"
#include "base/io/runtime.h"
#include "core/logs/logs.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/sql.h"
#include "core/utils/utils.h"

namespace userLog {
namespace {

constexpr auto kRetentionInterval = std::chrono::seconds(30);
constexpr int64_t kCacheUserLogWindow = 3600;  // seconds
constexpr size_t kCacheUserLogLimit = 4096;     // texts remembered by CacheUserLog
constexpr size_t kMaxUserBytes = 256;           // the user of an entry; the rest is cut
constexpr size_t kMaxTextBytes = 4096;          // the text of an entry; the rest is cut
constexpr int64_t kSecondsPerDay = 86400;

// The store kind in force: "sqlite" selects the SQL store; nothing changes it.
const std::string gUserLogMode = "json";

std::mutex gStoreLock;
std::vector<LogData> gLogDataLists;              // oldest first; guarded by gStoreLock
bool gChanged = false;                           // guarded by gStoreLock: not saved yet
// A file that exists but cannot be read or decoded is kept aside by the next save.
base::JsonStore gUserLogStore{"conf/userlog.data"};
std::unique_ptr<UserLogSql> gSqlDb;              // set once by LoadUserLogDB

std::mutex gCacheLock;
std::map<std::string, int64_t, std::less<>> gUserLogCache;  // guarded by gCacheLock

std::atomic<int64_t (*)()> gClock{nullptr};

int64_t Now() {
  auto clock = gClock.load(std::memory_order_relaxed);
  return clock ? clock() : static_cast<int64_t>(std::time(nullptr));
}

bool SqlMode() { return gUserLogMode == "sqlite"; }

std::string ExeRelative(const char* rel) {
  std::string dir = utils::GetExePath();
  return dir.empty() ? rel : dir + "/" + rel;
}

// Decodes entries one by one so that those before a bad one stay.
bool DecodeList(const std::string& text, std::vector<LogData>& out) {
  base::json j = base::JsonParse(text);
  // A JSON null counts as an empty list, not as damage.
  if (j.is_null()) return true;
  if (!j.is_array()) return false;
  bool ok = true;
  for (const base::json& e : j) {
    if (e.is_null()) {
      out.push_back({});
      continue;
    }
    if (!e.is_object()) return false;
    LogData d;
    for (auto it = e.begin(); it != e.end(); ++it) {
      const std::string& k = it.key();
      const base::json& v = it.value();
      // A value of the wrong type leaves its field at the default and turns the final result
      // false, but decoding goes on; null keeps the default without counting as an error.
      auto num = [&](int64_t& f) {
        if (v.is_number_integer()) {
          f = v.get<int64_t>();
        } else if (!v.is_null()) {
          ok = false;
        }
      };
      auto str = [&](std::string& f) {
        if (v.is_string()) {
          f = v.get<std::string>();
        } else if (!v.is_null()) {
          ok = false;
        }
      };
      if (strcasecmp(k.c_str(), "Level") == 0) num(d.Level);
      else if (strcasecmp(k.c_str(), "Time") == 0) num(d.Time);
      else if (strcasecmp(k.c_str(), "Username") == 0) str(d.Username);
      else if (strcasecmp(k.c_str(), "Content") == 0) str(d.Content);
    }
    out.push_back(std::move(d));
  }
  return ok;
}

// Brings the entries of the older SQL store over once: only while the JSON
// store does not exist yet, which the save that follows changes.
void ImportSqlStore(const std::string& jsonPath) {
  const std::string dbPath = ExeRelative("log/log.db");
  gUserLogStore.SetPath(jsonPath);
  if (!gUserLogStore.ImportDue(dbPath)) return;
  auto db = UserLogSql::Open(dbPath, true, false);
  if (!db.ok()) return;
  // AddLogDataJson refuses only once the size exceeds kMaxEntries, so a full list holds 100001
  // entries and the import takes that many.
  auto rows = (*db)->NewestOldestFirst(kMaxEntries + 1);
  if (!rows.ok()) {
    nvlog::Error("import {} failed({})", dbPath, rows.status().text);
    return;
  }
  {
    // The lock must be released before SaveLogDataJson below, which takes the same non-recursive
    // mutex.
    std::lock_guard lock(gStoreLock);
    gLogDataLists = std::move(*rows);
    gChanged = false;
  }
  if (SaveLogDataJson().ok()) nvlog::Info("import {} entries from {} success", SnapshotLogDataJson().size(), dbPath);
}

}  // namespace

void to_json(base::json& j, const LogData& v) {
  j = base::json::object();
  j["Level"] = v.Level;
  j["Time"] = v.Time;
  j["Username"] = v.Username;
  j["Content"] = v.Content;
}

void from_json(const base::json& j, LogData& v) {
  std::vector<LogData> one;
  // Wrapping the object in a one-element array reuses DecodeList's rules. When any field is bad, v
  // stays as it was.
  base::json list = base::json::array();
  list.push_back(j);
  if (DecodeList(base::JsonDump(list), one) && !one.empty()) v = std::move(one.front());
}

void SendUserLog(int64_t level, std::string_view whole_user, std::string_view whole_text) {
  // A name or text sent by a client is stored and logged only in part.
  std::string cut_user, cut_text;
  std::string_view user = whole_user, text = whole_text;
  // The views point into cut_user and cut_text after a cut, so both strings have to live until the
  // entry is stored.
  if (user.size() > kMaxUserBytes) user = cut_user = logs::CutText(user, kMaxUserBytes);
  if (text.size() > kMaxTextBytes) text = cut_text = logs::CutText(text, kMaxTextBytes);
  switch (level) {
    case 0: nvlog::Debug("username:{}, content:{}", user, text); break;
    case 1: nvlog::Info("username:{}, content:{}", user, text); break;
    case 2: nvlog::Warn("username:{}, content:{}", user, text); break;
    case 3: nvlog::Error("username:{}, content:{}", user, text); break;
    default: break;
  }
  // Level 0 ends here with its log line only. A level above 3 has no case in the switch, yet is
  // still stored.
  if (level < 1) return;
  if (!SqlMode()) {
    AddLogDataJson(level, Now(), user, text);
    return;
  }
  if (!gSqlDb) return;
  base::Status st = gSqlDb->InsertUserLogData(level, Now(), std::string(user), std::string(text));
  if (!st.ok()) nvlog::Error("insert log db failed({})", st.text);
}

void CacheUserLog(int64_t level, std::string_view user, std::string_view whole_text) {
  std::string cut;
  std::string_view text = whole_text;
  // Cutting comes before the lookup, so long texts that differ only after the cut count as
  // repeats.
  if (text.size() > kMaxTextBytes) text = cut = logs::CutText(text, kMaxTextBytes);
  {
    std::lock_guard lock(gCacheLock);
    const int64_t now = Now();
    auto it = gUserLogCache.find(text);
    // A repeat after 3599 seconds is dropped, one after 3600 passes. Dropping does not renew the
    // stored time, so a text sent every minute still gets through about once an hour.
    if (it != gUserLogCache.end() && now - it->second < kCacheUserLogWindow) return;
    if (it != gUserLogCache.end()) {
      it->second = now;
    } else {
      // Expired texts go first; only if all 4096 are still within the window is the whole filter
      // emptied, which bounds its memory.
      if (gUserLogCache.size() >= kCacheUserLogLimit) {
        std::erase_if(gUserLogCache, [now](const auto& e) { return now - e.second >= kCacheUserLogWindow; });
        if (gUserLogCache.size() >= kCacheUserLogLimit) gUserLogCache.clear();  // repeats are logged again
      }
      gUserLogCache.emplace(std::string(text), now);
    }
  }
  SendUserLog(level, user, text);
}

UserLogPage GetUserLog(int64_t page, int64_t size) {
  UserLogPage out;
  int64_t skip = 0;
  bool overflow = false;
  // Page 3 of size 20 skips 40 entries. A product beyond 64 bits yields an empty page that still
  // carries the total.
  if (page > 1) overflow = __builtin_mul_overflow(size, page - 1, &skip);
  if (SqlMode()) {
    if (!gSqlDb) return out;
    auto total = gSqlDb->GetUserLogCount();
    if (!total.ok()) {
      nvlog::Error("GetUserLogCount  failed({})", total.status().text);
      return out;
    }
    out.total = *total;
    if (overflow || size <= 0) return out;
    auto rows = gSqlDb->GetUserLogData(skip, size);
    if (!rows.ok()) {
      nvlog::Error("GetUserLogData count={} page={}, pageSize={}, minID={} failed({})", out.total, page, size, skip,
                   rows.status().text);
      return out;
    }
    out.logs = std::move(*rows);
    return out;
  }
  std::lock_guard lock(gStoreLock);
  const int64_t total = static_cast<int64_t>(gLogDataLists.size());
  out.total = total;
  if (overflow || size <= 0 || skip < 0 || skip >= total) return out;
  // With 45 entries, page 3 of size 20 has skip 40 and last 45 - min(60, 45) = 0, so i runs from 4
  // down to 0. The sum cannot overflow: skip is 0 on the first page, and on later ones size is at
  // most skip, which is below total.
  const int64_t last = total - std::min(skip + size, total);  // oldest position on the page
  for (int64_t i = total - 1 - skip; i >= last; --i) out.logs.push_back(gLogDataLists[static_cast<size_t>(i)]);
  return out;
}

void LoadUserLogDB() {
  if (SqlMode()) {
    auto support = utils::SqliteSupportSystem();
    if (!support.ok() || !*support) return;
    const std::string path = ExeRelative("log/log.db");
    auto db = UserLogSql::Open(path, false, true);
    if (!db.ok()) {
      nvlog::Error("Init(drvname={}, name={}) sql error", "sqlite3", path);
      return;
    }
    gSqlDb = std::move(*db);
  } else {
    // The import has to come first: it writes the file that LoadLogDataJson then reads back into
    // the list.
    ImportSqlStore(ExeRelative("conf/userlog.data"));
    LoadLogDataJson();
  }
}

base::awaitable<void> RetentionLoop(nvInit::TaskService::TasksPtr tasks) {
  for (;;) {
    if (SqlMode() && !gSqlDb) co_return;  // no store: no retention
    int64_t days;
    {
      std::lock_guard lock(header::gConfigLock);
      days = header::TotalData.LogData.UserLogDay;
    }
    // Time and days are both read before the sleep, so the cutoff lags the pass by the interval
    // and a changed setting counts from the next round on.
    const int64_t t = Now();
    if (!co_await nv::base::Sleep(*tasks, kRetentionInterval)) co_return;
    if (SqlMode()) {
      auto job = [t, days] { return gSqlDb->DeleteUserLogData(t - days * kSecondsPerDay); };
      co_await base::RunBlocking(std::move(job));
      continue;
    }
    // The file work runs through RunBlocking, and awaiting it keeps one pass from overlapping the
    // next.
    auto job = [t, days] { RetentionPass(t, days); };
    co_await base::RunBlocking(std::move(job));
  }
}

void LoadLogDataJson(const std::string& path) {
  nvlog::Info("load logData");
  const std::string p = path.empty() ? ExeRelative("conf/userlog.data") : path;
  gUserLogStore.Reset(p);
  base::JsonStore::Loaded got = gUserLogStore.Read();
  std::lock_guard lock(gStoreLock);
  gLogDataLists.clear();
  gChanged = false;
  if (got.found == base::JsonStore::Found::kMissing) return;
  // An empty file is reported as an error too, but is not kept aside.
  if (got.found != base::JsonStore::Found::kRead || got.text.empty()) {
    nvlog::Error("read {} err", p);
    // A file that exists but cannot be read is not replaced by the next save.
    if (got.found != base::JsonStore::Found::kRead) gUserLogStore.KeepAsideAtNextSave();
    return;
  }
  // Entries decoded before the failure stay in the list; keeping the file aside preserves the rest
  // when the next save writes a shorter one.
  if (!DecodeList(got.text, gLogDataLists)) {
    nvlog::Error("parse json error({})", got.text);
    gUserLogStore.KeepAsideAtNextSave();
  }
}

base::Status AddLogDataJson(int64_t level, int64_t time, std::string_view user, std::string_view text) {
  std::lock_guard lock(gStoreLock);
  // A full store turns new entries away rather than dropping old ones, until a retention pass
  // makes room.
  if (static_cast<int64_t>(gLogDataLists.size()) > kMaxEntries) {
    std::string msg = fmt::format("log count reach limit({}, {})", gLogDataLists.size(), kMaxEntries);
    nvlog::Error("{}", msg);
    return base::Status::Fail(msg);
  }
  gLogDataLists.push_back({level, time, std::string(user), std::string(text)});
  gChanged = true;
  return base::Status::Ok();
}

base::Status ProcessLogDataJson(int64_t cutoff) {
  std::lock_guard lock(gStoreLock);
  size_t before = gLogDataLists.size();
  // An entry exactly at the cutoff stays. The whole list is checked, not just its front, since
  // times can run backwards when the clock is set back.
  std::erase_if(gLogDataLists, [cutoff](const LogData& d) { return d.Time < cutoff; });
  if (gLogDataLists.size() != before) gChanged = true;
  return base::Status::Ok();
}

void RetentionPass(int64_t now, int64_t days) {
  // For now = 1000000 and 7 days the cutoff is 1000000 - 604800 = 395200. Trimming comes first so
  // that the save already reflects it.
  ProcessLogDataJson(now - days * kSecondsPerDay);
  SavePendingLogData();
}

void SavePendingLogData() {
  {
    std::lock_guard lock(gStoreLock);
    if (!gChanged) return;
    // The flag is cleared before the save, so an entry added while the file is being written sets
    // it again and the next pass saves it. Clearing it afterwards would lose that mark.
    gChanged = false;
  }
  SaveLogDataJson();
}

base::Status SaveLogDataJson() {
  uint64_t generation;
  {
    std::lock_guard lock(gStoreLock);
    generation = gUserLogStore.Changed();
  }
  // The callback reads the list without locking and relies on Save holding the mutex passed to it;
  // locking inside would then deadlock.
  base::Status st = gUserLogStore.Save(generation, gStoreLock, [] {
    base::json j = base::json::array();
    for (const LogData& d : gLogDataLists) j.push_back(d);
    return base::JsonDump(j);
  });
  if (!st.ok()) {
    const std::string path = gUserLogStore.path();
    // A failed open is told from a failed write only by the start of the status text, so this
    // depends on Save's wording.
    std::string msg = st.text.starts_with("create ") ? "OpenFile " + path + " err" : "write " + path + " err";
    nvlog::Error("{}", msg);
    return base::Status::Fail(msg);
  }
  return base::Status::Ok();
}

std::vector<LogData> SnapshotLogDataJson() {
  std::lock_guard lock(gStoreLock);
  return gLogDataLists;
}

void SetClock(int64_t (*unixSeconds)()) { gClock.store(unixSeconds, std::memory_order_relaxed); }

void ResetLogDataJson() {
  std::lock_guard lock(gStoreLock);
  gLogDataLists.clear();
  gChanged = false;
  gUserLogStore.Reset(gUserLogStore.path());
}

}  // namespace userLog
