// Two small pieces shared by the SQLite stores (the user-action log's SQL
// variant, the node engine's file-tree store): a statement that is
// finalized on every way out, and a text column read as bytes.
#pragma once

#include <sqlite3.h>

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

}  // namespace utils
