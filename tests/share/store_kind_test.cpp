// The favourites and share-link stores of both store kinds through one set
// of cases: what every operation answers, what the lists show and what the
// kind's own storage (the JSON files, or the tables of conf/norvane.db)
// holds afterwards. Where the kinds answer differently the cases say so.
// Then the opening of the database: older tables, a table that is already
// complete, a database that cannot be opened or whose table cannot be made.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "base/io/file_util.h"
#include "core/log_capture.h"
#include "share/file/collect.h"
#include "share/file/shareLink.h"
#include "share/file/store.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;
using file::CollectFileList;
using file::LinkFileList;

// Read while the program starts, before a fixture has switched the kind, so TearDown can restore
// the mode that was in force and later suites do not inherit a test's choice.
const std::string kBuiltKind = file::FileStoreMode();

// The statements that make the tables as the older store made them.
constexpr const char* kCollectTable =
    "create table collectLists2 (ID integer primary key, Path text not null, Name text not null, "
    "Size integer not null, UpdateTime integer not null, IsDir Boolean not null)";
// InsertLink names no columns in its insert, so its bind calls follow this order exactly. Edit
// comes last here, while LinkFileList holds it between UpdateTime and Count; a column moved or
// added here must be matched there.
constexpr const char* kLinkTable =
    "create table linkLists2 (NO text primary key, Name text not null, Path text not null, Password text, "
    "Size integer not null, ExpireTime integer not null, UpdateTime integer not null, Count integer not null, "
    "IsDir Boolean not null, TargetName text null, Edit integer not null)";

// A small handle of the test's own on a database file.
class TestDb {
 public:
  // Opening creates the file when it is missing, which is how a test seeds a database before the
  // store sees it; the conf folder must exist already. The check is an EXPECT because an ASSERT
  // returns from its function, which a constructor does not allow.
  explicit TestDb(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~TestDb() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    // SQLite allocates the message on failure and leaves it null on success; sqlite3_free accepts
    // both, so one call after the check covers either result.
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // Every row of the statement, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    // A statement that failed to prepare leaves st null, so the loop is skipped and the caller
    // gets no rows besides the recorded failure. Callers that index the first row rely on the
    // statement returning one.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        // The column's text belongs to SQLite and lasts only until the next step, so it is copied
        // at once. A null pointer is how a NULL column arrives; it becomes the word NULL, which
        // keeps it apart from an empty string.
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  // Stores one link as a row of a table made by kLinkTable. It writes past the store under test,
  // so a case can start from values such as a negative count.
  void InsertLink(const LinkFileList& l) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "insert into linkLists2 values (?,?,?,?,?,?,?,?,?,?,?)", -1, &st, nullptr),
              SQLITE_OK);
    // SQLite numbers parameters from 1, so each bind raises i first: the four texts take 1 to 4,
    // the five numbers 5 to 9, TargetName 10 and Edit 11.
    int i = 0;
    for (const std::string* t : {&l.NO, &l.Name, &l.Path, &l.Password})
      sqlite3_bind_text(st, ++i, t->c_str(), -1, SQLITE_TRANSIENT);
    for (int64_t v : {l.Size, l.ExpireTime, l.UpdateTime, l.Count, int64_t{l.IsDir}}) sqlite3_bind_int64(st, ++i, v);
    sqlite3_bind_text(st, ++i, l.TargetName.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, ++i, l.Edit);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Runs each case once per kind, with the kind's name as the parameter. SetUp only prepares the
