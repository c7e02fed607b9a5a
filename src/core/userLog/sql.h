// The older SQL variant of the user-action log: the table "userlog" of the
// SQLite database log/log.db. The JSON store is the one in use; this store
// serves the one-time import at start and the store kind "sqlite".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/core/status.h"
#include "core/userLog/log.h"

struct sqlite3;

namespace userLog {

class UserLogSql {
 public:
  // Opens the database (created when missing unless `readOnly`); with
  // `createTable` the table is created when it does not exist. Failures are
  // logged ("open sql error(...)", "create table error(...)") and answered.
  static base::Result<std::unique_ptr<UserLogSql>> Open(const std::string& path, bool readOnly, bool createTable);
  ~UserLogSql();

  base::Result<int64_t> GetUserLogCount();
  // Rows ordered by ID from the highest down, skipping `skip`, at most `count`.
  base::Result<std::vector<LogData>> GetUserLogData(int64_t skip, int64_t count);
  // The newest `count` rows, oldest first (the import).
  base::Result<std::vector<LogData>> NewestOldestFirst(int64_t count);
  base::Status InsertUserLogData(int64_t level, int64_t time, const std::string& user, const std::string& text);
  base::Status DeleteUserLogData(int64_t cutoff);

 private:
  explicit UserLogSql(sqlite3* db) : db_(db) {}
  base::Result<std::vector<LogData>> Query(const char* sql, int64_t a, int64_t b);
  sqlite3* db_;
};

}  // namespace userLog
