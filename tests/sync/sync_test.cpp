// The sync engine's own pieces without sockets: the WebDAV multistatus
// reader, the path rule, and the task file's reading and writing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/http/router.h"
#include "base/http/server.h"
#include "base/io/runtime.h"
#include "sync/fileSync/singleFileSync.h"
#include "sync/gohttp/httpOper.h"
#include "sync/gohttp/webdav.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;
using nvtest::WaitUntil;

TEST(MultistatusTest, ReadsEntriesOfOkPropstats) {
  const std::string body = R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:">
 <d:response><d:href>http://h:1/dav/a%20b/</d:href>
  <d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>
   <d:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</d:getlastmodified></d:prop>
   <d:status>HTTP/1.1 200 OK</d:status></d:propstat>
  <d:propstat><d:prop><d:getcontentlength/></d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>
 </d:response>
 <x:response xmlns:x="DAV:"><x:href>/dav/a%20b/f.txt</x:href>
  <x:propstat><x:prop><x:resourcetype/><x:getcontentlength>12</x:getcontentlength></x:prop>
   <x:status>HTTP/1.1 200 OK</x:status></x:propstat></x:response>
 <d:response><d:href>/dav/gone</d:href>
  <d:propstat><d:prop/><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response>
</d:multistatus>)";
  auto r = gohttp::ParseMultistatus(body);
  ASSERT_TRUE(r.ok()) << r.status().text;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].hrefPath, "/dav/a b/");
  EXPECT_EQ((*r)[0].entry.name, "a b");
  EXPECT_TRUE((*r)[0].entry.isDir);
  EXPECT_EQ((*r)[0].entry.modTime, 784111777);
  EXPECT_EQ((*r)[1].entry.name, "f.txt");
  EXPECT_FALSE((*r)[1].entry.isDir);
  EXPECT_EQ((*r)[1].entry.size, 12);
  EXPECT_FALSE(gohttp::ParseMultistatus("<d:multistatus xmlns:d=\"DAV:\">").ok());
}

TEST(MultistatusTest, RefusesDeepNesting) {
  std::string body = R"(<d:multistatus xmlns:d="DAV:">)";
  for (int i = 0; i < 100000; ++i) body += "<d:prop>";
  auto r = gohttp::ParseMultistatus(body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().text, "multistatus: nested too deeply");
}

TEST(SyncPathTest, FoldsSeparatorsInOnePass) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {Case{"C:\\data\\x", "C:/data/x"}, Case{"C://a", "C:/a"}, Case{"C:///a", "C://a"},
                        Case{"C:////a", "C://a"}, Case{"\\\\srv\\x", "/srv/x"}, Case{"", ""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fileSync::NormalisePath(c.in), c.want);
  }
}

class TaskFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nvsync-unit-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fileSync::SetConfigPathForTesting(dir_ + "/nvsync.cfg");
    std::unique_lock lock(fileSync::gSyncLock);
    fileSync::GSyncConfig.SyncNode.clear();
    fileSync::GSyncConfig.Switch = false;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& text) { std::ofstream(dir_ + "/nvsync.cfg", std::ios::binary) << text; }
  std::string dir_;
};

TEST_F(TaskFileTest, ReadsMembersWithoutRegardToCase) {
  Write(R"({"switch": true, "syncnode": {"t1": {"localpath": "C:/a", "CHANNEL": 2, "Switch": true,
           "HttpClient": {"Addr": "x"}, "Unknown": 5}}})");
  ASSERT_EQ(fileSync::ReadConfig(), 0);
  EXPECT_TRUE(fileSync::GSyncConfig.Switch.load());
  std::shared_lock lock(fileSync::gSyncLock);
  ASSERT_EQ(fileSync::GSyncConfig.SyncNode.count("t1"), 1u);
  const auto& t = fileSync::GSyncConfig.SyncNode.at("t1");
  EXPECT_EQ(t.Name, "t1");
  EXPECT_EQ(t.LocalPath, "C:/a");
  EXPECT_EQ(t.Channel, 2);
  EXPECT_FALSE(t.HttpClient);  // read back but never used
}