// folder and the mode; every test calls Load itself, after it has put in place whatever the store
// should find.
class StoreKindTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nv-store-kind-" + std::to_string(getpid()));
    // The process id keeps test processes running at the same time apart, but ids are reused, so a
    // folder left by a run that died is cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "conf");
    // Folder and kind are both set before Load, because loading is what reads the files or opens
    // the database under them.
    file::SetStoreFolderForTest(dir_.string());
    file::SetFileStoreModeForTest(GetParam());
  }
  void TearDown() override {
    file::SetStoreFolderForTest("");
    file::SetFileStoreModeForTest(kBuiltKind);
    fs::remove_all(dir_);
  }
  bool Sql() const { return GetParam() == "sqlite"; }
  std::string Db() const { return (dir_ / "conf" / "norvane.db").string(); }
  std::string Conf(const char* name) const { return (dir_ / "conf" / name).string(); }

  // Puts `links` into the kind's storage (file or table, in this order),
  // then loads both stores.
  void Load(const std::vector<LinkFileList>& links = {}) {
    // Without links nothing is written, so the store meets an empty conf folder, or whatever the
    // test put there itself, and has to make its own files or tables.
    if (!links.empty()) {
      if (Sql()) {
        // The handle lives only in this block, so it is closed before LoadLink opens the same
        // database. Only the links' table is made here; the favourites' table is left to the
        // store.
        TestDb db(Db());
        db.Exec(kLinkTable);
        for (const LinkFileList& l : links) db.InsertLink(l);
      } else {
        // The stream is a temporary that ends with this statement, which flushes and closes the
        // file before LoadLink reads it.
        std::ofstream(Conf("shareLink.data")) << base::json(links).dump();
      }
    }
    file::LoadLink();
    file::LoadCollect();
  }

  // What the kind's storage holds now, in its order.
  template <class T>
  std::vector<T> FromFile(const char* name) const {
    auto text = nv::base::ReadFile(Conf(name));
    // A file not written yet and a file holding null both count as an empty list, so callers
    // compare list sizes without asking whether a save has happened.
    if (!text.ok() || *text == "null") return {};
    return base::json::parse(*text).get<std::vector<T>>();
  }
  // Reads the storage directly instead of asking the store, so a test can tell a change that was
  // really kept from one that lives only in memory.
  std::vector<LinkFileList> StoredLinks() {
    if (!Sql()) return FromFile<LinkFileList>("shareLink.data");
    std::vector<LinkFileList> out;
    TestDb db(Db());
    for (const auto& r : db.Rows("select NO, Name, Path, Password, Size, ExpireTime, UpdateTime, Count, IsDir, "
                                 "TargetName, Edit from linkLists2")) {
      // The values are placed in the struct's order, not the select's: Edit, the last column read,
      // goes in before Count, so r[10] stands ahead of r[7].
      out.push_back({r[0], r[1], r[2], r[3], std::stoll(r[4]), std::stoll(r[5]), std::stoll(r[6]),
                     std::stoll(r[10]), std::stoll(r[7]), r[8] == "1", r[9]});
    }
    return out;
  }
  std::vector<CollectFileList> StoredFavourites() {
    if (!Sql()) return FromFile<CollectFileList>("collect.data");
    std::vector<CollectFileList> out;
    TestDb db(Db());
    // The table has no column for the pinned flag, so IsTop is always filled in as false for this
    // kind.
    for (const auto& r : db.Rows("select Path, Name, Size, UpdateTime, IsDir from collectLists2"))
      out.push_back({r[0], r[1], std::stoll(r[2]), std::stoll(r[3]), r[4] == "1", false});
    return out;
  }

  fs::path dir_;
};

// The parameter becomes the test's suffix, so a failure shows its kind by name instead of by
// index.
INSTANTIATE_TEST_SUITE_P(Kinds, StoreKindTest, ::testing::Values("json", "sqlite"),
                         [](const auto& info) { return info.param; });

// "owner:path" of each favourite, with "*" for a pinned one.
std::vector<std::string> Names(const std::vector<CollectFileList>& list) {
  std::vector<std::string> out;
  for (const CollectFileList& c : list) out.push_back(c.Name + ":" + c.Path + (c.IsTop ? "*" : ""));
  return out;
}

