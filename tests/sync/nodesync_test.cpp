// The older node engine: the file-tree store, the store's file name, the
// node table file, and the compare pass over a real local folder against a
// peer kept in memory (which can stop answering midway) and against this
// node's own peer file API over HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "base/core/json.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/io/runtime.h"
#include "core/header/config.h"
#include "sync/controllers/fileApi.h"
#include "sync/fileProcess/nvsyncnode.h"
#include "sync/fileSync/nodeSync.h"
#include "sync/nvsql/nvsql.h"

namespace {

namespace fs = std::filesystem;
using fileProcess::FileTree;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/nv-nodesync-unit-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(dir_); }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

void WriteFile(const fs::path& p, const std::string& text, int64_t mtime) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// Every row of the store as "N|I|S|U|SN|SI", in id order.
std::vector<std::string> Rows(nvsql::Db& db) {
  std::vector<std::string> out;
  auto rows = nvsql::QueryData(db);
  EXPECT_TRUE(rows.ok());
  if (!rows.ok()) return out;
  for (const auto& r : *rows) {
    out.push_back(r.Name + "|" + (r.IsDir ? "1" : "0") + "|" + std::to_string(r.Size) + "|" +
                  std::to_string(r.UpdateTime) + "|" + r.SubName + "|" + (r.SubIsDIr ? "1" : "0"));
  }
  return out;
}

TEST(NodeTreeStoreTest, RowsRebuildTheTree) {
  TempDir tmp;
  const std::string file = tmp.path() + "/p-local.db";
  EXPECT_EQ(nvsql::InitSql("mysql", file), nullptr);
  auto db = nvsql::InitSql("sqlite3", file);
  ASSERT_NE(db, nullptr);
  FileTree empty;
  EXPECT_EQ(nvsql::LoadSql(*db, empty), 0);
  EXPECT_TRUE(empty.empty());

  // Root, a folder below it with a file; a value with a quote stays a value.
  ASSERT_TRUE(nvsql::InsertData(*db, "C:/r", true, 0, 0, "", false).ok());
  ASSERT_TRUE(nvsql::InsertData(*db, "C:/r", true, 0, 0, "C:/r/d'x", true).ok());
  ASSERT_TRUE(nvsql::InsertData(*db, "C:/r/d'x", true, 4096, 77, "", false).ok());
  ASSERT_TRUE(nvsql::InsertData(*db, "C:/r/d'x", true, 0, 0, "C:/r/d'x/f", false).ok());
  ASSERT_TRUE(nvsql::InsertData(*db, "C:/r/d'x/f", false, 12, 99, "", false).ok());
  // A child row read before its entry's node row leaves an empty record.
  ASSERT_TRUE(nvsql::InsertData(*db, "C:/r/late", true, 0, 0, "C:/r/late/x", false).ok());
  ASSERT_TRUE(nvsql::InsertData(*db, "C:/r/late", true, 5, 5, "", false).ok());

  FileTree tree;
  EXPECT_EQ(nvsql::LoadSql(*db, tree), 7);
  ASSERT_EQ(tree.size(), 4u);
  EXPECT_TRUE(tree["C:/r"].Detail.IsDir);
  EXPECT_EQ(tree["C:/r"].SubFile, (std::map<std::string, bool>{{"C:/r/d'x", true}}));
  EXPECT_EQ(tree["C:/r/d'x"].Detail.Size, 4096);
  EXPECT_EQ(tree["C:/r/d'x/f"].Detail.UpdateTime, 99);
  EXPECT_FALSE(tree["C:/r/d'x/f"].Detail.IsDir);
  EXPECT_FALSE(tree["C:/r/late"].Detail.IsDir);
  EXPECT_EQ(tree["C:/r/late"].Detail.Size, 0);

  EXPECT_TRUE(nvsql::UpdateSubNode(*db, "C:/r/d'x/f", "", 13, 100));
  EXPECT_FALSE(nvsql::UpdateSubNode(*db, "C:/r/none", "", 1, 1));
  EXPECT_EQ(nvsql::QueryDataByName(*db, "C:/r/d'x", "").first, 1);
  // A folder's own rows go; its children's node rows stay for the caller.
  EXPECT_TRUE(nvsql::DelTreeByName(*db, "C:/r/d'x"));
  EXPECT_EQ(nvsql::QueryDataByName(*db, "C:/r/d'x", "").first, 0);
  EXPECT_EQ(nvsql::QueryDataByName(*db, "C:/r/d'x", "C:/r/d'x/f").first, 0);
  EXPECT_EQ(nvsql::QueryDataByName(*db, "C:/r/d'x/f", "").first, 1);
  EXPECT_TRUE(nvsql::DelSubName(*db, "C:/r", "C:/r/d'x"));
  EXPECT_EQ(Rows(*db), (std::vector<std::string>{"C:/r|1|0|0||0", "C:/r/d'x/f|0|13|100||0",
                                                 "C:/r/late|1|0|0|C:/r/late/x|0", "C:/r/late|1|5|5||0"}));
}

