/*
 * Runs the favourites and share-link operations as statements on two SQLite tables. Adding,
 * changing and deleting take a reference to the current database through LocalDB, test with a
 * count or a look-up whether the row is there, and only then change it. The statements go through
 * RunChange, RunCount and RunQuery, which hold the database's own lock for one statement at a
 * time. That lock is free again between the test and the change, so the two belong together only
 * under the caller's lock. One of the load functions must have opened a database before the
 * operations that need one can work.
 */
#include "share/file/sqlStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <optional>
#include <mutex>
#include <utility>

#include "core/nvlog/nvlog.h"
#include "core/utils/sqlite_stmt.h"
#include "core/utils/utils.h"
#include "share/file/store.h"

namespace file::sql {

namespace {

constexpr const char* kDriverName = "sqlite3";
constexpr int64_t kIdLength = 15;
// How long a statement waits for another handle of the file (the command
// line tool, an older copy of the program) to let it go (5000 ms).
constexpr int kBusyTimeoutMs = 5000;

// One open database, closed when the last operation that uses it lets it go.
// Both stores use it at once: a statement runs whole under `lock`, so that
// the error text and the count of changed rows read after it are its own.
class Db {
 public:
  explicit Db(sqlite3* handle) : handle_(handle) {}
  // Runs on whichever thread drops the last reference, which may be a request that was still busy
  // when the database was replaced.
  ~Db() { sqlite3_close(handle_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  sqlite3* handle() const { return handle_; }
  // Not recursive: the Run helpers take it themselves, so none of them may be called by code that
  // holds it, and that includes the `read` function given to RunQuery.
  std::mutex lock;

 private:
  sqlite3* handle_;
};

// Guards the pointer alone and is never held during a statement; statements are kept apart by
// Db::lock.
std::mutex gDbLock;
std::shared_ptr<Db> localDB;  // guarded by gDbLock; empty: no database

// Returns a copy of the pointer, not a reference to it. The copy keeps the database open until the
// caller is done, even if SetLocalDB puts another one in its place meanwhile.
std::shared_ptr<Db> LocalDB() {
  std::lock_guard lock(gDbLock);
  return localDB;
}

// The former database is closed here, unless an operation still holds its copy; then it closes
// when that copy goes.
void SetLocalDB(std::shared_ptr<Db> db) {
  std::lock_guard lock(gDbLock);
  localDB = std::move(db);
}

// sqlite3_errmsg tells of the latest call on the handle, so this must come before any other call
// on it. A null handle is what sqlite3_open_v2 leaves when it cannot allocate one.
base::Status SqlError(sqlite3* h) { return base::Status::Fail(h ? sqlite3_errmsg(h) : "out of memory"); }

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

// ---- Opening ----

std::shared_ptr<Db> OpenDb(const std::string& path) {
  // A new database holds the links' passwords: it is made for the owner only.
  if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  sqlite3* h = nullptr;
  // The empty file made above is a valid new database to SQLite, which keeps its permission. When
  // the file was there already, O_EXCL made the open above fail and its mode stays as it was.
  // FULLMUTEX guards single calls only; a statement and the reading of its error or row count are
  // several calls, hence Db::lock.
  if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    nvlog::Error("open sql error({})", SqlError(h).text);
    // A failed open can still hand back a handle, which carries the error text and has to be
    // closed; closing a null one does nothing.
    sqlite3_close(h);
    return nullptr;
  }
  sqlite3_busy_timeout(h, kBusyTimeoutMs);
  return std::make_shared<Db>(h);
}

// For statements without values or result rows. The error text is read before the lock is let go,
// so it belongs to this statement.
base::Status ExecSql(Db& db, const char* sql) {
  std::lock_guard hold(db.lock);
  if (sqlite3_exec(db.handle(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return SqlError(db.handle());
  return base::Status::Ok();
}

base::Status CreateCollectTable(Db& db) {
  return ExecSql(db,
                 "create table if not exists collectLists2 (ID integer primary key, Path text not null, "
                 "Name text not null, Size integer not null, UpdateTime integer not null, IsDir Boolean not null)");
}

// Path and Name together carry no unique constraint, so only the count in AddLink keeps an owner
// from sharing a path twice. NO is the primary key, so a repeated identifier would make the insert
// fail.
base::Status CreateLinkTable(Db& db) {
  return ExecSql(db,
                 "create table if not exists linkLists2 (NO text primary key, Name text not null, "
                 "Path text not null, Password text, Size integer not null, ExpireTime integer not null, "
                 "UpdateTime integer not null, Count integer not null, IsDir Boolean not null, TargetName text null, "
                 "Edit integer not null)");
}

// Tables of older installations lack the last two columns; on a table that
// has them both statements fail, which is only worth a warning.
void UpdateLinkTable(Db& db) {
  (void)ExecSql(db, "alter table linkLists2 add column TargetName Text");
  // The result of the first statement is dropped so that this one runs in any case: a table may
  // have TargetName and still lack Edit. A failure here does not stop the start.
  if (base::Status st = ExecSql(db, "alter table linkLists2 add column Edit integer"); !st.ok())
    nvlog::Warn("update table({})", st.text);
}

std::shared_ptr<Db> InitCollectSql(const std::string& path) {
  std::shared_ptr<Db> db = OpenDb(path);
  if (!db) return nullptr;
  // SQLite reads the file only when a statement needs it, so this is also the first step that
  // notices a file that is no database. Returning drops the only reference and so closes the
  // handle.
  if (base::Status st = CreateCollectTable(*db); !st.ok()) {
    nvlog::Error("create table error({})", st.text);
    return nullptr;
  }
  return db;
}

std::shared_ptr<Db> InitLinkSql(const std::string& path) {
  std::shared_ptr<Db> db = OpenDb(path);
  if (!db) return nullptr;
  if (base::Status st = CreateLinkTable(*db); !st.ok()) {
    nvlog::Error("create table error({})", st.text);
    return nullptr;
  }
  // Must follow CreateLinkTable: on a new installation there is no table to alter before it.
  UpdateLinkTable(*db);
  nvlog::Info("init shareLinkSql table success");
  return db;
}

// Both stores load through here and each opens its own handle on the same file. With favourites
// loaded first and links second, the favourites go on over the links' handle, which reaches their
// table as well. A failed `init` stores an empty pointer, so a database set by the other load is
// given up too.
void LoadWith(std::shared_ptr<Db> (*init)(const std::string&)) {
  base::Result<bool> supported = utils::SqliteSupportSystem();
  if (!supported.ok() || !*supported) {
    SetLocalDB(nullptr);
    return;
  }
  const std::string path = StorePath("conf/norvane.db");
  std::shared_ptr<Db> db = init(path);
  if (!db) nvlog::Error("Init(drvname={}, name={}) sql error", kDriverName, path);
  SetLocalDB(std::move(db));
}

// ---- Statements ----

// The outcome of a change statement; `prepared` tells which step failed.
struct Change {
  base::Status status;
  bool prepared = false;
  int64_t rows = 0;  // rows changed
};

// Runs one insert, update or delete, with `values` bound to the placeholders in order. The
// statement object is declared after the lock guard and so is destroyed before the lock is
// released.
template <class... V>
Change RunChange(Db& db, const char* sql, const V&... values) {
  std::lock_guard hold(db.lock);
  Change c;
  utils::SqlStmt s;
  if (sqlite3_prepare_v2(db.handle(), sql, -1, &s.st, nullptr) != SQLITE_OK) {
    c.status = SqlError(db.handle());
    return c;
  }
  c.prepared = true;
  // A failed bind skips the step. A change yields no rows, so SQLITE_DONE is its only good end; a
  // file still locked after the busy timeout counts as a failure here.
  if (utils::SqlBindAll(s.st, values...) != SQLITE_OK || sqlite3_step(s.st) != SQLITE_DONE) {
    c.status = SqlError(db.handle());
    return c;
  }
  // Zero is no error: a delete or update whose condition matches nothing ends with an ok status
  // and rows 0. Callers that care must look at `rows` or test beforehand.
  c.rows = sqlite3_changes(db.handle());
  return c;
}

// The number of rows a "select count(*)" counts; -1 and the error when it fails.
template <class... V>
std::pair<int64_t, base::Status> RunCount(Db& db, const char* sql, const V&... values) {
  std::lock_guard hold(db.lock);
  utils::SqlStmt s;
  if (sqlite3_prepare_v2(db.handle(), sql, -1, &s.st, nullptr) != SQLITE_OK ||
      utils::SqlBindAll(s.st, values...) != SQLITE_OK || sqlite3_step(s.st) != SQLITE_ROW) {
    return {-1, SqlError(db.handle())};
  }
  // A count yields exactly one row, with 0 when nothing matches, which is why the step above
  // expects SQLITE_ROW and callers can take any negative number as a failure.
  return {sqlite3_column_int64(s.st, 0), base::Status::Ok()};
}

// The rows of a query, each read by `read`; on a failure the error, with
// the rows read until then left in `out`.
template <class Row, class Read, class... V>
base::Status RunQuery(Db& db, std::vector<Row>& out, Read read, const char* sql, const V&... values) {
  std::lock_guard hold(db.lock);
  utils::SqlStmt s;
  if (sqlite3_prepare_v2(db.handle(), sql, -1, &s.st, nullptr) != SQLITE_OK ||
      utils::SqlBindAll(s.st, values...) != SQLITE_OK) {
    return SqlError(db.handle());
  }
  // The text of a column is valid only until the next step, so `read` has to return a row that
  // owns its copies. The loop ends on SQLITE_DONE or on an error, and `rc` tells which.
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) out.push_back(read(s.st));
  return rc == SQLITE_DONE ? base::Status::Ok() : SqlError(db.handle());
}

// Favourites: the columns after ID, in the table's order.
CollectFileList ReadCollect(sqlite3_stmt* s) {
  CollectFileList c;
  c.Path = utils::SqlColumnText(s, 0);
  c.Name = utils::SqlColumnText(s, 1);
  c.Size = sqlite3_column_int64(s, 2);
  c.UpdateTime = sqlite3_column_int64(s, 3);
  c.IsDir = utils::SqlColumnBool(s, 4);
  return c;
}

// Share links, in the table's order; a NULL TargetName or Edit (rows from
// before those columns) reads as "" and 0.
LinkFileList ReadLink(sqlite3_stmt* s) {
  // The indexes are positions in NV_LINK_COLUMNS, from 0 for NO to 10 for Edit. A column added to
  // or moved in that list has to be moved here too.
  LinkFileList l;
  l.NO = utils::SqlColumnText(s, 0);
  l.Name = utils::SqlColumnText(s, 1);
  l.Path = utils::SqlColumnText(s, 2);
  l.Password = utils::SqlColumnText(s, 3);
  l.Size = sqlite3_column_int64(s, 4);
  l.ExpireTime = sqlite3_column_int64(s, 5);
  l.UpdateTime = sqlite3_column_int64(s, 6);
  l.Count = sqlite3_column_int64(s, 7);
  l.IsDir = utils::SqlColumnBool(s, 8);
  l.TargetName = utils::SqlColumnText(s, 9);
  l.Edit = sqlite3_column_int64(s, 10);
  return l;
}

#define NV_COLLECT_COLUMNS "Path, Name, Size, UpdateTime, IsDir"
// Naming the columns instead of selecting * keeps the indexes of ReadLink right for tables where
// columns were added later. InsertLinkData uses the same list, so its placeholders and values
// follow this order as well.
#define NV_LINK_COLUMNS "NO, Name, Path, Password, Size, ExpireTime, UpdateTime, Count, IsDir, TargetName, Edit"

base::Status ListCollectData(Db& db, const std::string& owner, bool all, std::vector<CollectFileList>& out) {
  if (all) return RunQuery(db, out, ReadCollect, "select " NV_COLLECT_COLUMNS " from collectLists2");
  return RunQuery(db, out, ReadCollect, "select " NV_COLLECT_COLUMNS " from collectLists2 where Name = ?", owner);
}

base::Status InsertCollectData(Db& db, const CollectFileList& c) {
  Change ch = RunChange(db, "insert into collectLists2 (Path, Name, Size, UpdateTime, IsDir) values (?, ?, ?, ?, ?)",
                        c.Path, c.Name, c.Size, c.UpdateTime, c.IsDir);
  if (ch.status.ok()) return ch.status;
  if (ch.prepared) {
    nvlog::Error("insert collect2 error, Path={}", c.Path);
  } else {
    nvlog::Error("insert collect error, Path={}", c.Path);
  }
  return ch.status;
}

// Ok also when no row matched; DeleteCollect therefore counts first to tell a missing favourite.
base::Status DeleteCollectData(Db& db, const std::string& path, const std::string& owner) {
  Change ch = RunChange(db, "delete from collectLists2 where Path = ? and Name = ?", path, owner);
  if (!ch.status.ok()) nvlog::Error("Delete collect error, Path={}", path);
  return ch.status;
}

std::pair<int64_t, base::Status> QueryCollectByPathAndName(Db& db, const std::string& path, const std::string& owner) {
  return RunCount(db, "select count(*) from collectLists2 where Path = ? and Name = ?", path, owner);
}

base::Status ListLinkData(Db& db, const std::string& owner, bool all, std::vector<LinkFileList>& out) {
  if (all) return RunQuery(db, out, ReadLink, "select " NV_LINK_COLUMNS " from linkLists2");
  return RunQuery(db, out, ReadLink, "select " NV_LINK_COLUMNS " from linkLists2 where Name = ?", owner);
}

// Three outcomes: count 1 with the link, 0 for an unknown identifier, -1 when the statement
// failed. NO is the primary key, so the first row is the only one.
LinkLookup GetLinkDataByNO(Db& db, const std::string& id) {
  LinkLookup got;
  std::vector<LinkFileList> rows;
  if (base::Status st = RunQuery(db, rows, ReadLink, "select " NV_LINK_COLUMNS " from linkLists2 where NO = ?", id);
      !st.ok()) {
    got.count = -1;
    got.status = st;
  } else if (rows.empty()) {
    got.status = base::Status::Fail("not found");
  } else {
    got.link = std::move(rows.front());
    got.count = 1;
  }
  return got;
}

base::Status InsertLinkData(Db& db, const LinkFileList& l) {
  // Eleven columns, eleven placeholders, eleven values. Count, IsDir and TargetName come before
  // Edit here, unlike the member order of LinkFileList.
  Change ch = RunChange(db,
                        "insert into linkLists2 (" NV_LINK_COLUMNS ") values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", l.NO,
                        l.Name, l.Path, l.Password, l.Size, l.ExpireTime, l.UpdateTime, l.Count, l.IsDir,
                        l.TargetName, l.Edit);
  if (ch.status.ok()) return ch.status;
  if (ch.prepared) {
    nvlog::Error("insert link2 error, Path={}", l.Path);
  } else {
    nvlog::Error("insert link error, Path={}", l.Path);
  }
  return ch.status;
}

// The rows deleted, or the failure.
base::Result<int64_t> DeleteLinkData(Db& db, const std::string& id, const std::string& owner) {
  Change ch = RunChange(db, "delete from linkLists2 where NO = ? and Name = ?", id, owner);
  if (!ch.status.ok()) {
    nvlog::Error("Delete link error, NO={}, Name={}", id, owner);
    return ch.status;
  }
  return ch.rows;
}

// Writes the count it is given rather than adding to the stored one, so the caller must have read
// the current value under the same lock.
base::Status UpdateLinkData(Db& db, const std::string& id, int64_t count) {
  Change ch = RunChange(db, "update linkLists2 set Count = ? where NO = ?", count, id);
  if (ch.status.ok()) return ch.status;
  if (ch.prepared) {
    nvlog::Error("update Exec error({}, {})", id, ch.status.text);
  } else {
    nvlog::Error("update Prepare error({}, {})", id, ch.status.text);
  }
  return ch.status;
}

// An update that matches no row still answers ok, and the number of rows is not passed on;
// UpdateLinkAttribute compares the owner before calling this.
base::Status UpdateLinkSqlAttribute(Db& db, const std::string& id, const std::string& owner, const std::string& password,
                                    int64_t days, int64_t edit, int64_t now) {
  Change ch = RunChange(db, "update linkLists2 set ExpireTime = ?, Edit = ?, Password = ?, UpdateTime = ? where NO = ? and Name = ?",
                        days, edit, password, now, id, owner);
  if (!ch.status.ok()) nvlog::Error("update link error, NO={}, {}", id, ch.status.text);
  return ch.status;
}

std::pair<int64_t, base::Status> QueryLinkByNO(Db& db, const std::string& id) {
  return RunCount(db, "select count(*) from linkLists2 where NO = ?", id);
}

std::pair<int64_t, base::Status> QueryLinkByPathAndName(Db& db, const std::string& path, const std::string& owner) {
  return RunCount(db, "select count(*) from linkLists2 where Path = ? and Name = ?", path, owner);
}

#undef NV_COLLECT_COLUMNS
#undef NV_LINK_COLUMNS

base::Status NoDb() { return base::Status::Fail("localDB is nil"); }

// The link of `id` for a change: the answers of an unknown identifier, a
// failed lookup and a broken count; nullopt with `*answer` set then.
std::optional<LinkFileList> LinkForChange(Db& db, const std::string& id, base::Status* answer) {
  // The look-up's count is tested before the link's own Count, because after a failed or empty
  // look-up the link is blank and its Count of 0 would pass as valid.
  LinkLookup got = GetLinkDataByNO(db, id);
  if (got.count < 0) {
    nvlog::Error("sql err id({}:{})", id, got.status.text);
    *answer = base::Status::Fail("sql err");
  } else if (got.count == 0) {
    nvlog::Error("id({}) unexist", id);
    *answer = base::Status::Fail("id unexist");
  } else if (got.link.Count < 0) {
    nvlog::Error("number({}) error", got.link.Count);
    *answer = base::Status::Fail("number error");
  } else {
    return std::move(got.link);
  }
  return std::nullopt;
}

}  // namespace

void LoadCollectBySqlite() { LoadWith(InitCollectSql); }
void LoadLinkSqite() { LoadWith(InitLinkSql); }

// ---- Favourites ----

base::Status AddCollect(const std::string& path, const std::string& owner, int64_t size, int64_t added, bool isDir) {
  std::shared_ptr<Db> db = LocalDB();
  if (!db) return NoDb();
  // The table has no unique constraint on path and owner, so this count is what keeps a favourite
  // from being stored twice.
  auto [n, err] = QueryCollectByPathAndName(*db, path, owner);
  if (n < 0) {
    nvlog::Error("AddCollect({}) failed sql error({}, {})", owner, path, err.text);
    return base::Status::Fail("sql error");
  }
  if (n > 0) {
    nvlog::Error("AddCollect({}) failed exist({}, {})", owner, path, n);
    return base::Status::Fail("exist");
  }
  // The last member has no column in the table and is not bound by the insert.
  if (base::Status st = InsertCollectData(*db, CollectFileList{path, owner, size, added, isDir, false}); !st.ok()) {
    nvlog::Error("insert collect db failed({}): {}", path, st.text);
    return base::Status::Fail("insert collect db failed");
  }
  return {0, "success"};
}

base::Status DeleteCollect(const std::string& path, const std::string& owner) {
  std::shared_ptr<Db> db = LocalDB();
  if (!db) return NoDb();
  auto [n, err] = QueryCollectByPathAndName(*db, path, owner);
  if (n < 0) {
    nvlog::Error("DeleteCollect failed sql error({}, {})", path, err.text);
    return base::Status::Fail("sql error");
  }
  if (n == 0) {
    nvlog::Error("DeleteCollect failed unexist({}, {})", path, owner);
    return base::Status::Fail("unexist");
  }
  // Removes every row of this path and owner, should there be more than one.
  if (base::Status st = DeleteCollectData(*db, path, owner); !st.ok()) {
    nvlog::Error("delete collect failed({}): {}", path, st.text);
    return base::Status::Fail(st.text);
  }
  return {0, "success"};
}

base::Status UpdateCollectTop(const std::string&, const std::string&, bool) { return {0, "success"}; }

std::vector<CollectFileList> GetCollect(const std::string& owner, bool all) {
  std::vector<CollectFileList> out;
  std::shared_ptr<Db> db = LocalDB();
  if (!db) return out;
  // After a failure the rows read so far are still returned, so a caller cannot tell a broken list
  // from a short one; only the log does.
  if (base::Status st = ListCollectData(*db, owner, all, out); !st.ok())
    nvlog::Error("GetCollect  failed({}): {}", owner, st.text);
  return out;
}

// ---- Share links ----

base::Status AddLink(const std::string& owner, const std::string& path, const std::string& password, int64_t size,
                     int64_t days, int64_t edit, bool isDir) {
  std::shared_ptr<Db> db = LocalDB();
  if (!db) return NoDb();
  std::string id;
  // Draws until an identifier is free. A failed query has to leave the loop, since going on would
  // repeat it for as long as the database fails.
  for (;;) {
    id = utils::GetRandomString(kIdLength);  // a secure random source
    auto [n, err] = QueryLinkByNO(*db, id);
    if (n < 0) {
      nvlog::Error("sql err id({}:{})", id, err.text);
      return base::Status::Fail("sql err");
    }
    if (n == 0) break;
  }
  // The comparison is exact and case-sensitive, so two spellings of one path count as two shares.
  // Another owner's link to the same path does not match.
  auto [n, err] = QueryLinkByPathAndName(*db, path, owner);
  if (n < 0) {
    nvlog::Error("AddLink({}) failed sql error({}, {})", owner, path, err.text);
    return base::Status::Fail("sql error");
  }
  if (n > 0) {
    nvlog::Error("AddLink({}) failed exist({}, {})", owner, path, n);
    return base::Status::Fail("exist", 1004);
  }
  // The values follow the member order of LinkFileList, where Edit stands before Count: `edit`
  // fills Edit and the 0 starts the download count. Both are integers, so swapping them would
  // still compile.
  const LinkFileList link{id, owner, path, password, size, days, Now(), edit, 0, isDir, ""};
  if (base::Status st = InsertLinkData(*db, link); !st.ok()) {
    nvlog::Error("insert link db failed({}): {}", id, st.text);
    return base::Status::Fail("insert link db failed");
  }
  return {0, "success"};
}

LinkLookup GetLinkByNO(const std::string& id) {
  std::shared_ptr<Db> db = LocalDB();
  // Count -1, not 0, so that a missing database does not look like an unknown identifier.
  if (!db) return LinkLookup{{}, -1, NoDb()};
  return GetLinkDataByNO(*db, id);
}

base::Status UpdateLink(const std::string& id) {
  std::shared_ptr<Db> db = LocalDB();
  if (!db) return NoDb();
  base::Status answer;
  std::optional<LinkFileList> link = LinkForChange(*db, id, &answer);
  if (!link) return answer;
  // With a stored Count of 4 this writes 5. Two calls that both read 4 would both write 5, so the
  // read above and this write need the caller's lock around them.
  if (base::Status st = UpdateLinkData(*db, id, link->Count + 1); !st.ok()) {
    nvlog::Error("update link failed({}): {}", id, st.text);
    return base::Status::Fail("update link failed");
  }
  return {0, "success"};
}

base::Status UpdateLinkAttribute(const std::string& id, const std::string& owner, const std::string& password,
                                 int64_t days, int64_t edit) {
  std::shared_ptr<Db> db = LocalDB();
  if (!db) return NoDb();
  base::Status answer;
  std::optional<LinkFileList> link = LinkForChange(*db, id, &answer);
  if (!link) return answer;
  // Another owner's name matches no row: that is no success.
  if (link->Name != owner) {
    nvlog::Error("update link failed({}): {} not found {}", id, owner, id);
    return base::Status::Fail("update link failed");
  }
  // Saving the same values again writes nothing and leaves UpdateTime alone. Any difference
  // restarts the validity: a link of 7 days whose password is changed on day 5 gets UpdateTime of
  // that day and so runs until day 12.
  if (link->ExpireTime == days && link->Password == password && link->Edit == edit) return {0, "success"};
  if (base::Status st = UpdateLinkSqlAttribute(*db, id, owner, password, days, edit, Now()); !st.ok()) {
    nvlog::Error("update link failed({}): {}", id, st.text);
    return base::Status::Fail("update link failed");
  }
  return {0, "success"};
}

base::Status DeleteLink(const std::string& id, const std::string& owner) {
  std::shared_ptr<Db> db = LocalDB();
  if (!db) return NoDb();
  // Looks for the identifier alone, to answer an unknown link differently from one that belongs to
  // somebody else; the owner is tested by the delete itself.
  auto [n, err] = QueryLinkByNO(*db, id);
  if (n < 0) {
    nvlog::Error("sql err id({}:{})", id, err.text);
    return base::Status::Fail("sql err");
  }
  if (n == 0) {
    nvlog::Error("id({}) unexist", id);
    return base::Status::Fail("id unexist");
  }
  base::Result<int64_t> deleted = DeleteLinkData(*db, id, owner);
  // The status is tested first, as the row count exists only when the delete ran. Zero rows after
  // a successful count means that the owner does not match, or that the row went in between
  // through another handle.
  if (!deleted.ok() || *deleted == 0) {
    // No row of that identifier and owner: nothing was deleted.
    nvlog::Error("delete link failed({}): {}", id, deleted.ok() ? owner + " not found " + id : deleted.status().text);
    return base::Status::Fail("delete link failed");
  }
  return {0, "success"};
}

std::vector<LinkFileList> GetLink(const std::string& owner, bool all) {
  std::vector<LinkFileList> out;
  std::shared_ptr<Db> db = LocalDB();
  // Without a database the list is empty, the same answer as for an owner without links.
  if (!db) return out;
  if (base::Status st = ListLinkData(*db, owner, all, out); !st.ok()) nvlog::Error("GetLink  failed({}): {}", owner, st.text);
  return out;
}

}  // namespace file::sql