TEST_F(TaskFileTest, RefusesWhatCannotBeRead) {
  struct Case {
    const char* name;
    std::string text;
    int want;
  };
  const std::vector<Case> cases = {
      {"empty", "", -1},
      {"not json", "{", -1},
      {"wrong type", R"({"Switch": "yes"})", -1},
      {"over long", "{\"a\": \"" + std::string(102400, 'x') + "\"}", -1},
      {"null table", R"({"Switch": true, "SyncNode": null})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    EXPECT_EQ(fileSync::ReadConfig(), c.want);
  }
  fs::remove(dir_ + "/nvsync.cfg");
  EXPECT_EQ(fileSync::ReadConfig(), 1);
}

TEST_F(TaskFileTest, WritesTheIndentedForm) {
  {
    std::unique_lock lock(fileSync::gSyncLock);
    fileSync::SyncNodeConfig t;
    t.Name = "b<1>";
    t.RemoteAddr = "http://h/?a&b";
    t.HttpClient = std::make_shared<gohttp::Client>("http://h", "u", "tok");
    fileSync::GSyncConfig.SyncNode["b<1>"] = t;
    fileSync::GSyncConfig.SyncNode["a"].Name = "a";
  }
  fileSync::GSyncConfig.Switch = true;
  ASSERT_EQ(fileSync::SaveConfig(), 0);
  std::ifstream in(dir_ + "/nvsync.cfg");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("{\n    \"Switch\": true,\n    \"SyncNode\": {\n      \"a\": {\n        \"Name\": \"a\",", 0), 0u)
      << text;
  EXPECT_NE(text.find("\"b\\u003c1\\u003e\""), std::string::npos);
  EXPECT_NE(text.find("http://h/?a\\u0026b"), std::string::npos);
  EXPECT_NE(text.find("\"HttpClient\": {\n          \"Addr\": \"http://h\",\n          \"Path\": \"u\",\n          \"Token\": \"tok\"\n        },"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"WebdavClient\": null,"), std::string::npos);
  const std::string tail = "\n      }\n    }\n  }";  // a task, the table, the whole; no final line end
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// The console serves before the engine has read its file: a task added then
// keeps the file's tasks and its switch (a missing file is a first run, on).
TEST_F(TaskFileTest, AChangeBeforeTheStartReadsTheFileFirst) {
  struct Case {
    const char* name;
    std::string file;  // "" for none
    std::vector<std::string> tasks;
  };
  const std::vector<Case> cases = {
      {"a file with a task", R"({"Switch": true, "SyncNode": {"old": {"Name": "old", "LocalPath": "C:/a", "Switch": true}}})",
       {"new", "old"}},
      {"no file", "", {"new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();  // a new folder, the defaults in memory, the file not read yet
    if (!c.file.empty()) Write(c.file);
    ASSERT_TRUE(fileSync::AddSingleFileSyncTask("new", "C:/b", "http://127.0.0.1:1", "/x", "u", "p1").ok());
    EXPECT_TRUE(fileSync::GSyncConfig.Switch.load());
    std::ifstream in(dir_ + "/nvsync.cfg");
    const auto saved = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["Switch"], true);
    std::vector<std::string> names;
    for (const auto& [name, t] : saved["SyncNode"].items()) names.push_back(name);
    EXPECT_EQ(names, c.tasks);
  }
}


// Each task's worker on its own, with local folders and short pauses: a
// local target confirms files it already holds at the same size.
class TaskWorkerTest : public TaskFileTest {
 protected:
  void SetUp() override {
    TaskFileTest::SetUp();
    fileSync::SetWorkerPausesForTesting(10, 10);
    ASSERT_TRUE(fileSync::SyncService()->Start().ok());
  }
  void TearDown() override {
    fileSync::SyncService()->Stop();
    fileSync::SetWorkerPausesForTesting(1000, 5000);
    TaskFileTest::TearDown();
  }
  // A task from src to dst with `n` files that dst holds at the same size.
  void AddTask(const std::string& name, int n) {
    for (int i = 0; i < n; ++i) Put(name, i);
    ASSERT_TRUE(fileSync::AddSingleFileSyncTask(name, "C:" + Dir(name, "src"), "local", "C:" + Dir(name, "dst"), "u",
                                                "secret1")
                    .ok());
  }
  void Put(const std::string& name, int i) {
    for (const char* side : {"src", "dst"}) {
      std::ofstream(Dir(name, side) + "/f" + std::to_string(i)) << (side[0] == 's' ? "abcd" : "wxyz");
    }
  }
  std::string Dir(const std::string& name, const char* side) {
    std::string d = dir_ + "/" + name + "/" + side;
    fs::create_directories(d);
    return d;
  }
  static std::string Status(const std::string& name) {
    std::shared_lock lock(fileSync::gSyncLock);
    auto it = fileSync::GSyncConfig.SyncNode.find(name);
    return it == fileSync::GSyncConfig.SyncNode.end() ? "" : it->second.Status;
  }
};

TEST_F(TaskWorkerTest, StartAndStopActOnOneTask) {
  AddTask("one", 1);
  AddTask("two", 1);
  // Added tasks run at once.
  ASSERT_TRUE(WaitUntil([] { return Status("one") == "总数:1, 已上传数:1"; })) << Status("one");
  ASSERT_TRUE(WaitUntil([] { return Status("two") == "总数:1, 已上传数:1"; })) << Status("two");
  EXPECT_EQ(fileSync::StartSingleFileSyncService("one").text, "已运行");

  struct Case {
    const char* task;
    bool start;
    const char* answer;
  };
  for (const Case& c : {Case{"one", false, "操作成功"}, Case{"one", false, "已停止"}}) {
    SCOPED_TRACE(std::string(c.task) + (c.start ? " start" : " stop"));
    auto st = c.start ? fileSync::StartSingleFileSyncService(c.task) : fileSync::StopSingleFileSyncService(c.task);
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(st.text, c.answer);
    EXPECT_EQ(Status(c.task), "已停止");
  }
  // The other task goes on scanning; the stopped one changes nothing.
  Put("one", 1);
  Put("two", 1);
  fileSync::SetGlobalSwitch(false);
  fileSync::SetGlobalSwitch(true);
  EXPECT_TRUE(WaitUntil([] { return Status("two") == "总数:2, 已上传数:2"; })) << Status("two");
  EXPECT_EQ(Status("one"), "已停止");
  {
    std::shared_lock lock(fileSync::gSyncLock);
    EXPECT_FALSE(fileSync::GSyncConfig.SyncNode.at("one").Switch);
    EXPECT_TRUE(fileSync::GSyncConfig.SyncNode.at("two").Switch);
  }

  EXPECT_EQ(fileSync::StartSingleFileSyncService("one").text, "操作成功");
  EXPECT_TRUE(WaitUntil([] { return Status("one") == "总数:2, 已上传数:2"; })) << Status("one");
  // An update gives the task a new worker, which counts afresh; a deletion
  // ends it.
  auto claim = [] {
    std::shared_lock lock(fileSync::gSyncLock);
    return fileSync::GSyncConfig.SyncNode.at("two").Worker;
  };
  const fileSync::WorkerRef before = claim();
  ASSERT_TRUE(before);
  ASSERT_TRUE(fileSync::UpdateSingleFileSyncTask("two", "C:" + Dir("two", "src"), "local", "C:" + Dir("two", "dst"),
                                                 "u2", "***")
                  .ok());
  const fileSync::WorkerRef after = claim();
  EXPECT_TRUE(before->ended);
  ASSERT_TRUE(after && after != before);
  EXPECT_TRUE(WaitUntil([] { return Status("two") == "总数:2, 已上传数:2"; })) << Status("two");
  EXPECT_TRUE(fileSync::DeleteSingleFileSyncTask("two").ok());
  EXPECT_TRUE(after->ended);
  EXPECT_EQ(fileSync::StopSingleFileSyncService("two").text, "twonot exist");
}

// The network threads are joined before static destruction.
class IoThreadsEnv : public ::testing::Environment {
 public:
  void TearDown() override { nv::base::StopIoThreads(); }
};
const auto* const kIoThreadsEnv = ::testing::AddGlobalTestEnvironment(new IoThreadsEnv);

// A peer file API of the test's own on 127.0.0.1 that takes any token: the
// routes a test adds to `router`, then Start for a client of it.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    nv::base::StartIoThreads();
    router.Post("/check-file-token", [](nv::base::http::Request&, nv::base::http::Response& res) {
      res.Send(200, R"({"errCode":0,"errMsg":"success"})");
    });
  }
  ~ScriptedPeer() {
    if (started_) server_.StopBlocking();
  }
  // The client of the started peer; none when it did not start.
  std::shared_ptr<gohttp::Client> Start() {
    nv::base::http::ServerOptions opt;
    opt.address = "127.0.0.1";
    started_ = server_.Start(opt).ok();
    if (!started_) return nullptr;
    return gohttp::NewClient("http://127.0.0.1:" + std::to_string(server_.port()), "", "tok").first;
  }
  nv::base::http::Router router;

 private:
  nv::base::http::Server server_{nv::base::IoContext(),
                                 [this](nv::base::http::Request& q, nv::base::http::Response& r) { router.Dispatch(q, r); }};
  bool started_ = false;
};