// A batch's writes reach the file when it commits (by Commit, when full, at
// its end), seen through a second handle as another loop of the pair would.
TEST(NodeTreeStoreTest, BatchCommitsInBoundedSteps) {
  TempDir tmp;
  const std::string file = tmp.path() + "/p-local.db";
  auto db = nvsql::InitSql("sqlite3", file);
  auto other = nvsql::InitSql("sqlite3", file);
  ASSERT_NE(db, nullptr);
  ASSERT_NE(other, nullptr);
  auto seen = [&] { return Rows(*other).size(); };
  {
    nvsql::Batch none(nullptr);
    none.Commit();
  }
  {
    nvsql::Batch batch(db.get(), int64_t{1} << 40);  // no commit by age on a slow machine
    ASSERT_TRUE(nvsql::InsertData(*db, "C:/r", true, 0, 0, "", false).ok());
    ASSERT_TRUE(nvsql::InsertData(*db, "C:/r", true, 0, 0, "C:/r/a", false).ok());
    EXPECT_EQ(Rows(*db).size(), 2u);  // its own handle reads what it wrote
    EXPECT_EQ(seen(), 0u);
    batch.Commit();
    EXPECT_EQ(seen(), 2u);
    EXPECT_TRUE(nvsql::UpdateSubNode(*db, "C:/r", "", 7, 8));
    EXPECT_TRUE(nvsql::DelSubName(*db, "C:/r", "C:/r/a"));
    // A full batch commits by itself.
    for (int i = 2; i < nvsql::Batch::kBatchWrites; ++i) {
      ASSERT_TRUE(nvsql::InsertData(*db, "C:/r/" + std::to_string(i), false, i, i, "", false).ok());
    }
    EXPECT_EQ(seen(), static_cast<size_t>(nvsql::Batch::kBatchWrites) - 1);
    ASSERT_TRUE(nvsql::InsertData(*db, "C:/r/last", false, 1, 1, "", false).ok());
    EXPECT_TRUE(nvsql::DelTreeByName(*db, "C:/r/2"));
  }
  EXPECT_EQ(seen(), static_cast<size_t>(nvsql::Batch::kBatchWrites) - 1);
  EXPECT_EQ(Rows(*other).front(), "C:/r|1|7|8||0");
  // Without a batch each write commits at once; the file is in WAL mode.
  ASSERT_TRUE(nvsql::InsertData(*db, "C:/r/after", false, 1, 1, "", false).ok());
  EXPECT_EQ(seen(), static_cast<size_t>(nvsql::Batch::kBatchWrites));
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other->handle(), "pragma journal_mode", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
}

