// The file-tree store of one node pair of the older node engine: the pair's
// recorded local tree in a SQLite file ("./conf/" + the pair's store name +
// "-local.db"), table "fileLists" with one node row per entry (N the path,
// I folder, S size, U time, SN "", SI false) and one child row per link from
// a folder to a child (N the folder, I true, S 0, U 0, SN the child, SI the
// child is a folder). Every statement binds its values as parameters.
// Failures are logged at error level where they are decided. A Db belongs to
// one node loop; blocking (worker threads only). The store is a cache the
// next pass rebuilds (an entry missing from it is compared with the peer
// again), so it is kept in WAL mode with synchronous=NORMAL: a crash loses
// at most the last commits, never the file, and a commit costs no fsync.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/status.h"
#include "sync/fileProcess/fileTree.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nvsql {

namespace base = nv::base;

// One row as read back (the id is dropped).
struct SqlFileList {
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
  int64_t UpdateTime = 0;
  std::string SubName;
  bool SubIsDIr = false;
};

class Db {
 public:
  explicit Db(sqlite3* db) : db_(db) {}
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  sqlite3* handle() const { return db_; }
  // The statement of `sql` (a literal: its address is the key), prepared
  // once for this handle; null after a failed prepare.
  sqlite3_stmt* Statement(const char* sql);
  // Around every write: they open and close the transactions of a Batch.
  void BeforeWrite();
  void AfterWrite();

 private:
  friend class Batch;
  void CommitBatch();

  sqlite3* db_;
  std::vector<std::pair<const char*, sqlite3_stmt*>> statements_;
  bool batching_ = false;
  bool open_ = false;  // a transaction of the batch is open
  int writes_ = 0;     // in the open transaction
  int64_t openedMs_ = 0;
  int64_t batchMs_ = 0;
};

// While a Batch lives, the writes to its Db go into shared transactions:
// one is opened by the first write and committed after kBatchWrites writes,
// by the first write after `maxMs`, by Commit, and at the Batch's end. So
// the write lock is held briefly, and a pass costs a commit per batch, not
// one per row. A Batch of a null Db does nothing.
class Batch {
 public:
  static constexpr int kBatchWrites = 1000;
  static constexpr int64_t kBatchMs = 500;
  explicit Batch(Db* db, int64_t maxMs = kBatchMs);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  void Commit();

 private:
  Db* db_;
};

// Opens (creating) the database, then CreateTable. Only the driver
// "sqlite3" is known. None after "open sql error(%v)" or "create table
// error(%v)".
std::unique_ptr<Db> InitSql(std::string_view driverName, const std::string& dataSourceName);
base::Status CreateTable(Db& db);
base::Status InsertData(Db& db, const std::string& n, bool i, int64_t s, int64_t u, const std::string& sn, bool si);
// (matching rows, ok) or (-1, error).
std::pair<int64_t, base::Status> QueryDataByName(Db& db, const std::string& n, const std::string& sn);
// Every row in id order.
base::Result<std::vector<SqlFileList>> QueryData(Db& db);
// With an empty `sn` the entry's node row, else that child row. False after
// "not found tree(%s,%s)" (no such row) or a failed statement.
bool UpdateSubNode(Db& db, const std::string& n, const std::string& sn, int64_t s, int64_t u);
// The node row of `n` and every child row under it, in one statement.
bool DelTreeByName(Db& db, const std::string& n);
bool DelSubName(Db& db, const std::string& n, const std::string& sn);
// Rebuilds `tree` from the rows in id order: the number of rows read, or -1
// after "query data error(%v)".
int64_t LoadSql(Db& db, fileProcess::FileTree& tree);

}  // namespace nvsql