// A peer whose answers are far larger, or far richer in values, than what
// it answers needs: each call is bounded by what it asks for.
TEST(PeerAnswerBoundsTest, EachCallRefusesAnswersPastItsBounds) {
  std::string tiny = R"({"errCode":0,"errMsg":"","data":[)";
  while (tiny.size() < (60u << 20) - 8) tiny += "0,";
  tiny += "0]}";
  std::string listing = R"({"errCode":0,"errMsg":"","data":[)";
  for (int i = 0; i < 5000; ++i) {
    listing += i ? "," : "";
    listing += R"({"name":"f)" + std::to_string(i) + R"(","size":1,"modTime":1700000000,"isDir":false})";
  }
  listing += "]}";
  const std::string bigStat = R"({"errCode":0,"errMsg":"","data":{"name":")" + std::string(100 << 10, 'n') + R"("}})";
  std::string answer;  // what read-dir and file-stat answer in this case
  ScriptedPeer peer;
  auto same = [&answer](nv::base::http::Request&, nv::base::http::Response& res) { res.Send(200, answer); };
  peer.router.Post("/read-dir", same);
  peer.router.Post("/file-stat", same);
  const std::shared_ptr<gohttp::Client> client = peer.Start();
  ASSERT_TRUE(client);

  struct Case {
    const char* name;
    const std::string* body;
    bool listing;       // ReadDir, else Stat
    std::string want;   // "" for success
  };
  for (const Case& c : {
           Case{"60 MB of tiny values for a listing", &tiny, true, "json parse error:json too many values"},
           Case{"a listing of 5,000 entries", &listing, true, ""},
           Case{"a listing for a stat", &listing, false, "read Stat error(answer larger than 65536 bytes)"},
           Case{"a stat with a 100 KiB name", &bigStat, false, "read Stat error(answer larger than 65536 bytes)"},
       }) {
    SCOPED_TRACE(c.name);
    answer = *c.body;
    nv::base::Status st = c.listing ? client->ReadDir("C:/x").status() : client->Stat("C:/x").status();
    EXPECT_EQ(st.text, c.want);
    if (c.listing && c.want.empty()) {
      EXPECT_EQ(client->ReadDir("C:/x")->size(), 5000u);
    }
  }
}