// The steps run in order on one growing list, and later answers depend on earlier ones. Alice ends
// with C:/a, C:/b.txt and the odd path, Bob with his own C:/a; C:/A is added and deleted again.
TEST_P(StoreKindTest, Favourites) {
  Load();
  // Text that would change a statement built by pasting stays a path.
  const std::string odd = "C:/it's \"q\"; drop table collectLists2; --";
  struct Step {
    const char* name;
    std::function<base::Status()> run;
    base::Status json, sql;  // the answer of each kind
  };
  const base::Status ok{0, "success"};
  const Step steps[] = {
      {"add a folder", [] { return file::AddCollect("C:/a", "alice", 0, 1000, true); }, ok, ok},
      {"add a file", [] { return file::AddCollect("C:/b.txt", "alice", 12, 1001, false); }, ok, ok},
      {"add odd text", [&] { return file::AddCollect(odd, "alice", 7, 1002, false); }, ok, ok},
      {"another owner, same path", [] { return file::AddCollect("C:/a", "bob", 0, 1003, true); }, ok, ok},
      {"the same path again", [] { return file::AddCollect("C:/a", "alice", 0, 1004, true); },
       {1004, "exist"}, {1, "exist"}},
      {"case matters", [] { return file::AddCollect("C:/A", "alice", 0, 1005, true); }, ok, ok},
      {"pin", [] { return file::UpdateCollectTop("C:/a", "alice", true); }, ok, ok},
      {"pin again", [] { return file::UpdateCollectTop("C:/a", "alice", true); }, ok, ok},
      {"pin what is not marked", [] { return file::UpdateCollectTop("C:/x", "alice", true); },
       {1, "alice not found C:/x"}, ok},
      {"delete what is not marked", [] { return file::DeleteCollect("C:/x", "alice"); },
       {1, "alice not found C:/x"}, {1, "unexist"}},
      {"delete another owner's", [] { return file::DeleteCollect("C:/b.txt", "bob"); },
       {1, "bob not found C:/b.txt"}, {1, "unexist"}},
      {"delete", [] { return file::DeleteCollect("C:/A", "alice"); }, ok, ok},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    base::Status got = s.run();
    // Both kinds run the same step and only the expected answer differs. Adding a path twice, for
    // example, gives code 1004 from the file and 1 from the table, with the same text.
    const base::Status& want = Sql() ? s.sql : s.json;
    EXPECT_EQ(got.code, want.code);
    EXPECT_EQ(got.text, want.text);
  }
  // The file keeps no pinned-first order of its own: newest first. The table
  // has no pinned flag and answers in its row order.
  using V = std::vector<std::string>;
  // Added in the order a, b.txt, odd, the file's list would read odd, b.txt, a; the pin lifts C:/a
  // to the front. In the table the pin was answered with success but leaves no star and no change
  // of order.
  EXPECT_EQ(Names(file::GetCollect("alice", false)),
            (Sql() ? V{"alice:C:/a", "alice:C:/b.txt", "alice:" + odd}
                   : V{"alice:C:/a*", "alice:" + odd, "alice:C:/b.txt"}));
  // The flag true lists every owner's favourites whatever name is given: nobody owns none, yet all
  // four come back. With false, as for carol below, only the named owner's are listed.
  EXPECT_EQ(Names(file::GetCollect("nobody", true)),
            (Sql() ? V{"alice:C:/a", "alice:C:/b.txt", "alice:" + odd, "bob:C:/a"}
                   : V{"alice:C:/a*", "bob:C:/a", "alice:" + odd, "alice:C:/b.txt"}));
  EXPECT_TRUE(file::GetCollect("carol", false).empty());
  // Unpinned again, the file's order is newest first.
  EXPECT_EQ(file::UpdateCollectTop("C:/a", "alice", false).code, 0);
  EXPECT_EQ(Names(file::GetCollect("alice", false)),
            (Sql() ? V{"alice:C:/a", "alice:C:/b.txt", "alice:" + odd}
                   : V{"alice:" + odd, "alice:C:/b.txt", "alice:C:/a"}));
  // The storage holds the same favourites with every field.
  std::vector<CollectFileList> stored = StoredFavourites();
  ASSERT_EQ(stored.size(), 4u);
  // The file holds Bob's folder, the odd path, b.txt and Alice's folder, newest first, so b.txt is
  // at index 2 and her folder at 3. The table holds rows as added, which puts them at 1 and 0.
  const CollectFileList& file = Sql() ? stored[1] : stored[2];
  EXPECT_EQ(file.Path, "C:/b.txt");
  EXPECT_EQ(file.Name, "alice");
  EXPECT_EQ(file.Size, 12);
  EXPECT_EQ(file.UpdateTime, 1001);
  EXPECT_FALSE(file.IsDir);
  EXPECT_TRUE((Sql() ? stored[0] : stored[3]).IsDir);
  if (Sql()) {
    // The statements' text was never pasted: the table is whole.
    TestDb db(Db());
    EXPECT_EQ(db.Rows("select count(*) from collectLists2")[0][0], "4");
  }
}