TEST(NodeStoreNameTest, NamesNeverLeaveTheFolder) {
  fileSync::SetNodeStoreDirForTesting("./conf/");
  struct Case {
    std::string name;
    std::string want;  // "" when only the rules are checked
  };
  const std::vector<Case> cases = {
      {"pair-1", "./conf/pair-1-local.db"},
      {"C:/data/x", "./conf/C_3A_2Fdata_2Fx-local.db"},
      {"../../etc/passwd", ""},
      {"..", ""},
      {"a\\b", "./conf/a_5Cb-local.db"},
      {"a_2Fb", "./conf/a_5F2Fb-local.db"},  // not the same file as "a/b"
      {"a/b", "./conf/a_2Fb-local.db"},
      {"", ""},
      {std::string(300, 'z'), ""},
      {"名字", ""},
  };
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = fileSync::NodeStoreFileName(c.name);
    if (!c.want.empty()) {
      EXPECT_EQ(file, c.want);
    }
    ASSERT_EQ(file.rfind("./conf/", 0), 0u);
    const std::string base = file.substr(7);
    EXPECT_EQ(base.find('/'), std::string::npos);
    EXPECT_EQ(base.find('\\'), std::string::npos);
    EXPECT_EQ(base.find(".."), std::string::npos);
    EXPECT_LE(base.size(), fileSync::kMaxStoreName + 9);
    EXPECT_TRUE(seen.insert(file).second) << "two names share " << file;
  }
}

TEST(NodeTableFileTest, WholeTableOwnerOnly) {
  TempDir tmp;
  const std::string path = tmp.path() + "/conf/nvsyncnode.cfg";
  fileProcess::SetNodeTablePathForTesting(path);
  {
    std::lock_guard lock(fileProcess::gNodeLock);
    fileProcess::Nodes n;
    n.Name = "C:/a";
    n.Switch = true;
    n.Period = 600;
    n.SyncMethod = 1;
    n.Channel = 2;
    n.Node1.Path = "C:/a";
    n.Node2 = {"http://peer:8866", "C:/b", "token<1>", "pw"};
    n.HttpClient = std::make_shared<gohttp::Client>("http://peer:8866", "C:/b", "token<1>");
    fileProcess::gNvsyncnode.SyncNodes = {{"C:/a", n}};
  }
  ASSERT_TRUE(fileProcess::SetPrivToken("0123456789abcdef0123456789abcdef").ok());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "{\"PrivToken\":\"0123456789abcdef0123456789abcdef\",\"SyncNodes\":{\"C:/a\":{\"Name\":\"C:/a\","
            "\"Switch\":true,\"Period\":600,\"SyncMethod\":1,\"Model\":0,\"Channel\":2,\"WebdavClient\":null,"
            "\"HttpClient\":{\"Addr\":\"http://peer:8866\",\"Path\":\"C:/b\",\"Token\":\"token\\u003c1\\u003e\"},"
            "\"Node1\":{\"Addr\":\"\",\"Path\":\"C:/a\",\"Username\":\"\",\"Password\":\"\"},"
            "\"Node2\":{\"Addr\":\"http://peer:8866\",\"Path\":\"C:/b\",\"Username\":\"token\\u003c1\\u003e\","
            "\"Password\":\"pw\"}}}}");
  // The token survives a start; the pairs do not come back from the file.
  {
    std::lock_guard lock(fileProcess::gNodeLock);
    fileProcess::gNvsyncnode = {};
  }
  fileProcess::LoadPrivToken();
  EXPECT_TRUE(fileProcess::TokenMatches("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(fileProcess::gNvsyncnode.SyncNodes.empty());
  // The console's answers hide both passwords and the token sent.
  fileProcess::Nodes n;
  n.Node1.Password = "a";
  n.Node2.Password = "b";
  n.HttpClient = std::make_shared<gohttp::Client>("x", "y", "secret");
  const std::string shown = nv::base::JsonDump(fileProcess::NodesJson(n, true));
  EXPECT_EQ(shown.find("secret"), std::string::npos);
  EXPECT_EQ(shown.find("\"b\""), std::string::npos);
}

// A peer in memory: path -> entry, with every operation logged. After
// `reachable` stats it stops answering, as a peer that went away.
class FakePeer : public fileSync::PeerOps {
 public:
  struct Entry {
    bool isDir = false;
    int64_t modTime = 0;
    std::string content;
  };
  std::map<std::string, Entry> files;
  std::vector<std::string> ops;
  int reachable = 1 << 30;
  std::set<std::string> refuseRemove;

  fileSync::PeerEntry Stat(const std::string& path) override {
    if (reachable-- <= 0) return {fileSync::PeerEntry::kUnreachable};
    auto it = files.find(path);
    if (it == files.end()) return {fileSync::PeerEntry::kMissing};
    return {fileSync::PeerEntry::kExists, it->second.isDir, it->second.modTime};
  }
  base::Status Mkdir(const std::string& path) override {
    ops.push_back("mkdir " + path);
    files[path] = {true, 0, ""};
    return {};
  }
  base::Status Remove(const std::string& path) override {
    ops.push_back("remove " + path);
    if (refuseRemove.count(path)) return base::Status::Fail("refused");
    for (auto it = files.begin(); it != files.end();) {
      it = (it->first == path || it->first.rfind(path + "/", 0) == 0) ? files.erase(it) : std::next(it);
    }
    return {};
  }
  base::Status Upload(const std::string& remote, const std::string& local) override {
    ops.push_back("upload " + remote);
    const std::string native = local.substr(2);  // "C:/x" -> "/x"
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0) return base::Status::Fail("stat failed");
    std::ifstream in(native, std::ios::binary);
    files[remote] = {false, static_cast<int64_t>(st.st_mtime),
                     std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
    return {};
  }
};

class NodePassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = fs::path(tmp_.path()) / "local";
    fs::create_directories(local_);
    root_ = "C:" + local_.string();
    db_ = nvsql::InitSql("sqlite3", tmp_.path() + "/pair-local.db");
    ASSERT_NE(db_, nullptr);
    fileSync::InitFileTree(db_.get(), tree_, root_);
  }
  base::Status Pass(int64_t model, bool firstPass) {
    return fileSync::ListCurFiles("pair", model, db_.get(), root_, root_, kPeerRoot, tree_, peer_, firstPass);
  }
  // The tree as the store holds it, rebuilt from its rows.
  FileTree Reloaded() {
    FileTree t;
    nvsql::LoadSql(*db_, t);
    return t;
  }
  std::string L(const std::string& rel) const { return root_ + "/" + rel; }
  static std::string R(const std::string& rel) { return std::string(kPeerRoot) + "/" + rel; }
  static constexpr const char* kPeerRoot = "D:/peer";
  TempDir tmp_;
  fs::path local_;
  std::string root_;
  std::unique_ptr<nvsql::Db> db_;
  FileTree tree_;
  FakePeer peer_;
};

