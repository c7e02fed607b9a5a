/*
 * Tests the user log in its two forms: entries held in memory with a JSON file behind them, and an
 * SQLite table. The in-memory entries, their store path and the clock belong to the whole process,
 * so the fixture points them at a fresh folder and a settable time before a test and undoes clock
 * and entries afterwards. Calls add entries to memory, and a retention pass trims them by age and
 * writes the file. The SQLite test stands apart and uses a database of its own.
 */
#include "core/userLog/log.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/userLog/sql.h"
#include "log_capture.h"

namespace userLog {
namespace {

namespace fs = std::filesystem;

// The time the user log sees. Tests move it forward by hand, and SetUp puts it back.
int64_t gNow = 1'700'000'000;
int64_t FakeNow() { return gNow; }

class UserLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("nv_ulog_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "conf");
    gNow = 1'700'000'000;
    SetClock(FakeNow);
    // The file does not exist yet, so the test starts with no entries. Retention passes take no
    // path: they save to the one loaded here.
    LoadLogDataJson(Store());
  }
  void TearDown() override {
    SetClock(nullptr);
    ResetLogDataJson();
    fs::remove_all(dir_);
  }
  std::string Store() const { return (dir_ / "conf" / "userlog.data").string(); }
  // A missing file gives a text that no store holds, so a failed comparison shows the cause.
  std::string StoreText() const {
    auto r = base::ReadFile(Store());
    return r.ok() ? *r : "<missing>";
  }

  fs::path dir_;
};

// Level 0 reaches only the log, levels 1 to 3 reach the log and the entries, and level 4 is stored
// without a log line. Five calls therefore leave four entries, the first of them from level 1.
TEST_F(UserLogTest, LevelsDecideTheLineAndTheEntry) {
  coretest::LogCapture cap;
  SendUserLog(0, "admin", "debug only");
  SendUserLog(1, "admin", "add mapping({}) success", "web");
  SendUserLog(2, "bob", std::string("login failed(wrong password)"));
  SendUserLog(3, "null", "disk {}", "error");
  SendUserLog(4, "null", "stored silently");
  const std::string t = cap.Text();
  EXPECT_NE(t.find("[D] username:admin, content:debug only"), std::string::npos) << t;
  EXPECT_NE(t.find("[log:userLog.SendUserLog("), std::string::npos);
  EXPECT_NE(t.find("[I] username:admin, content:add mapping(web) success"), std::string::npos);
  EXPECT_NE(t.find("[W] username:bob, content:login failed(wrong password)"), std::string::npos);
  EXPECT_NE(t.find("[E] username:null, content:disk error"), std::string::npos);
  EXPECT_EQ(t.find("stored silently"), std::string::npos);
  auto all = SnapshotLogDataJson();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].Content, "add mapping(web) success");
  EXPECT_EQ(all[0].Time, gNow);
  EXPECT_EQ(all[3].Level, 4);
}

TEST_F(UserLogTest, PagesNewestFirst) {
  for (int i = 0; i < 40; ++i) SendUserLog(1, "u", "entry {}", i);
  struct Case {
    int64_t page;
    size_t count;
    int first;  // content number of the first row, -1 for none
  };
  // With 40 entries and 15 to a page, page 1 holds 39 to 25, page 2 holds 24 to 10 and page 3 the
  // last ten. Pages below 1 act as page 1. The largest page number must give an empty page and not
  // wrap around when it is multiplied by the page size.
  for (const Case& c : {Case{1, 15, 39}, Case{2, 15, 24}, Case{3, 10, 9}, Case{4, 0, -1}, Case{0, 15, 39},
                        Case{-2, 15, 39}, Case{INT64_MAX, 0, -1}}) {
    SCOPED_TRACE(c.page);
    UserLogPage p = GetUserLog(c.page, 15);
    EXPECT_EQ(p.total, 40);
    ASSERT_EQ(p.logs.size(), c.count);
    if (c.first >= 0) {
      EXPECT_EQ(p.logs.front().Content, "entry " + std::to_string(c.first));
    }
  }
  EXPECT_EQ(GetUserLog(3, 15).logs.back().Content, "entry 0");
}

TEST_F(UserLogTest, StoreRefusesEntriesBeyondTheLimitUntilRetention) {
  // The loop runs one past the limit: an add is refused only when the count is already above it,
  // so 100001 entries fit and the next is turned away.
  for (int64_t i = 0; i <= kMaxEntries; ++i) ASSERT_TRUE(AddLogDataJson(1, gNow - 40 * 86400, "u", "old").ok());
  coretest::LogCapture cap;
  base::Status st = AddLogDataJson(1, gNow, "u", "refused");
  EXPECT_EQ(st.text, "log count reach limit(100001, 100000)");
  EXPECT_NE(cap.Text().find("[E] log count reach limit(100001, 100000)"), std::string::npos);
  // The entries are 40 days old and 30 are kept, so the pass empties the log and makes room again.
  RetentionPass(gNow, 30);
  EXPECT_EQ(SnapshotLogDataJson().size(), 0u);
  EXPECT_TRUE(AddLogDataJson(1, gNow, "u", "taken").ok());
}

