#include "share/file/store.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/nvlog/nvlog.h"
#include "core/utils/sqlite_stmt.h"
#include "core/utils/utils.h"

namespace file {

namespace {
// The most of a store's text that a log line quotes (bytes).
constexpr size_t kLoggedTextMax = 4096;

// Written only by tests before the stores load; read by every operation.
std::string gFileStoreMode = NV_FILE_STORE_MODE;
std::string gStoreFolder;
}  // namespace

const std::string& FileStoreMode() { return gFileStoreMode; }
bool SqlStoreKind() { return gFileStoreMode == "sqlite"; }
void SetFileStoreModeForTest(std::string mode) { gFileStoreMode = std::move(mode); }
void SetStoreFolderForTest(std::string dir) { gStoreFolder = std::move(dir); }

std::string StorePath(const std::string& rel) {
  std::string dir = gStoreFolder.empty() ? utils::GetExePath() : gStoreFolder;
  return dir.empty() ? rel : dir + "/" + rel;
}

std::optional<base::json> LoadStoreFile(const std::string& path, bool* keptAside) {
  *keptAside = false;
  base::JsonStore store(path);
  base::JsonStore::Loaded got = store.Read(kStoreMaxSize);
  // A file that cannot even be opened reads as no file; a folder opens, but
  // cannot be read.
  using Found = base::JsonStore::Found;
  if (got.found == Found::kMissing || (got.found == Found::kUnopenable && got.errnum != EISDIR)) {
    return base::json::array();
  }
  if (got.text.empty()) {
    nvlog::Error("read {} err", path);
    *keptAside = store.KeepAside();
    return std::nullopt;
  }
  base::Result<base::json> j = base::JsonStore::Parse(got.text);
  if (j.ok() && j->is_null()) return base::json::array();
  if (!j.ok() || !j->is_array()) {
    // The text read, cut: a file at the read limit would be a 10 MB log line.
    nvlog::Error("parse json error({})", got.text.substr(0, kLoggedTextMax));
    *keptAside = store.KeepAside();
    return std::nullopt;
  }
  return std::move(*j);
}

base::Status SaveFailed(const std::string& path, const base::Status& st) {
  std::string text = fmt::format("write {} err", path);
  nvlog::Error("{}: {}", text, st.text);
  return base::Status::Fail(text);
}

base::Status SaveStoreFile(const std::string& path, const base::json& list) {
  base::JsonStore store(path);
  std::mutex lock;
  uint64_t generation;
  {
    std::lock_guard hold(lock);
    generation = store.Changed();
  }
  return SaveStore(store, generation, lock, [&list] { return list; });
}

std::optional<std::string> SqlRow::Get(const std::string& name) const {
  for (const auto& [k, v] : cols)
    if (k == name) return v;
  return std::nullopt;
}

std::optional<std::vector<SqlRow>> ReadSqlTable(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    nvlog::Error("open sql error({})", db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return std::nullopt;
  }
  std::optional<std::vector<SqlRow>> out;
  {
    utils::SqlStmt stmt;
    // The table name is one of the two this store knows, never outside input.
    const std::string sql = "SELECT * FROM " + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt.st, nullptr) == SQLITE_OK) {
      out.emplace();
      int rc;
      while ((rc = sqlite3_step(stmt.st)) == SQLITE_ROW) {
        SqlRow row;
        for (int i = 0, n = sqlite3_column_count(stmt.st); i < n; ++i) {
          std::optional<std::string> v;
          if (sqlite3_column_type(stmt.st, i) != SQLITE_NULL) v = utils::SqlColumnText(stmt.st, i);
          row.cols.emplace_back(sqlite3_column_name(stmt.st, i), std::move(v));
        }
        out->push_back(std::move(row));
      }
      if (rc != SQLITE_DONE) {
        nvlog::Error("read table {} error({})", table, sqlite3_errmsg(db));
        out.reset();
      }
    } else {
      nvlog::Error("read table {} error({})", table, sqlite3_errmsg(db));
    }
  }
  sqlite3_close(db);
  return out;
}

}  // namespace file
