// The older node engine of the real binary: a node pair between two copies
// over the peer file API (new, changed and deleted entries, the peer gone
// for a while, a restart that carries nothing twice, the no-delete model),
// the pair's file-tree store read with sqlite3, the node table file, and the
// node routes as a table of requests.
#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

#include "sync_harness.h"

namespace {

using namespace synctest;
namespace fs = std::filesystem;

constexpr const char* kPeerPassword = "peerpass1";

void SetTime(const fs::path& p, int64_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

struct stat StatOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st;
}

// The store of the node's one pair: the only "*-local.db" in its conf/.
fs::path StoreOf(const Node& node) {
  fs::path found;
  for (const auto& e : fs::directory_iterator(node.Svc() / "conf")) {
    const std::string n = e.path().filename().string();
    if (n.size() > 9 && n.compare(n.size() - 9, 9, "-local.db") == 0) found = e.path();
  }
  return found;
}

// Every row of the store as sqlite3 prints it, "N|I|S|U|SN|SI" in id order.
std::vector<std::string> SqlRows(const fs::path& store) {
  auto [rc, out] = e2e::RunCommand("sqlite3 -separator '|' " + Quote(store.string()) +
                                   " 'select N, I, S, U, SN, SI from fileLists order by id' 2>&1");
  std::vector<std::string> rows;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    if (eol > pos) rows.push_back(out.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return rows;
}

std::string Row(const std::string& n, bool i, int64_t s, int64_t u, const std::string& sn, bool si) {
  return n + "|" + (i ? "1" : "0") + "|" + std::to_string(s) + "|" + std::to_string(u) + "|" + sn + "|" +
         (si ? "1" : "0");
}

class NodeSyncE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::path(tmp_.Dir()) / "data";
    src_ = work_ / "src";
    dst_ = work_ / "dst";
    fs::create_directories(src_);
    fs::create_directories(dst_);
  }
  void StartBoth() {
    peer_.StartNode();
    ASSERT_TRUE(peer_.Up()) << peer_.Output();
    ASSERT_EQ(peer_.Post("/update-syncToken", "-d password=" + std::string(kPeerPassword))["errCode"], 0);
    node_.StartNode();
    ASSERT_TRUE(node_.Up()) << node_.Output();
  }
  // The pair from src to the peer's dst; the older engine's peer token is the
  // second side's user name.
  json AddPair(int model, int period) {
    return node_.Post("/add-node", "--data-urlencode " + Quote("pathA=" + Win(src_)) + " --data-urlencode " +
                                       Quote("pathB=" + Win(dst_)) + " --data-urlencode " +
                                       Quote("addrB=" + peer_.Base()) + " -d usernameB=" + Md5(kPeerPassword) +
                                       " -d passwordB=unused1 -d switch=on -d model=" + std::to_string(model) +
                                       " -d period=" + std::to_string(period));
  }
  json Stats() const {
    return node_.Admin("/get-node?path=" + Win(src_)).Json()["result"];
  }
  std::string State() const {
    json s = Stats();
    return s.is_object() ? s.value("Status", "") : "";
  }
  // Waits for a pass that has ended: the loop waits for its next one.
  bool PassDone() {
    return e2e::WaitUntil([&] { return State() == "wait"; }, 120s);
  }
  bool WaitPassAfter(const std::string& logText, int before) {
    return e2e::WaitUntil([&] { return e2e::CountOf(node_.Output(), logText) > before; }, 120s);
  }
  e2e::Instance tmp_{"nv-nodesync-data"};
  fs::path work_, src_, dst_;
  Node peer_{"nv-nodesync-peer"};
  Node node_{"nv-nodesync-node"};
};