TEST_F(NodePassTest, CarriesNewChangedAndDeletedEntriesUnderMirror) {
  WriteFile(local_ / "a.txt", "a", 1000);
  WriteFile(local_ / "d/b.txt", "bb", 2000);
  fs::create_directories(local_ / "empty");
  ASSERT_TRUE(Pass(0, true).ok());
  EXPECT_EQ(peer_.ops, (std::vector<std::string>{"upload " + R("a.txt"), "mkdir " + R("d"), "upload " + R("d/b.txt"),
                                                 "mkdir " + R("empty")}));
  EXPECT_EQ(peer_.files[R("d/b.txt")].content, "bb");
  // The store holds the root, three entries below it and one below d: the
  // rows rebuild the same tree, and no entry stays marked.
  FileTree back = Reloaded();
  ASSERT_EQ(back.size(), 5u);
  for (const auto& [path, e] : tree_) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(back.count(path));
    EXPECT_EQ(back[path].SubFile, e.SubFile);
    EXPECT_EQ(back[path].Detail.UpdateTime, e.Detail.UpdateTime);
    EXPECT_FALSE(e.Detail.MarkFlag);
  }

  // Nothing changed: a later pass asks the peer nothing.
  peer_.ops.clear();
  ASSERT_TRUE(Pass(0, false).ok());
  EXPECT_TRUE(peer_.ops.empty());

  // A changed time is carried again; a deleted file and folder leave the peer.
  WriteFile(local_ / "a.txt", "a2", 1500);
  fs::remove_all(local_ / "d");
  ASSERT_TRUE(Pass(0, false).ok());
  EXPECT_EQ(peer_.ops, (std::vector<std::string>{"upload " + R("a.txt"), "remove " + R("d")}));
  EXPECT_EQ(peer_.files[R("a.txt")].content, "a2");
  back = Reloaded();
  EXPECT_EQ(back.count(L("d")), 0u);
  EXPECT_EQ(back.count(L("d/b.txt")), 0u);
  EXPECT_EQ(back[L("a.txt")].Detail.UpdateTime, 1500);
  EXPECT_EQ(back[root_].SubFile, (std::map<std::string, bool>{{L("a.txt"), false}, {L("empty"), true}}));
}

