#include "share/file/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/file_util.h"
#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"

namespace file {

namespace {
// How long a request waits for the load at start before it goes on with
// what is there (seconds).
constexpr std::chrono::seconds kLoadWait{60};
// The most of a store's text that a log line quotes (bytes).
constexpr size_t kLoggedTextMax = 4096;
}  // namespace

std::string StorePath(const std::string& rel) {
  std::string dir = utils::GetExePath();
  return dir.empty() ? rel : dir + "/" + rel;
}

std::optional<base::json> LoadStoreFile(const std::string& path, bool* keptAside) {
  *keptAside = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::json::array();
  std::string buf(kStoreMaxSize, '\0');
  size_t got = 0;
  // One read as the file format promises; a short read of a regular file
  // only happens at its end, so loop until the limit or the end.
  while (got < buf.size()) {
    ssize_t n = read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      got = 0;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  auto keepAside = [&] {
    if (std::rename(path.c_str(), (path + ".bad").c_str()) == 0) *keptAside = true;
  };
  if (got == 0) {
    nvlog::Error("read {} err", path);
    keepAside();
    return std::nullopt;
  }
  buf.resize(got);
  base::json j = base::JsonParse(buf);
  if (j.is_null()) return base::json::array();
  if (!j.is_array()) {
    // The text read, cut: a file at the read limit would be a 10 MB log line.
    nvlog::Error("parse json error({})", buf.substr(0, kLoggedTextMax));
    keepAside();
    return std::nullopt;
  }
  return j;
}

base::Status SaveStoreFile(const std::string& path, const base::json& list) {
  base::Status st = base::WriteFileAtomic(path, base::JsonDump(list), 0600);
  if (!st.ok()) {
    std::string text = fmt::format("write {} err", path);
    nvlog::Error("{}: {}", text, st.text);
    return base::Status::Fail(text);
  }
  return st;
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
  sqlite3_stmt* stmt = nullptr;
  // The table name is one of the two this store knows, never outside input.
  const std::string sql = "SELECT * FROM " + table;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    out.emplace();
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      SqlRow row;
      for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) {
        std::optional<std::string> v;
        if (sqlite3_column_type(stmt, i) != SQLITE_NULL) {
          const unsigned char* t = sqlite3_column_text(stmt, i);
          v = std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
        }
        row.cols.emplace_back(sqlite3_column_name(stmt, i), std::move(v));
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
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

void LoadGate::Open() {
  open_ = true;
  cv.notify_all();
}

void LoadGate::Wait(std::unique_lock<std::mutex>& lock) {
  cv.wait_for(lock, kLoadWait, [this] { return open_; });
}

}  // namespace file