TEST_F(NodeSyncE2ETest, MirrorPairCarriesChangesAndRestartsWithoutCopies) {
  e2e::WriteText(src_ / "new.txt", "new");
  e2e::WriteText(src_ / "folder/inner.txt", "inner");
  fs::create_directories(src_ / "emptydir");
  SetTime(src_ / "new.txt", 1600000000);
  SetTime(src_ / "folder/inner.txt", 1600000100);
  SetTime(src_ / "folder", 1600000200);
  SetTime(src_ / "emptydir", 1600000300);
  StartBoth();

  json add = AddPair(0, 5);
  ASSERT_EQ(add["errCode"], 0) << add;
  EXPECT_EQ(add["result"]["Nodes"]["Name"], Win(src_));
  EXPECT_EQ(add["result"]["Nodes"]["Node2"]["Password"], "***");
  ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::ReadText(dst_ / "new.txt") == "new"; }, 120s))
      << State() << "\n" << node_.Output();
  ASSERT_TRUE(PassDone()) << State();
  EXPECT_EQ(e2e::ReadText(dst_ / "folder/inner.txt"), "inner");
  EXPECT_TRUE(fs::is_directory(dst_ / "emptydir"));
  EXPECT_EQ(StatOf(dst_ / "new.txt").st_mtime, 1600000000);
  json st = Stats();
  EXPECT_EQ(st["TotalCountA"], 4);
  EXPECT_EQ(st["TotalCountB"], -1);
  EXPECT_EQ(st["FileCountA"], 2);
  EXPECT_EQ(st["FolderCountA"], 2);

  // The store: the root, then for each entry in name order the link from
  // its folder and its own row, each folder's children after it.
  const fs::path store = StoreOf(node_);
  ASSERT_FALSE(store.empty());
  EXPECT_EQ(store.parent_path(), node_.Svc() / "conf");
  const std::string r = Win(src_);
  const auto dirSize = [&](const char* rel) { return static_cast<int64_t>(StatOf(src_ / rel).st_size); };
  EXPECT_EQ(SqlRows(store),
            (std::vector<std::string>{
                Row(r, true, 0, 0, "", false),
                Row(r, true, 0, 0, r + "/emptydir", true),
                Row(r + "/emptydir", true, dirSize("emptydir"), 1600000300, "", false),
                Row(r, true, 0, 0, r + "/folder", true),
                Row(r + "/folder", true, dirSize("folder"), 1600000200, "", false),
                Row(r + "/folder", true, 0, 0, r + "/folder/inner.txt", false),
                Row(r + "/folder/inner.txt", false, 5, 1600000100, "", false),
                Row(r, true, 0, 0, r + "/new.txt", false),
                Row(r + "/new.txt", false, 3, 1600000000, "", false),
            }));

  // The node table file: compact, owner only, the pair with the values the
  // routes never set.
  const fs::path table = node_.Svc() / "conf" / "nvsyncnode.cfg";
  EXPECT_EQ(StatOf(table).st_mode & 0777, 0600u);
  json saved = json::parse(e2e::ReadText(table));
  EXPECT_EQ(saved["SyncNodes"][r]["SyncMethod"], 1);
  EXPECT_EQ(saved["SyncNodes"][r]["Channel"], 2);
  EXPECT_EQ(saved["SyncNodes"][r]["Name"], r);

  // A changed file is carried again, its row follows.
  e2e::WriteText(src_ / "new.txt", "changed");
  SetTime(src_ / "new.txt", 1600000500);
  ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::ReadText(dst_ / "new.txt") == "changed"; }, 120s)) << node_.Output();
  ASSERT_TRUE(e2e::WaitUntil([&] {
    auto rows = SqlRows(store);
    return std::find(rows.begin(), rows.end(), Row(r + "/new.txt", false, 7, 1600000500, "", false)) != rows.end();
  }, 60s));

  // A local delete reaches the peer under the mirror model, and its rows go.
  fs::remove(src_ / "folder/inner.txt");
  ASSERT_TRUE(e2e::WaitUntil([&] { return !fs::exists(dst_ / "folder/inner.txt"); }, 120s)) << node_.Output();
  EXPECT_TRUE(fs::exists(dst_ / "folder"));
  ASSERT_TRUE(e2e::WaitUntil([&] {
    auto rows = SqlRows(store);
    return std::none_of(rows.begin(), rows.end(), [](const std::string& row) {
      return row.find("inner.txt") != std::string::npos;
    });
  }, 60s));

  // The peer goes away: a new file is not recorded as carried; once the
  // peer is back the next pass carries it.
  peer_.StopNode();
  const int gone = e2e::CountOf(node_.Output(), "the pass ends here");
  e2e::WriteText(src_ / "late.txt", "late");
  ASSERT_TRUE(WaitPassAfter("the pass ends here", gone)) << node_.Output();
  for (const auto& row : SqlRows(store)) EXPECT_EQ(row.find("late.txt"), std::string::npos) << row;
  EXPECT_TRUE(fs::exists(dst_ / "new.txt"));
  peer_.Restart();
  ASSERT_TRUE(peer_.Up());
  ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::ReadText(dst_ / "late.txt") == "late"; }, 120s)) << node_.Output();
  ASSERT_TRUE(PassDone());

  // A restart: the pair is registered again, now under the no-delete model,
  // with one recorded file deleted meanwhile. Its first pass compares every
  // entry with the peer, carries nothing again and keeps the peer's copy.
  node_.Restart();
  ASSERT_TRUE(node_.Up());
  const std::string before = node_.Output();
  const int uploads = e2e::CountOf(before, "UploadFile syncWay:2 ("), mkdirs = e2e::CountOf(before, "createDir peer(");
  const int skips = e2e::CountOf(before, "Skip deleteObject3");
  fs::remove(src_ / "new.txt");
  ASSERT_EQ(AddPair(2, 60)["errCode"], 0);
  ASSERT_TRUE(WaitPassAfter("Skip deleteObject3", skips)) << node_.Output();
  ASSERT_TRUE(PassDone()) << State();
  const std::string after = node_.Output();
  EXPECT_EQ(e2e::CountOf(after, "UploadFile syncWay:2 ("), uploads) << after.substr(before.size());
  EXPECT_EQ(e2e::CountOf(after, "createDir peer("), mkdirs);
  EXPECT_EQ(e2e::ReadText(dst_ / "new.txt"), "changed");
  EXPECT_NE(after.find("localFileTree:" + r + ", sql count:"), std::string::npos);
  // Models other than mirror hold for the first pass only; the table says so.
  EXPECT_EQ(json::parse(e2e::ReadText(table))["SyncNodes"][r]["Model"], 0);

  // The status page shows the pair waiting for its next pass.
  std::string page = node_.Admin("/file-sync-status?name=x").body;
  EXPECT_NE(page.find("value=\"" + r + "\""), std::string::npos) << page;
  EXPECT_NE(page.find("s后同步"), std::string::npos);
  EXPECT_NE(page.find(peer_.Base() + "@" + Win(dst_)), std::string::npos);
}