TEST_F(NodePassTest, DeletionsFollowTheModel) {
  WriteFile(local_ / "keep.txt", "k", 1000);
  WriteFile(local_ / "gone.txt", "g", 1000);
  ASSERT_TRUE(Pass(0, true).ok());
  fs::remove(local_ / "gone.txt");
  struct Case {
    int64_t model;
    bool removed;
  };
  for (const Case& c : {Case{2, false}, Case{1, false}, Case{0, true}}) {
    SCOPED_TRACE(c.model);
    peer_.ops.clear();
    ASSERT_TRUE(Pass(c.model, false).ok());
    EXPECT_EQ(peer_.files.count(R("gone.txt")), c.removed ? 0u : 1u);
    EXPECT_EQ(Reloaded().count(L("gone.txt")), c.removed ? 0u : 1u);
  }
  // A refused removal keeps the record, so the next pass asks again.
  WriteFile(local_ / "stuck.txt", "s", 1000);
  ASSERT_TRUE(Pass(0, false).ok());
  fs::remove(local_ / "stuck.txt");
  peer_.refuseRemove.insert(R("stuck.txt"));
  ASSERT_TRUE(Pass(0, false).ok());
  ASSERT_TRUE(Pass(0, false).ok());
  EXPECT_EQ(std::count(peer_.ops.begin(), peer_.ops.end(), "remove " + R("stuck.txt")), 2);
  EXPECT_EQ(Reloaded().count(L("stuck.txt")), 1u);
}

TEST_F(NodePassTest, PeerGoneMidwayRecordsOnlyWhatItConfirmed) {
  for (const char* f : {"1.txt", "2.txt", "3.txt", "4.txt"}) WriteFile(local_ / f, f, 1000);
  WriteFile(local_ / "z/5.txt", "5", 1000);
  ASSERT_TRUE(Pass(0, true).ok());
  const std::vector<std::string> before = Rows(*db_);
  // Every file changes and one is deleted; the peer answers two stats, then
  // goes away.
  for (const char* f : {"1.txt", "2.txt", "3.txt"}) WriteFile(local_ / f, "new", 2000);
  WriteFile(local_ / "z/5.txt", "5new", 2000);
  fs::remove(local_ / "4.txt");
  peer_.ops.clear();
  peer_.reachable = 2;
  EXPECT_FALSE(Pass(0, false).ok());
  EXPECT_EQ(peer_.ops, (std::vector<std::string>{"upload " + R("1.txt"), "upload " + R("2.txt")}));
  FileTree back = Reloaded();
  EXPECT_EQ(back[L("1.txt")].Detail.UpdateTime, 2000);
  EXPECT_EQ(back[L("2.txt")].Detail.UpdateTime, 2000);
  EXPECT_EQ(back[L("3.txt")].Detail.UpdateTime, 1000);    // not reached: as before
  EXPECT_EQ(back[L("z/5.txt")].Detail.UpdateTime, 1000);  // below the stop: as before
  EXPECT_EQ(back.count(L("4.txt")), 1u);                  // not seen is not deleted
  EXPECT_EQ(peer_.files.count(R("4.txt")), 1u);
  for (const auto& [path, e] : tree_) EXPECT_FALSE(e.Detail.MarkFlag) << path;
  EXPECT_NE(Rows(*db_), before);

  // Back again: the next pass carries the rest and the deletion.
  peer_.ops.clear();
  peer_.reachable = 1 << 30;
  ASSERT_TRUE(Pass(0, false).ok());
  EXPECT_EQ(peer_.ops, (std::vector<std::string>{"upload " + R("3.txt"), "upload " + R("z/5.txt"),
                                                 "remove " + R("4.txt")}));
  EXPECT_EQ(peer_.files[R("z/5.txt")].content, "5new");
}

