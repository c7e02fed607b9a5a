// Small pieces shared by the SQLite stores (the user-action log's SQL
// variant, the node engine's file-tree store, the favourites and share
// links): a statement that is finalized on every way out, values bound to
// its "?" placeholders, and columns read back.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace utils {

struct SqlStmt {
  sqlite3_stmt* st = nullptr;
  SqlStmt() = default;
  SqlStmt(const SqlStmt&) = delete;
  SqlStmt& operator=(const SqlStmt&) = delete;
  ~SqlStmt() { sqlite3_finalize(st); }
};

// The text of column `col` of the current row; "" for NULL.
inline std::string SqlColumnText(sqlite3_stmt* st, int col) {
  const unsigned char* p = sqlite3_column_text(st, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, col))) : "";
}

// A flag column: stored as an integer by this program, as "true" or "false"
// by some older writers.
inline bool SqlColumnBool(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) != SQLITE_TEXT) return sqlite3_column_int64(st, col) != 0;
  const std::string t = SqlColumnText(st, col);
  return t == "1" || t == "true" || t == "TRUE" || t == "True";
}

// Binds one value to placeholder `i` (from 1); a text is copied. Integers
// are bound as 64 bits, flags as 0 and 1.
inline int SqlBind(sqlite3_stmt* st, int i, const std::string& v) {
  return sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
inline int SqlBind(sqlite3_stmt* st, int i, int64_t v) { return sqlite3_bind_int64(st, i, v); }
inline int SqlBind(sqlite3_stmt* st, int i, bool v) { return sqlite3_bind_int(st, i, v ? 1 : 0); }

// Binds `values` to the placeholders in order; the first failure's code.
template <class... V>
int SqlBindAll([[maybe_unused]] sqlite3_stmt* st, const V&... values) {
  int i = 0, rc = SQLITE_OK;
  ((rc = rc == SQLITE_OK ? SqlBind(st, ++i, values) : rc), ...);
  return rc;
}

}  // namespace utils