// The steps share three links: the seeded old one, which is counted and edited, the broken one,
// which is deleted, and a new one whose id has to be looked up. Bob's link to the same path is
// added on the way, so three links remain at the end.
TEST_P(StoreKindTest, ShareLinks) {
  // Two links made long ago; the second with a count no access can raise.
  const LinkFileList old{"AAAAAAAAAAAAAAA", "alice", "C:/old", "pw", 5, 3, 1000, 4, 2, false, "carol"};  // edit 4, count 2
  const LinkFileList broken{"BBBBBBBBBBBBBBB", "alice", "C:/broken", "", 1, 0, 1000, 0, -1, true, ""};
  Load({old, broken});
  // Taken before the first change, so a time stamped by any later operation is at least this,
  // while the seeded links keep 1000 and fall far below it.
  const int64_t before = static_cast<int64_t>(time(nullptr));
  const base::Status ok{0, "success"};
  ASSERT_EQ(file::AddLink("alice", "C:/new", "", 9, 0, 0, true).code, 0);
  std::string id;
  // AddLink answers only a status, so the new id is found by its path. If the link is missing, id
  // stays empty and the length check stops the test.
  for (const LinkFileList& l : file::GetLink("alice", false))
    if (l.Path == "C:/new") id = l.NO;
  ASSERT_EQ(id.size(), 15u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);

  struct Step {
    const char* name;
    std::function<base::Status()> run;
    base::Status json, sql;
  };
  const base::Status updateFailed{1, "update link failed"}, deleteFailed{1, "delete link failed"};
  // Order matters here too: the password step passes the stored 3 and 4 again so that only the
  // password differs, and the refused calls carry values such as 9 that would show up in the
  // lookups below if they had been applied.
  const Step steps[] = {
      {"the same path again", [] { return file::AddLink("alice", "C:/new", "x", 1, 1, 1, false); },
       {1004, "exist"}, {1004, "exist"}},
      {"another owner, same path", [] { return file::AddLink("bob", "C:/new", "", 1, 0, 0, true); }, ok, ok},
      {"count an access", [] { return file::UpdateLink("AAAAAAAAAAAAAAA"); }, ok, ok},
      {"count an unknown link", [] { return file::UpdateLink("ZZZZZZZZZZZZZZZ"); }, updateFailed, {1, "id unexist"}},
      {"count a broken count", [] { return file::UpdateLink("BBBBBBBBBBBBBBB"); }, ok, {1, "number error"}},
      {"the stored values again", [] { return file::UpdateLinkAttribute("AAAAAAAAAAAAAAA", "alice", "pw", 3, 4); },
       ok, ok},
      {"only the password", [] { return file::UpdateLinkAttribute("AAAAAAAAAAAAAAA", "alice", "new", 3, 4); }, ok, ok},
      {"another owner's name", [] { return file::UpdateLinkAttribute("AAAAAAAAAAAAAAA", "bob", "x", 9, 9); },
       updateFailed, updateFailed},
      {"an unknown link", [] { return file::UpdateLinkAttribute("ZZZZZZZZZZZZZZZ", "alice", "x", 9, 9); },
       updateFailed, {1, "id unexist"}},
      {"the days", [&] { return file::UpdateLinkAttribute(id, "alice", "", 7, 2); }, ok, ok},
      {"delete with another owner's name", [&] { return file::DeleteLink(id, "bob"); }, deleteFailed, deleteFailed},
      {"delete an unknown link", [] { return file::DeleteLink("ZZZZZZZZZZZZZZZ", "alice"); }, deleteFailed,
       {1, "id unexist"}},
      {"delete", [] { return file::DeleteLink("BBBBBBBBBBBBBBB", "alice"); }, ok, ok},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    base::Status got = s.run();
    const base::Status& want = Sql() ? s.sql : s.json;
    EXPECT_EQ(got.code, want.code);
    EXPECT_EQ(got.text, want.text);
  }
  // This gives no answer to compare, so its effect is checked through the count: the link starts
  // at 2, UpdateLink makes it 3 and this makes it 4.
  file::CountLinkDownload("AAAAAAAAAAAAAAA");

  file::LinkLookup a = file::GetLinkByNO("AAAAAAAAAAAAAAA");
  // The count is 1 for a link that was found and 0 for an unknown id; a database that did not open
  // gives -1. The link's fields are worth reading only after this check.
  ASSERT_EQ(a.count, 1);
  EXPECT_EQ(a.link.Count, 4);  // two counted accesses
  EXPECT_EQ(a.link.Password, "new");
  EXPECT_EQ(a.link.ExpireTime, 3);
  EXPECT_EQ(a.link.Edit, 4);
  EXPECT_EQ(a.link.TargetName, "carol");
  // A counted access restarts the validity in the file, never in the table;
  // a new password restarts it in the table only.
  EXPECT_GE(a.link.UpdateTime, before);
  file::LinkLookup missing = file::GetLinkByNO("ZZZZZZZZZZZZZZZ");
  EXPECT_EQ(missing.count, 0);
  EXPECT_EQ(missing.status.text, "not found");
  EXPECT_EQ(file::GetLinkByNO("BBBBBBBBBBBBBBB").count, 0);

  file::LinkLookup made = file::GetLinkByNO(id);
  ASSERT_EQ(made.count, 1);
  EXPECT_EQ(made.link.Name, "alice");
  EXPECT_EQ(made.link.Path, "C:/new");
  EXPECT_EQ(made.link.Size, 9);
  EXPECT_TRUE(made.link.IsDir);
  // The 7 and the 2 come from the step that set the days, replacing the zeros the link was made
  // with. The delete under Bob's name was refused, so the link is still here to be found.
  EXPECT_EQ(made.link.ExpireTime, 7);
  EXPECT_EQ(made.link.Edit, 2);
  EXPECT_EQ(made.link.Count, 0);
  EXPECT_GE(made.link.UpdateTime, before);

  // The file lists newest first, the table in its row order.
  std::vector<std::string> order;
  for (const LinkFileList& l : file::GetLink("nobody", true)) order.push_back(l.Name + ":" + l.Path);
  using V = std::vector<std::string>;
  // New links go in front of the seeded ones in the file, so Bob's, the last added, comes first
  // and the old link last. The table shows the same three in the opposite order.
  EXPECT_EQ(order, (Sql() ? V{"alice:C:/old", "alice:C:/new", "bob:C:/new"}
                          : V{"bob:C:/new", "alice:C:/new", "alice:C:/old"}));
  ASSERT_EQ(file::GetLink("bob", false).size(), 1u);

  // The storage holds what the lookups answered.
  std::vector<LinkFileList> stored = StoredLinks();
  ASSERT_EQ(stored.size(), 3u);
  const LinkFileList& s = Sql() ? stored[0] : stored[2];
  EXPECT_EQ(s.NO, "AAAAAAAAAAAAAAA");
  EXPECT_EQ(s.Password, "new");
  EXPECT_EQ(s.TargetName, "carol");
  EXPECT_EQ(s.Edit, 4);
  if (!Sql()) {
    // Counted downloads are saved beside the answer.
    EXPECT_TRUE(nvtest::WaitUntil([&] { return StoredLinks()[2].Count == 4; }));
  } else {
    EXPECT_EQ(s.Count, 4);
  }
}