TEST_F(NodePassTest, KindChangesAndFirstPassModels) {
  // A peer that already holds everything, one file at another size but the
  // same time: the first pass under add-only carries nothing.
  WriteFile(local_ / "same.txt", "local", 1000);
  fs::create_directories(local_ / "dir");
  peer_.files[R("same.txt")] = {false, 1000, "peer copy of another size"};
  peer_.files[R("dir")] = {true, 5, ""};
  ASSERT_TRUE(Pass(1, true).ok());
  EXPECT_TRUE(peer_.ops.empty());
  EXPECT_EQ(Reloaded().count(L("same.txt")), 1u);

  // A folder standing on the peer where a file belongs, whose removal is
  // refused: the file is not recorded and is tried again.
  WriteFile(local_ / "f", "file", 1000);
  peer_.files[R("f")] = {true, 0, ""};
  peer_.refuseRemove.insert(R("f"));
  ASSERT_TRUE(Pass(0, false).ok());
  EXPECT_EQ(Reloaded().count(L("f")), 0u);
  peer_.refuseRemove.clear();
  ASSERT_TRUE(Pass(0, false).ok());
  EXPECT_EQ(peer_.files[R("f")].content, "file");
  EXPECT_EQ(Reloaded().count(L("f")), 1u);

  // A local folder with a subtree replaced by a file of the same name: the
  // subtree leaves the tree and the store, the peer's folder goes.
  WriteFile(local_ / "dir/x/y.txt", "y", 1000);
  ASSERT_TRUE(Pass(0, false).ok());
  EXPECT_EQ(Reloaded().count(L("dir/x/y.txt")), 1u);
  fs::remove_all(local_ / "dir");
  WriteFile(local_ / "dir", "now a file", 3000);
  peer_.ops.clear();
  ASSERT_TRUE(Pass(0, false).ok());
  EXPECT_EQ(peer_.ops, (std::vector<std::string>{"remove " + R("dir"), "upload " + R("dir")}));
  FileTree back = Reloaded();
  EXPECT_FALSE(back[L("dir")].Detail.IsDir);
  EXPECT_EQ(back.count(L("dir/x")), 0u);
  EXPECT_EQ(back.count(L("dir/x/y.txt")), 0u);
  EXPECT_EQ(peer_.files.count(R("dir/x/y.txt")), 0u);
}

TEST_F(NodePassTest, FileOfTimeZeroIsUploaded) {
  WriteFile(local_ / "epoch.txt", "e", 0);
  ASSERT_TRUE(Pass(0, true).ok());
  EXPECT_EQ(peer_.ops, (std::vector<std::string>{"upload " + R("epoch.txt")}));
  EXPECT_EQ(Reloaded()[L("epoch.txt")].Detail.UpdateTime, 0);
}

// The network threads are joined before static destruction.
class IoThreadsEnv : public ::testing::Environment {
 public:
  void TearDown() override { nv::base::StopIoThreads(); }
};
const auto* const kIoThreadsEnv = ::testing::AddGlobalTestEnvironment(new IoThreadsEnv);

