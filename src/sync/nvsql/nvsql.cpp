/*
 * Stores file-tree rows in SQLite and reads them back, either as a plain list or folded into a
 * tree. The functions that change rows first make a Write, which may open a shared transaction,
 * then a Stmt, which borrows a cached prepared statement. Locals die in reverse order, so the
 * statement is reset before the Write counts itself and perhaps commits. Without a live Batch,
 * each write commits by itself. Error text is read from the handle right after the failing call,
 * since a later call on the same handle replaces it.
 */
#include "sync/nvsql/nvsql.h"

#include <sqlite3.h>

#include <chrono>

#include "core/nvlog/nvlog.h"
#include "core/utils/sqlite_stmt.h"

namespace nvsql {
namespace {

constexpr int kBusyTimeoutMs = 5000;  // another handle of the same file (a loop ending) may hold it briefly

// A failed open can leave no handle at all when SQLite could not allocate one, hence the fallback
// text.
std::string SqlText(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

using utils::SqlColumnText;

// A steady clock, so that a change of the system time neither stretches nor cuts short a batch.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A cached statement in use: reset and unbound on every way out.
struct Stmt {
  sqlite3_stmt* st;
  Stmt(Db& db, const char* sql) : st(db.Statement(sql)) {}
  ~Stmt() {
    if (st) {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
};

// One write of the store, inside the Batch if one is open.
struct Write {
  Db& db;
  explicit Write(Db& d) : db(d) { db.BeforeWrite(); }
  ~Write() { db.AfterWrite(); }
  Write(const Write&) = delete;
  Write& operator=(const Write&) = delete;
};

// Parameters count from 1. SQLITE_TRANSIENT makes SQLite take its own copy, so `v` need not
// outlive the call. An empty string is bound as "" and not as NULL, which `SN=?` would never
// match.
void BindText(Stmt& s, int i, const std::string& v) {
  sqlite3_bind_text(s.st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// Runs a prepared statement that returns no rows.
base::Status Exec(Db& db, Stmt& s) {
  if (sqlite3_step(s.st) != SQLITE_DONE) return base::Status::Fail(SqlText(db.handle()));
  return {};
}

}  // namespace

Db::~Db() {
  // The open batch is committed while the handle still works, and the statements are finalized
  // before the close, because sqlite3_close refuses a handle that still has some.
  CommitBatch();
  for (auto& [sql, st] : statements_) sqlite3_finalize(st);
  sqlite3_close(db_);
}

sqlite3_stmt* Db::Statement(const char* sql) {
  for (auto& [key, st] : statements_) {
    if (key == sql) return st;
  }
  sqlite3_stmt* st = nullptr;
  // A failed prepare is not cached, so the next call with the same literal tries again.
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  statements_.emplace_back(sql, st);
  return st;
}

// Opens the transaction lazily: a batch that writes nothing never takes the write lock. After a
// failed begin `open_` stays false, so the next write tries again.
void Db::BeforeWrite() {
  if (!batching_ || open_) return;
  if (sqlite3_exec(db_, "begin", nullptr, nullptr, nullptr) != SQLITE_OK) {
    nvlog::Error("begin error({})", SqlText(db_));  // the write commits by itself
    return;
  }
  open_ = true;
  writes_ = 0;
  openedMs_ = NowMs();
}

void Db::AfterWrite() {
  if (!open_) return;
  // Failed writes count too. With the default limits the 1000th write commits, or an earlier one
  // that ends 500 ms or more after the begin. Nothing watches the clock between writes.
  if (++writes_ >= Batch::kBatchWrites || NowMs() - openedMs_ >= batchMs_) CommitBatch();
}

void Db::CommitBatch() {
  if (!open_) return;
  // Cleared before the outcome is known: either way this transaction is over, and the next batched
  // write begins a new one.
  open_ = false;
  if (sqlite3_exec(db_, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // What the batch wrote is lost: those entries read as new next time.
    nvlog::Error("commit error({})", SqlText(db_));
    // A failed commit can leave the transaction open, and then the next begin would be refused as
    // nested.
    sqlite3_exec(db_, "rollback", nullptr, nullptr, nullptr);
  }
}

Batch::Batch(Db* db, int64_t maxMs) : db_(db) {
  if (!db_) return;
  db_->batching_ = true;
  db_->batchMs_ = maxMs;
}

Batch::~Batch() {
  if (!db_) return;
  db_->CommitBatch();
  db_->batching_ = false;
}

void Batch::Commit() {
  if (db_) db_->CommitBatch();
}

std::unique_ptr<Db> InitSql(std::string_view driverName, const std::string& dataSourceName) {
  if (driverName != "sqlite3") {
    nvlog::Error("open sql error(sql: unknown driver \"{}\")", driverName);
    return nullptr;
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(dataSourceName.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    nvlog::Error("open sql error({})", SqlText(raw));
    // SQLite usually hands out a handle even when the open fails, and it must be closed. Its
    // message is read first.
    sqlite3_close(raw);
    return nullptr;
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // Where WAL is not possible the file keeps its journal: slower, as sound.
  sqlite3_exec(raw, "pragma journal_mode=WAL; pragma synchronous=NORMAL", nullptr, nullptr, nullptr);
  // From here the Db owns the handle, so the early return below closes it.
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
    // The message was allocated by SQLite and must go back through sqlite3_free, after its text
    // has been copied.
    sqlite3_free(err);
    return st;
  }
  return {};
}

// The table has no unique key besides the id: inserting the same `n` and `sn` twice leaves two
// rows.
base::Status InsertData(Db& db, const std::string& n, bool i, int64_t s, int64_t u, const std::string& sn, bool si) {
  Write w(db);
  Stmt st(db, "insert into fileLists (N, I, S, U, SN, SI) values(?,?,?,?,?,?)");
  if (!st.st) {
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
  Stmt st(db, "select * from fileLists where N=? and SN=?");
  if (!st.st) {
    return {-1, base::Status::Fail(SqlText(db.handle()))};
  }
  BindText(st, 1, n);
  BindText(st, 2, sn);
  int64_t count = 0;
  for (;;) {
    int rc = sqlite3_step(st.st);
    if (rc == SQLITE_DONE) break;
    // A failure midway discards the count so far, so a partial number is never taken for a full
    // one.
    if (rc != SQLITE_ROW) return {-1, base::Status::Fail(SqlText(db.handle()))};
    ++count;
  }
  return {count, {}};
}

base::Result<std::vector<SqlFileList>> QueryData(Db& db) {
  Stmt st(db, "select * from fileLists order by id");
  if (!st.st) return base::Status::Fail(SqlText(db.handle()));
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
  Write w(db);
  // The lookup comes first because an update that matches no row also ends in SQLITE_DONE and
  // would look like success.
  auto [count, qerr] = QueryDataByName(db, n, sn);
  if (count < 0) {
    nvlog::Error("query error({})", qerr.text);
    return false;
  }
  if (count == 0) {
    nvlog::Error("not found tree({},{})", n, sn);
    return false;
  }
  Stmt st(db, "update fileLists set  S=?, U=? where N=? and SN=?");
  if (!st.st) {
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

// Deleting a name that has no rows still returns true.
bool DelTreeByName(Db& db, const std::string& n) {
  nvlog::Debug("DelTreeByName, name={}", n);
  Write w(db);
  Stmt st(db, "delete from fileLists where N=?");
  if (!st.st) {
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
  Write w(db);
  Stmt st(db, "delete from fileLists where N=? and SN=?");
  if (!st.st) {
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

// Folds rows into one entry per name and does not clear `tree` first. A node row fills Detail only
// when it creates the entry, so it has to come before its child rows, and a repeated one changes
// nothing. For example, rows (a, ""), (a, "b"), (a, "") give one entry with one child, yet the
// result is 3.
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