// Each link gets exactly one kind of change, so a moved UpdateTime can be traced to it: an access
// for the first, the edit level for the second, the days for the third.
TEST_P(StoreKindTest, ValidityRestartsAsTheKindSays) {
  const LinkFileList a{"AAAAAAAAAAAAAAA", "alice", "C:/a", "", 0, 3, 1000, 0, 0, false, ""};
  const LinkFileList b{"BBBBBBBBBBBBBBB", "alice", "C:/b", "", 0, 3, 1000, 0, 0, false, ""};
  const LinkFileList c{"CCCCCCCCCCCCCCC", "alice", "C:/c", "", 0, 3, 1000, 0, 0, false, ""};
  Load({a, b, c});
  const int64_t before = static_cast<int64_t>(time(nullptr));
  ASSERT_EQ(file::UpdateLink("AAAAAAAAAAAAAAA").code, 0);
  ASSERT_EQ(file::UpdateLinkAttribute("BBBBBBBBBBBBBBB", "alice", "", 3, 1).code, 0);  // only the edit level
  ASSERT_EQ(file::UpdateLinkAttribute("CCCCCCCCCCCCCCC", "alice", "", 4, 0).code, 0);  // the days
  struct Case {
    const char* id;
    bool restartedJson, restartedSql;
  };
  // In the file an access or new days restart the validity and an edit level alone does not. In
  // the table both attribute changes restart it and an access does not.
  for (const Case& k : {Case{"AAAAAAAAAAAAAAA", true, false}, Case{"BBBBBBBBBBBBBBB", false, true},
                        Case{"CCCCCCCCCCCCCCC", true, true}}) {
    SCOPED_TRACE(k.id);
    const int64_t t = file::GetLinkByNO(k.id).link.UpdateTime;
    if (Sql() ? k.restartedSql : k.restartedJson) {
      EXPECT_GE(t, before);
    } else {
      // An exact match with the seeded time shows that the operation left the field alone, not
      // merely that it wrote something old.
      EXPECT_EQ(t, 1000);
    }
  }
}