// The pass over HTTP to this node's own peer file API on 127.0.0.1, where
// the small files of each folder are asked ahead of the pass a few at a
// time: the peer and the store end as the pass one entry at a time leaves
// them (the same pass against the in-memory peer, started alike).
class NodePassOverHttpTest : public NodePassTest {
 protected:
  void SetUp() override {
    NodePassTest::SetUp();
    fileProcess::SetNodeTablePathForTesting(tmp_.path() + "/nvsyncnode.cfg");
    ASSERT_TRUE(fileProcess::SetPrivToken("tok").ok());
    {
      std::lock_guard lock(header::gConfigLock);
      header::TotalData.BasicData.FileSwitch = true;
    }
    nv::base::StartIoThreads();
    router_.Post("/check-file-token", controllers::CheckFileToken);
    router_.Post("/file-stat", [this](nv::base::http::Request& q, nv::base::http::Response& r) {
      ++stats_;
      controllers::FileStat(q, r);
    });
    router_.Post("/read-dir", [this](nv::base::http::Request& q, nv::base::http::Response& r) {
      ++listings_;
      controllers::ReadDir(q, r);
    });
    router_.Post("/remove-all", controllers::RemoveAll);
    router_.Post("/mkdir-all", controllers::MkdirAll);
    router_.Post("/upload-http-file", controllers::UploadPost);
    server_ = std::make_unique<nv::base::http::Server>(
        nv::base::IoContext(), [this](nv::base::http::Request& q, nv::base::http::Response& r) { router_.Dispatch(q, r); });
    nv::base::http::ServerOptions opt;
    opt.address = "127.0.0.1";
    ASSERT_TRUE(server_->Start(opt).ok());
    peerDir_ = fs::path(tmp_.path()) / "peer";
    fs::create_directories(peerDir_);
    auto [client, text] = gohttp::NewClient("http://127.0.0.1:" + std::to_string(server_->port()), "", "tok");
    ASSERT_TRUE(client) << text;
    client_ = client;
    http_ = fileSync::ChannelPeer({nullptr, client}, 2);
  }
  void TearDown() override {
    http_.reset();
    if (server_) server_->StopBlocking();
  }
  std::string PeerRoot() const { return "C:" + peerDir_.string(); }
  // A peer entry both peers hold before the pass.
  void OnBothPeers(const std::string& rel, bool isDir, const std::string& content, int64_t mtime) {
    if (isDir) {
      fs::create_directories(peerDir_ / rel);
    } else {
      WriteFile(peerDir_ / rel, content, mtime);
    }
    memory_.files[PeerRoot() + "/" + rel] = {isDir, mtime, content};
  }

  nv::base::http::Router router_;
  std::unique_ptr<nv::base::http::Server> server_;
  std::atomic<int> stats_{0}, listings_{0};  // the file-stat and read-dir requests the peer answered
  fs::path peerDir_;
  std::shared_ptr<gohttp::Client> client_;
  std::unique_ptr<fileSync::PeerOps> http_;
  FakePeer memory_;
};

// A folder listed on the peer answers the stats of its entries only where
// a stat of the entry answers the same: names it does not list are
// missing, folders it lists are folders; whatever else it lists (a link
// whose target is gone is listed, yet a stat of it fails) and names the
// peer reads otherwise are asked one by one.
TEST_F(NodePassOverHttpTest, AListingAnswersOnlyWhatAStatWouldAnswer) {
  WriteFile(peerDir_ / "file", "bytes", 1600000000);
  fs::create_directories(peerDir_ / "folder");
  fs::create_symlink(peerDir_ / "gone", peerDir_ / "dangling");
  fs::create_directory_symlink(peerDir_ / "folder", peerDir_ / "linked");
  WriteFile(peerDir_ / "back\\slash", "a name the peer's path rule splits", 1600000001);
  const char* names[] = {"file", "folder", "dangling", "linked", "back\\slash", "absent"};

  auto listing = fileSync::ChannelPeer({nullptr, client_}, 2);
  listing->Expect(PeerRoot(), true, {});
  ASSERT_EQ(listings_.load(), 1);
  stats_ = 0;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string remote = PeerRoot() + "/" + name;
    const fileSync::PeerEntry got = listing->Stat(remote);
    const fileSync::PeerEntry asked = http_->Stat(remote);  // never listed: one stat each
    EXPECT_EQ(got.state, asked.state);
    EXPECT_EQ(got.isDir, asked.isDir);
    EXPECT_EQ(got.modTime, asked.modTime);
  }
  EXPECT_EQ(http_->Stat(PeerRoot() + "/dangling").state, fileSync::PeerEntry::kMissing);
  // A stat each through the plain channel; the listing asked only for the
  // file, the dangling link and the name with a backslash.
  EXPECT_EQ(stats_.load(), 6 + 1 + 3);
}