TEST_F(NodeSyncE2ETest, RoutesAsTable) {
  node_.StartNode();
  ASSERT_TRUE(node_.Up()) << node_.Output();
  const std::string a = Win(src_), b = Win(dst_);
  const std::string good = "--data-urlencode " + Quote("pathA=" + a) + " --data-urlencode " + Quote("pathB=" + b) +
                           " -d addrB=http://127.0.0.1:1";
  struct Case {
    std::string route;
    std::string args;
    int code;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"/add-node", good + " -d period=4", 1, "period < 5"},
      {"/add-node", good + " -d period=abc", 1, "period < 5"},
      {"/add-node", good + " -d model=3", 1, "model not is 0, 1, 2"},
      {"/add-node", "-d pathB=C:/b -d addrB=x", 1, "pathA is NULL"},
      {"/add-node", "-d pathA=C:/a -d addrB=x", 1, "pathB is NULL"},
      {"/add-node", "-d pathA=C:/a -d pathB=C:/b", 1, "addrB is NULL"},
      // Without period and model, and with the switch text ON: 600, 0, off.
      {"/add-node", good + " -d switch=ON -d model=abc", 0, "success"},
      {"/add-node", good, 1, "node is exist"},
      {"/add-node", "--data-urlencode 'pathA=C:\\data\\' -d pathB=C:/b -d addrB=x -d switch=on", 0, "success"},
      {"/update-node", "-d pathA=C:/nothere -d pathB=C:/b -d addrB=x", 1, "node is unexist"},
      {"/update-node", good + " -d period=30", 0, "success"},
      {"/update-service", "-d action=start", 1, "path is null"},
      {"/update-service", "--data-urlencode " + Quote("path=" + a) + " -d action=Start", 1, "action error"},
      {"/update-service", "-d path=C:/nothere -d action=start", 1, "task (C:/nothere) unexist"},
      {"/update-service", "--data-urlencode " + Quote("path=" + a) + " -d action=start", 0, "success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.args);
    json reply = node_.Post(c.route, c.args);
    EXPECT_EQ(reply["errCode"], c.code) << reply;
    EXPECT_EQ(reply["errMsg"], c.msg) << reply;
  }
  json all = node_.Admin("/get-node").Json();
  ASSERT_EQ(all["errCode"], 0);
  json one = all["result"][a];
  EXPECT_EQ(one["Status"], "off");
  EXPECT_EQ(one["Nodes"]["Period"], 600);  // the statistics keep the record of the first start
  EXPECT_EQ(one["Nodes"]["Model"], 0);
  EXPECT_EQ(one["Nodes"]["Switch"], false);
  EXPECT_EQ(all["result"]["C:/data/"]["Status"], "path is root dir or last character is / or \\");
  json saved = json::parse(e2e::ReadText(node_.Svc() / "conf" / "nvsyncnode.cfg"));
  EXPECT_EQ(saved["SyncNodes"][a]["Period"], 30);
  EXPECT_EQ(saved["SyncNodes"][a]["Switch"], true);
  EXPECT_EQ(node_.Admin("/get-node?path=C:/nothere").Json()["errMsg"], "not found path");

  // delete-node reads its field from a multipart body only, and answers an
  // empty body.
  EXPECT_EQ(node_.Admin("/delete-node", "-X DELETE --data-urlencode 'path=C:/data/'").Json()["errMsg"], "path is null");
  e2e::Reply del = node_.Admin("/delete-node", "-X DELETE -F 'path=C:/data/'");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(node_.Admin("/delete-node", "-X DELETE -F path=C:/nothere").body, "");
  all = node_.Admin("/get-node").Json();
  EXPECT_FALSE(all["result"].contains("C:/data/"));
  EXPECT_TRUE(all["result"].contains(a));

  // Without a session (another loopback address) every route answers the
  // login page and changes nothing.
  for (const std::string& route : {std::string("/get-node"), std::string("/file-sync-status")}) {
    e2e::Reply r = node_.Curl("http://127.0.0.1:" + std::to_string(node_.web()) + route, "127.0.0.2");
    EXPECT_EQ(r.Json().is_object(), false) << route;
    EXPECT_NE(r.body.find("<title>登陆</title>"), std::string::npos) << route << r.body;
  }
  e2e::Reply refused = node_.Curl("-X DELETE -F " + Quote("path=" + a) + " http://127.0.0.1:" +
                                  std::to_string(node_.web()) + "/delete-node", "127.0.0.2");
  EXPECT_NE(refused.body.find("<title>登陆</title>"), std::string::npos);
  EXPECT_TRUE(node_.Admin("/get-node").Json()["result"].contains(a));

  // The status page with the row asked for first.
  std::string page = node_.Admin("/file-sync-status?name=" + a).body;
  EXPECT_NE(page.find("<title>同步状态</title>"), std::string::npos);
  EXPECT_NE(page.find("状态信息"), std::string::npos);
  EXPECT_NE(page.find("未开启同步"), std::string::npos);
}

}  // namespace