// An upload counts as done only when the peer says it took the file
// (errCode 0): a refusal, a failure, a broken or foreign answer is a failed
// upload, which the pass leaves unrecorded and tries again.
TEST(PeerUploadTest, OnlyAnAcceptedUploadIsDone) {
  const fs::path dir = fs::temp_directory_path() / ("nv_peer_upload_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string local = (dir / "f.txt").string();
  std::ofstream(local) << "bytes";
  struct Answer {
    int status;
    std::string body;
  };
  Answer answer;
  std::string received;  // the last upload's body as the peer saw it
  ScriptedPeer peer;
  peer.router.Post("/upload-http-file", [&](nv::base::http::Request& req, nv::base::http::Response& res) {
    auto body = req.Body(size_t{1} << 20);
    received = body.ok() ? std::string(*body) : body.status().text;
    res.Send(answer.status, answer.body);
  });
  const std::shared_ptr<gohttp::Client> client = peer.Start();
  ASSERT_TRUE(client);

  struct Case {
    const char* name;
    Answer answer;
    std::string want;  // "" for success
  };
  for (const Case& c : {
           Case{"taken", {200, R"({"errCode":0,"errMsg":"上传成功"})"}, ""},
           Case{"file service off", {200, R"({"errCode":1001,"errMsg":"未开启文件管理服务"})"}, "upload failed (未开启文件管理服务)"},
           Case{"wrong token", {200, R"({"errCode":1,"errMsg":"token is error"})"}, "upload failed (token is error)"},
           Case{"not the peer API", {404, "404 page not found"}, "upload answer 404"},
           Case{"no errCode", {200, R"({"errMsg":"ok"})"}, "upload answer 200"},
       }) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    received.clear();
    EXPECT_EQ(client->UploadFile("C:/peer/f.txt", local).text, c.want);
    EXPECT_NE(received.find("bytes"), std::string::npos);  // the file went out each time
  }
  EXPECT_EQ(client->UploadFile("C:/peer/d", dir.string()).text, "is dir");
  fs::remove_all(dir);
}

}  // namespace