TEST_F(NodePassOverHttpTest, FilesAskedAheadLandAsOneByOne) {
  // Files before and after a folder with a subfolder (more of them than the
  // peer is asked ahead at once), and files the peer
  // holds: at the same time (kept), at another time (carried), a folder
  // where a file belongs (replaced), beside a file it lacks.
  std::vector<std::string> files;
  for (int i = 0; i < 120; ++i) files.push_back("a" + std::to_string(1000 + i));
  for (int i = 0; i < 30; ++i) files.push_back("m/" + std::to_string(100 + i));
  for (int i = 0; i < 12; ++i) files.push_back("m/deep/" + std::to_string(100 + i));
  for (int i = 0; i < 40; ++i) files.push_back("z" + std::to_string(1000 + i));
  for (size_t i = 0; i < files.size(); ++i) {
    WriteFile(local_ / files[i], "content of " + files[i], 1600000000 + static_cast<int64_t>(i));
  }
  // A long file first, which the pass carries itself while the small files
  // after it are asked ahead.
  WriteFile(local_ / "a0999", std::string(3 << 20, 'L'), 1600000999);
  fs::create_directories(local_ / "m/empty");
  OnBothPeers("a1000", false, "the peer's own", 1600000000);
  OnBothPeers("a1001", false, "older", 5);
  OnBothPeers("a1002", true, "", 0);
  OnBothPeers("m", true, "", 0);
  // Names that a listing of the peer never shows: one the peer holds at the
  // same time (kept), one it lacks (carried).
  WriteFile(local_ / ".kept", "local dot file", 1650000000);
  OnBothPeers(".kept", false, "the peer's dot file", 1650000000);
  WriteFile(local_ / "m/$carried", "local dollar file", 1650000001);

  // The one-by-one pass, into a store of its own over the same local tree.
  auto serialDb = nvsql::InitSql("sqlite3", tmp_.path() + "/serial-local.db");
  ASSERT_NE(serialDb, nullptr);
  FileTree serialTree;
  fileSync::InitFileTree(serialDb.get(), serialTree, root_);
  ASSERT_TRUE(fileSync::ListCurFiles("pair", 0, serialDb.get(), root_, root_, PeerRoot(), serialTree, memory_, true).ok());

  ASSERT_TRUE(fileSync::ListCurFiles("pair", 0, db_.get(), root_, root_, PeerRoot(), tree_, *http_, true).ok());
  EXPECT_EQ(Rows(*db_), Rows(*serialDb));
  // Each folder with entries to compare was listed once instead of a stat
  // per entry; only the names a listing hides and the two files the peer
  // holds (a1000, a1001) were asked one by one.
  EXPECT_EQ(listings_.load(), 3);  // the root, m and m/deep (m/empty has nothing to compare)
  EXPECT_EQ(stats_.load(), 4);
  for (const auto& [path, e] : memory_.files) {
    SCOPED_TRACE(path);
    const fs::path onPeer = peerDir_ / path.substr(PeerRoot().size() + 1);
    struct stat st {};
    ASSERT_EQ(::stat(onPeer.c_str(), &st), 0);
    EXPECT_EQ(S_ISDIR(st.st_mode), e.isDir);
    if (e.isDir) continue;
    EXPECT_EQ(st.st_mtime, e.modTime);
    std::ifstream in(onPeer, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), e.content);
  }
  EXPECT_EQ(memory_.files[PeerRoot() + "/a1000"].content, "the peer's own");
  EXPECT_EQ(memory_.files[PeerRoot() + "/.kept"].content, "the peer's dot file");
  EXPECT_EQ(memory_.files[PeerRoot() + "/a1001"].content, "content of a1001");
  EXPECT_FALSE(memory_.files[PeerRoot() + "/a1002"].isDir);

  // Add-only on a later first pass: a file of another time is left alone,
  // a missing one is carried.
  WriteFile(local_ / "a1003", "changed here", 1700000000);
  fs::remove(peerDir_ / "a1004");
  FileTree fresh;
  auto freshDb = nvsql::InitSql("sqlite3", tmp_.path() + "/fresh-local.db");
  ASSERT_NE(freshDb, nullptr);
  fileSync::InitFileTree(freshDb.get(), fresh, root_);
  ASSERT_TRUE(fileSync::ListCurFiles("pair", 1, freshDb.get(), root_, root_, PeerRoot(), fresh, *http_, true).ok());
  std::ifstream kept(peerDir_ / "a1003", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), "content of a1003");
  EXPECT_TRUE(fs::exists(peerDir_ / "a1004"));
  EXPECT_EQ(fresh.size(), tree_.size());
}

}  // namespace
