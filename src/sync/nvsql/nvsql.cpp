#include "sync/nvsql/nvsql.h"

#include <sqlite3.h>

#include "core/nvlog/nvlog.h"
#include "core/utils/sqlite_stmt.h"

namespace nvsql {
namespace {

constexpr int kBusyTimeoutMs = 5000;  // another handle of the same file (a loop ending) may hold it briefly

std::string SqlText(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

using Stmt = utils::SqlStmt;
using utils::SqlColumnText;

bool Prepare(Db& db, const char* sql, Stmt& s) {
  return sqlite3_prepare_v2(db.handle(), sql, -1, &s.st, nullptr) == SQLITE_OK;
}

void BindText(Stmt& s, int i, const std::string& v) {
  sqlite3_bind_text(s.st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// Runs a prepared statement that returns no rows.
base::Status Exec(Db& db, Stmt& s) {
  if (sqlite3_step(s.st) != SQLITE_DONE) return base::Status::Fail(SqlText(db.handle()));
  return {};
}

}  // namespace

Db::~Db() { sqlite3_close(db_); }

std::unique_ptr<Db> InitSql(std::string_view driverName, const std::string& dataSourceName) {
  if (driverName != "sqlite3") {
    nvlog::Error("open sql error(sql: unknown driver \"{}\")", driverName);
    return nullptr;
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(dataSourceName.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    nvlog::Error("open sql error({})", SqlText(raw));
    sqlite3_close(raw);
    return nullptr;
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  auto db = std::make_unique<Db>(raw);
  if (base::Status st = CreateTable(*db); !st.ok()) {
    nvlog::Error("create table error({})", st.text);
    return nullptr;
  }
  return db;
}

base::Status CreateTable(Db& db) {
  const char* sql =
      "create table if not exists fileLists (id integer primary key autoincrement, N text not null, "
      "I Boolean not null, S integer not null, U integer not null, SN text, SI Boolean)";
  char* err = nullptr;
  if (sqlite3_exec(db.handle(), sql, nullptr, nullptr, &err) != SQLITE_OK) {
    base::Status st = base::Status::Fail(err ? err : SqlText(db.handle()));
    sqlite3_free(err);
    return st;
  }
  return {};
}

base::Status InsertData(Db& db, const std::string& n, bool i, int64_t s, int64_t u, const std::string& sn, bool si) {
  Stmt st;
  if (!Prepare(db, "insert into fileLists (N, I, S, U, SN, SI) values(?,?,?,?,?,?)", st)) {
    nvlog::Error("insert error, name={}, subname={}", n, sn);
    return base::Status::Fail(SqlText(db.handle()));
  }
  BindText(st, 1, n);
  sqlite3_bind_int(st.st, 2, i ? 1 : 0);
  sqlite3_bind_int64(st.st, 3, s);
  sqlite3_bind_int64(st.st, 4, u);
  BindText(st, 5, sn);
  sqlite3_bind_int(st.st, 6, si ? 1 : 0);
  base::Status r = Exec(db, st);
  if (!r.ok()) nvlog::Error("insert error, name={}, subname={}: {}", n, sn, r.text);
  return r;
}

std::pair<int64_t, base::Status> QueryDataByName(Db& db, const std::string& n, const std::string& sn) {
  Stmt st;
  if (!Prepare(db, "select * from fileLists where N=? and SN=?", st)) {
    return {-1, base::Status::Fail(SqlText(db.handle()))};
  }
  BindText(st, 1, n);
  BindText(st, 2, sn);
  int64_t count = 0;
  for (;;) {
    int rc = sqlite3_step(st.st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return {-1, base::Status::Fail(SqlText(db.handle()))};
    ++count;
  }
  return {count, {}};
}

base::Result<std::vector<SqlFileList>> QueryData(Db& db) {
  Stmt st;
  if (!Prepare(db, "select * from fileLists order by id", st)) return base::Status::Fail(SqlText(db.handle()));
  std::vector<SqlFileList> rows;
  for (;;) {
    int rc = sqlite3_step(st.st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return base::Status::Fail(SqlText(db.handle()));
    // Columns: id, N, I, S, U, SN, SI; a NULL reads as "" and false.
    rows.push_back({SqlColumnText(st.st, 1), sqlite3_column_int64(st.st, 2) != 0, sqlite3_column_int64(st.st, 3),
                    sqlite3_column_int64(st.st, 4), SqlColumnText(st.st, 5), sqlite3_column_int64(st.st, 6) != 0});
  }
  return rows;
}

bool UpdateSubNode(Db& db, const std::string& n, const std::string& sn, int64_t s, int64_t u) {
  auto [count, qerr] = QueryDataByName(db, n, sn);
  if (count < 0) {
    nvlog::Error("query error({})", qerr.text);
    return false;
  }
  if (count == 0) {
    nvlog::Error("not found tree({},{})", n, sn);
    return false;
  }
  Stmt st;
  if (!Prepare(db, "update fileLists set  S=?, U=? where N=? and SN=?", st)) {
    nvlog::Error("update Prepare error({})", SqlText(db.handle()));
    return false;
  }
  sqlite3_bind_int64(st.st, 1, s);
  sqlite3_bind_int64(st.st, 2, u);
  BindText(st, 3, n);
  BindText(st, 4, sn);
  if (base::Status r = Exec(db, st); !r.ok()) {
    nvlog::Error("update Exec error({})", r.text);
    return false;
  }
  return true;
}

bool DelTreeByName(Db& db, const std::string& n) {
  nvlog::Debug("DelTreeByName, name={}", n);
  Stmt st;
  if (!Prepare(db, "delete from fileLists where N=?", st)) {
    nvlog::Error("DelTreeByName error, name={}", n);
    return false;
  }
  BindText(st, 1, n);
  if (!Exec(db, st).ok()) {
    nvlog::Error("DelTreeByName error, name={}", n);
    return false;
  }
  return true;
}

bool DelSubName(Db& db, const std::string& n, const std::string& sn) {
  nvlog::Debug("DelSubName sql, name={} subName={}", n, sn);
  Stmt st;
  if (!Prepare(db, "delete from fileLists where N=? and SN=?", st)) {
    nvlog::Error("DelSubName error, name={} subName={}", n, sn);
    return false;
  }
  BindText(st, 1, n);
  BindText(st, 2, sn);
  if (!Exec(db, st).ok()) {
    nvlog::Error("DelSubName error, name={} subName={}", n, sn);
    return false;
  }
  return true;
}

int64_t LoadSql(Db& db, fileProcess::FileTree& tree) {
  auto rows = QueryData(db);
  if (!rows.ok()) {
    nvlog::Error("query data error({})", rows.status().text);
    return -1;
  }
  for (const SqlFileList& r : *rows) {
    auto [it, added] = tree.try_emplace(r.Name);
    fileProcess::FileList& e = it->second;
    if (!r.SubName.empty()) {
      e.SubFile[r.SubName] = r.SubIsDIr;
    } else if (added) {
      e.Detail = {r.Name, r.IsDir, r.Size, r.UpdateTime, false};
    }
  }
  return static_cast<int64_t>(rows->size());
}

}  // namespace nvsql