// ---- A store file that cannot be written ----------------------------------

class FailedSaveTest : public StoreKindTest {};
// Only the file kind runs, because the failure is made by blocking the file's rename. The fixture
// is a type of its own so that it can have its own list of kinds without running the shared cases
// again.
INSTANTIATE_TEST_SUITE_P(Json, FailedSaveTest, ::testing::Values("json"), [](const auto& info) { return info.param; });

// Every change whose save fails answers a failure and leaves the lists as
// they were; once the file can be written again the next change stores the
// lists with nothing of the failed ones.
TEST_P(FailedSaveTest, AFailedSaveLeavesTheListsAsTheyWere) {
  const LinkFileList a{"AAAAAAAAAAAAAAA", "alice", "C:/a", "pw", 1, 3, 1000, 0, 2, false, ""};
  const LinkFileList b{"BBBBBBBBBBBBBBB", "alice", "C:/b", "", 2, 0, 1000, 1, 0, true, ""};
  Load({a, b});
  ASSERT_EQ(file::AddCollect("C:/f", "alice", 0, 1000, true).code, 0);
  ASSERT_EQ(file::AddCollect("C:/g.txt", "alice", 5, 1001, false).code, 0);
  // The flag true lists all owners, and the whole list becomes one string, so a change in any
  // field, in the order or in the number of entries shows up in a single comparison.
  const auto links = [] { return base::json(file::GetLink("", true)).dump(); };
  const auto favourites = [] { return base::json(file::GetCollect("", true)).dump(); };
  const std::string linksBefore = links(), favouritesBefore = favourites();

  // A folder with something in it where each file is: no rename lands.
  for (const char* name : {"shareLink.data", "collect.data"}) {
    // The real file has to go first, since a folder cannot be made under a path that is a plain
    // file. The inner folder matters as well: a rename cannot replace a folder that is not empty.
    fs::remove(Conf(name));
    fs::create_directories(fs::path(Conf(name)) / "in the way");
  }
  const std::string collectFailed = "write " + Conf("collect.data") + " err";
  struct Step {
    const char* name;
    std::function<base::Status()> run;
    base::Status want;
  };
  // Each step would succeed if the file could be written: the paths to add are new, and the links
  // and favourites to change exist under the right owner. The failure can therefore come only from
  // the save, not from a duplicate or a miss.
  const Step steps[] = {
      {"add a link", [] { return file::AddLink("alice", "C:/c", "", 1, 0, 0, false); }, {1, "insert link db failed"}},
      {"change a link", [] { return file::UpdateLinkAttribute("AAAAAAAAAAAAAAA", "alice", "new", 9, 1); },
       {1, "update link failed"}},
      {"count an access", [] { return file::UpdateLink("BBBBBBBBBBBBBBB"); }, {1, "update link failed"}},
      {"delete a link", [] { return file::DeleteLink("AAAAAAAAAAAAAAA", "alice"); }, {1, "delete link failed"}},
      {"add a favourite", [] { return file::AddCollect("C:/h", "alice", 0, 1002, true); },
       {1, "insert collect db failed"}},
      {"pin a favourite", [] { return file::UpdateCollectTop("C:/f", "alice", true); }, {1, collectFailed}},
      {"delete a favourite", [] { return file::DeleteCollect("C:/g.txt", "alice"); }, {1, collectFailed}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const base::Status got = s.run();
    EXPECT_NE(got.code, 0);
    EXPECT_EQ(got.code, s.want.code);
    EXPECT_EQ(got.text, s.want.text);
    // Both lists are compared after every step, so a change that was applied in memory and not
    // taken back is pinned to the step that caused it.
    EXPECT_EQ(links(), linksBefore);
    EXPECT_EQ(favourites(), favouritesBefore);
  }

  for (const char* name : {"shareLink.data", "collect.data"}) fs::remove_all(Conf(name));
  // One change per store is needed, since links and favourites live in separate files, and each
  // save writes its whole list. Anything a failed step had left in memory would be written now.
  ASSERT_EQ(file::UpdateLinkAttribute("BBBBBBBBBBBBBBB", "alice", "pw2", 0, 1).code, 0);
  ASSERT_EQ(file::UpdateCollectTop("C:/g.txt", "alice", true).code, 0);
  std::vector<LinkFileList> stored = StoredLinks();
  ASSERT_EQ(stored.size(), 2u);
  // The failed steps would have left the password new and 9 days on this link, or removed it; it
  // still has pw and 3. The second link's count is still 0, as its failed access was not kept.
  EXPECT_EQ(stored[0].Password, "pw");
  EXPECT_EQ(stored[0].ExpireTime, 3);
  EXPECT_EQ(stored[1].Password, "pw2");
  EXPECT_EQ(stored[1].Count, 0);
  EXPECT_EQ(Names(StoredFavourites()), (std::vector<std::string>{"alice:C:/g.txt*", "alice:C:/f"}));
}

// ---- Opening the database --------------------------------------------------

class SqlOpeningTest : public StoreKindTest {};
// The cases below concern only the database, so the file kind is left out.
INSTANTIATE_TEST_SUITE_P(Sql, SqlOpeningTest, ::testing::Values("sqlite"), [](const auto& info) { return info.param; });

TEST_P(SqlOpeningTest, AddsTheNewerColumnsToAnOlderTable) {
  {
    TestDb db(Db());
    db.Exec("create table linkLists2 (NO text primary key, Name text not null, Path text not null, Password text, "
            "Size integer not null, ExpireTime integer not null, UpdateTime integer not null, Count integer not null, "
            "IsDir Boolean not null)");
    // The values are the awkward ones an older row may hold: a NULL password and the word true in
    // IsDir instead of 1. The lookup below has to turn them into an empty string and a folder.
    db.Exec("insert into linkLists2 values ('AAAAAAAAAAAAAAA', 'alice', 'C:/a', NULL, 3, 0, 1000, 1, 'true')");
  }
  coretest::LogCapture cap;
  Load();
  const std::string log = cap.Text();
  EXPECT_NE(log.find("init shareLinkSql table success"), std::string::npos) << log;
  // Both columns were really missing, so adding them gives no warning. The next test has the
  // opposite case, where the table already has them.
  EXPECT_EQ(log.find("update table("), std::string::npos) << log;
  file::LinkLookup got = file::GetLinkByNO("AAAAAAAAAAAAAAA");
  ASSERT_EQ(got.count, 1) << got.status.text;
  EXPECT_EQ(got.link.TargetName, "");
  EXPECT_EQ(got.link.Edit, 0);
  EXPECT_EQ(got.link.Password, "");
  EXPECT_TRUE(got.link.IsDir);
  // The older row can be changed, and new rows carry the new columns.
  EXPECT_EQ(file::UpdateLinkAttribute("AAAAAAAAAAAAAAA", "alice", "", 0, 5).code, 0);
  TestDb db(Db());
  // Changing the edit level writes the 5 and leaves TargetName as NULL in the table, although the
  // lookup shows that NULL as an empty string.
  EXPECT_EQ(db.Rows("select TargetName, Edit from linkLists2"), (std::vector<std::vector<std::string>>{{"NULL", "5"}}));
  // The favourites' table is there too.
  EXPECT_EQ(db.Rows("select name from sqlite_master where name = 'collectLists2'").size(), 1u);
}

TEST_P(SqlOpeningTest, ATableThatIsCompleteOpensWithAWarning) {
  {
    TestDb db(Db());
    db.Exec(kLinkTable);
    db.Exec(kCollectTable);
  }
  coretest::LogCapture cap;
  Load();
  const std::string log = cap.Text();
  // The store tries to add Edit even when it is there; SQLite refuses with this text, and the
  // store logs it as a warning and goes on. The adds below show that both tables stay usable.
  EXPECT_NE(log.find("[W] update table(duplicate column name: Edit)"), std::string::npos) << log;
  EXPECT_NE(log.find("init shareLinkSql table success"), std::string::npos) << log;
  EXPECT_EQ(file::AddLink("alice", "C:/a", "", 0, 0, 0, false).code, 0);
  EXPECT_EQ(file::AddCollect("C:/a", "alice", 0, 1, false).code, 0);
}

TEST_P(SqlOpeningTest, ANewDatabaseIsTheOwnersOnly) {
  Load();
  struct stat st {};
  ASSERT_EQ(stat(Db().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TestDb db(Db());
  EXPECT_EQ(db.Rows("select name from sqlite_master where type = 'table' order by name"),
            (std::vector<std::vector<std::string>>{{"collectLists2"}, {"linkLists2"}}));
}

TEST_P(SqlOpeningTest, WithoutADatabaseEveryOperationSaysSo) {
  struct Case {
    const char* name;
    std::function<void()> spoil;  // before the load
    const char* logged;
  };
  const Case cases[] = {
      {"the database is a folder", [&] { fs::create_directories(Db()); }, "open sql error("},
      {"the table cannot be made",
       [&] {
         TestDb db(Db());
         db.Exec("create table t (x)");
         // Tables and indexes share one set of names in SQLite, so an index with this name makes
         // the store's create table fail while the database itself opens normally. The table t
         // exists only to carry the index.
         db.Exec("create index collectLists2 on t (x)");
       },
       "create table error("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves a folder at the database's path, and the second needs a file there, so
    // the path is cleared before each case spoils it.
    fs::remove_all(Db());
    c.spoil();
    coretest::LogCapture cap;
    Load();
    const std::string log = cap.Text();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find("Init(drvname=sqlite3, name=" + Db() + ") sql error"), std::string::npos) << log;
    const base::Status nil{1, "localDB is nil"};
    // All six calls run before the first status is checked, so one wrong answer does not keep the
    // others from being tried.
    for (base::Status st : {file::AddCollect("C:/a", "alice", 0, 1, false), file::DeleteCollect("C:/a", "alice"),
                            file::AddLink("alice", "C:/a", "", 0, 0, 0, false), file::UpdateLink("AAAAAAAAAAAAAAA"),
                            file::UpdateLinkAttribute("AAAAAAAAAAAAAAA", "alice", "", 1, 1),
                            file::DeleteLink("AAAAAAAAAAAAAAA", "alice")}) {
      EXPECT_EQ(st.code, nil.code);
      EXPECT_EQ(st.text, nil.text);
    }
    // Pinning is the exception: the table kind has no flag to store and answers success even
    // without a database, as it does for a path that is not marked.
    EXPECT_EQ(file::UpdateCollectTop("C:/a", "alice", true).code, 0);
    file::LinkLookup got = file::GetLinkByNO("AAAAAAAAAAAAAAA");
    // The -1 separates a lookup that could not be made from one that found nothing, which gives 0.
    // The lists below have no such sign and simply come back empty.
    EXPECT_EQ(got.count, -1);
    EXPECT_EQ(got.status.text, "localDB is nil");
    EXPECT_TRUE(file::GetLink("alice", true).empty());
    EXPECT_TRUE(file::GetCollect("alice", true).empty());
  }
}

}  // namespace