TEST_F(UserLogTest, RetentionTrimsAndSavesOnlyWhenChanged) {
  AddLogDataJson(1, gNow - 31 * 86400, "a", "too old");
  AddLogDataJson(2, gNow - 29 * 86400, "b", "kept <b>&");
  RetentionPass(gNow, 30);
  // The entry of 31 days is gone, the one of 29 stays, and the characters <, > and & are written
  // as JSON escapes.
  EXPECT_EQ(StoreText(), R"([{"Level":2,"Time":)" + std::to_string(gNow - 29 * 86400) +
                             R"(,"Username":"b","Content":"kept \u003cb\u003e\u0026"}])");
  struct stat st {};
  ASSERT_EQ(stat(Store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // With the file gone, a pass that writes without need would be noticed by the file coming back.
  fs::remove(Store());
  RetentionPass(gNow, 30);  // nothing removed, nothing added: no write
  EXPECT_FALSE(fs::exists(Store()));
  // The store file reads back.
  AddLogDataJson(1, gNow, "c", "new");
  RetentionPass(gNow, 30);
  LoadLogDataJson(Store());
  auto back = SnapshotLogDataJson();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].Content, "kept <b>&");
  EXPECT_EQ(back[1].Username, "c");
}

TEST_F(UserLogTest, UndecodableStoreStartsEmptyAndIsKeptAside) {
  // JSON that breaks off in the middle, as after a write cut short.
  std::ofstream(Store()) << "[{\"Level\":1,";
  coretest::LogCapture cap;
  LoadLogDataJson(Store());
  EXPECT_EQ(SnapshotLogDataJson().size(), 0u);
  EXPECT_NE(cap.Text().find("[E] parse json error([{\"Level\":1,)"), std::string::npos) << cap.Text();
  SendUserLog(1, "u", "after");
  // This save replaces the store, so the unreadable text must by then be in the .bad file.
  RetentionPass(gNow, 30);
  auto bad = base::ReadFile(Store() + ".bad");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(*bad, "[{\"Level\":1,");
  EXPECT_NE(StoreText().find("after"), std::string::npos);
}

// The filter looks at the text alone: half an hour later another user and level do not get it
// through. At exactly 3600 seconds after the first entry it is taken again, so the dropped call
// did not restart the hour.
TEST_F(UserLogTest, CacheUserLogFiltersATextForAnHour) {
  CacheUserLog(1, "alice", "socks5 access");
  gNow += 1800;
  CacheUserLog(2, "bob", "socks5 access");
  CacheUserLog(1, "bob", "other {}", 1);
  EXPECT_EQ(SnapshotLogDataJson().size(), 2u);
  gNow += 1800;
  CacheUserLog(1, "bob", "socks5 access");
  auto all = SnapshotLogDataJson();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].Username, "bob");
}

TEST(UserLogSqlTest, StoreOperations) {
  fs::path dir = fs::temp_directory_path() / ("nv_ulsql_" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto db = UserLogSql::Open((dir / "log.db").string(), false, true);
  ASSERT_TRUE(db.ok()) << db.status().text;
  // The user name holds a quote and an SQL statement. It must be stored as plain data and read
  // back unchanged.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*db)->InsertUserLogData(1, 100 + i, "u'; DROP TABLE userlog; --", "e" + std::to_string(i)).ok());
  EXPECT_EQ(*(*db)->GetUserLogCount(), 5);
  // Skips one entry and takes two, newest first: e4 is passed over, then come e3 and e2.
  auto page = (*db)->GetUserLogData(1, 2);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].Content, "e3");
  EXPECT_EQ((*page)[1].Content, "e2");
  EXPECT_EQ((*page)[0].Username, "u'; DROP TABLE userlog; --");
  // The times run from 100 to 104. Only those below 102 are deleted, so the entry at 102 itself
  // stays and three are left.
  ASSERT_TRUE((*db)->DeleteUserLogData(102).ok());
  EXPECT_EQ(*(*db)->GetUserLogCount(), 3);
  auto newest = (*db)->NewestOldestFirst(2);
  ASSERT_EQ(newest->size(), 2u);
  // The newest two are e3 and e4, given with the older one first.
  EXPECT_EQ((*newest)[0].Content, "e3");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace userLog
