/*
 * Wraps one SQLite connection per object and prepares a new statement for each operation, which
 * Stmt finalizes on every return. Open hands out the object that owns the connection, and the
 * destructor closes it. Failures come back with SQLite's own message; opening, inserting and
 * deleting also log them, while the read methods leave that to their caller.
 */
#include "core/userLog/sql.h"

#include <sqlite3.h>

#include "core/nvlog/nvlog.h"
#include "core/utils/sqlite_stmt.h"

namespace userLog {
namespace {

// The handle is null when SQLite could not allocate the connection, so there is none to ask for a
// message.
base::Status SqlError(sqlite3* db) { return base::Status::Fail(db ? sqlite3_errmsg(db) : "out of memory"); }

using Stmt = utils::SqlStmt;
using utils::SqlColumnText;

}  // namespace

base::Result<std::unique_ptr<UserLogSql>> UserLogSql::Open(const std::string& path, bool readOnly, bool createTable) {
  sqlite3* db = nullptr;
  int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle to close, and its message has to be copied before the
    // close frees it.
    base::Status st = SqlError(db);
    sqlite3_close(db);
    nvlog::Error("open sql error({})", st.text);
    return st;
  }
  // Waits up to 2 seconds for another connection's lock instead of failing at once.
  sqlite3_busy_timeout(db, 2000);
  // From here on the object owns db, so the early return below closes it as well.
  std::unique_ptr<UserLogSql> out(new UserLogSql(db));
  if (createTable) {
    const char* sql =
        "CREATE TABLE IF NOT EXISTS userlog (ID INTEGER PRIMARY KEY AUTOINCREMENT, Level INTEGER NOT NULL, "
        "Time INTEGER NOT NULL, Username TEXT NOT NULL, Content TEXT NOT NULL)";
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      base::Status st = SqlError(db);
      nvlog::Error("create table error({})", st.text);
      return st;
    }
  }
  return out;
}

UserLogSql::~UserLogSql() { sqlite3_close(db_); }

base::Result<int64_t> UserLogSql::GetUserLogCount() {
  Stmt s;
  if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM userlog", -1, &s.st, nullptr) != SQLITE_OK) return SqlError(db_);
  if (sqlite3_step(s.st) != SQLITE_ROW) return SqlError(db_);
  return static_cast<int64_t>(sqlite3_column_int64(s.st, 0));
}

base::Result<std::vector<LogData>> UserLogSql::Query(const char* sql, int64_t a, int64_t b) {
  Stmt s;
  if (sqlite3_prepare_v2(db_, sql, -1, &s.st, nullptr) != SQLITE_OK) return SqlError(db_);
  // Values bind by number: a is ?1 and b is ?2, wherever they stand in the SQL. The query must
  // select Level, Time, Username and Content in that order.
  sqlite3_bind_int64(s.st, 1, a);
  sqlite3_bind_int64(s.st, 2, b);
  std::vector<LogData> out;
  for (;;) {
    int rc = sqlite3_step(s.st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) break;  // a row that cannot be read: what was read so far
    out.push_back({sqlite3_column_int64(s.st, 0), sqlite3_column_int64(s.st, 1), SqlColumnText(s.st, 2),
                   SqlColumnText(s.st, 3)});
  }
  return out;
}

base::Result<std::vector<LogData>> UserLogSql::GetUserLogData(int64_t skip, int64_t count) {
  return Query("SELECT Level, Time, Username, Content FROM userlog ORDER BY ID DESC LIMIT ?2 OFFSET ?1", skip, count);
}

base::Result<std::vector<LogData>> UserLogSql::NewestOldestFirst(int64_t count) {
  // The inner query picks the newest rows, the outer one turns them oldest first. There is no ?2
  // here, so binding the 0 has no effect.
  return Query(
      "SELECT Level, Time, Username, Content FROM (SELECT * FROM userlog ORDER BY ID DESC LIMIT ?1) ORDER BY ID ASC",
      count, 0);
}

base::Status UserLogSql::InsertUserLogData(int64_t level, int64_t time, const std::string& user,
                                           const std::string& text) {
  Stmt s;
  if (sqlite3_prepare_v2(db_, "INSERT INTO userlog (Level, Time, Username, Content) VALUES (?, ?, ?, ?)", -1, &s.st,
                         nullptr) != SQLITE_OK) {
    base::Status st = SqlError(db_);
    nvlog::Error("Prepare error {}", st.text);
    return st;
  }
  sqlite3_bind_int64(s.st, 1, level);
  sqlite3_bind_int64(s.st, 2, time);
  // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
  sqlite3_bind_text(s.st, 3, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s.st, 4, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(s.st) != SQLITE_DONE) {
    base::Status st = SqlError(db_);
    nvlog::Error("Exec error({})", st.text);
    return st;
  }
  return base::Status::Ok();
}

base::Status UserLogSql::DeleteUserLogData(int64_t cutoff) {
  Stmt s;
  // A row exactly at the cutoff stays, and deleting no rows still counts as success.
  if (sqlite3_prepare_v2(db_, "DELETE FROM userlog WHERE Time < ?", -1, &s.st, nullptr) != SQLITE_OK) {
    base::Status st = SqlError(db_);
    nvlog::Error("Prepare error({})", st.text);
    return st;
  }
  sqlite3_bind_int64(s.st, 1, cutoff);
  if (sqlite3_step(s.st) != SQLITE_DONE) {
    base::Status st = SqlError(db_);
    nvlog::Error("Exec error({})", st.text);
    return st;
  }
  return base::Status::Ok();
}

}  // namespace userLog
