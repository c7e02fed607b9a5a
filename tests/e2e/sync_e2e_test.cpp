// Sync tasks of the real binary pushing a tree to each kind of target (a
// table: another copy's peer file API, the WebDAV engine's own test server,
// this system's own WebDAV service, nginx) and to a local folder; the peer
// file API of one copy as a table of requests; the task file at start-up;
// the console's task and node routes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <optional>
#include <regex>

#include "sync_harness.h"

namespace {

using namespace synctest;
namespace fs = std::filesystem;

constexpr const char* kPeerPassword = "peerpass1";

struct Tree {
  std::vector<std::string> visible;  // relative paths the sync carries
  std::vector<std::string> hidden;   // relative paths it never carries
};

// Nested folders and files, with hidden and system names beside them.
Tree MakeTree(const fs::path& root) {
  Tree t;
  auto put = [&](const std::string& rel, const std::string& content, bool visible) {
    e2e::WriteText(root / rel, content);
    (visible ? t.visible : t.hidden).push_back(rel);
  };
  put("top.txt", "top level\n", true);
  put("a/one.txt", "one", true);
  put("a/b/two.bin", std::string(70000, 'x'), true);
  put("a/b/c/three.txt", "three", true);
  put("same.txt", "AAAA", true);
  put("grow.txt", "small", true);
  put("名字.txt", "中文", true);
  put(".git/inside.txt", "a visible name in a hidden folder", true);
  put(".hidden", "h", false);
  put("$recycle", "r", false);
  put("a/pagefile.sys", "p", false);
  put("a/b/Thumbs/.DS_Store", "d", false);
  // An old modification time that must arrive with the copy.
  struct timespec ts[2] = {{1500000000, 0}, {1500000000, 0}};
  utimensat(AT_FDCWD, (root / "top.txt").c_str(), ts, 0);
  return t;
}

// Relative path -> MD5 of the content, for every file below `root`.
std::map<std::string, std::string> Digests(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = Md5(e2e::ReadText(e.path()));
  }
  return out;
}

// nginx's WebDAV module (PUT, MKCOL, DELETE; PROPFIND from the dav-ext
// module) serving `root` on `port`, run from folder `ng` with a
// configuration of its own; `users` (htpasswd lines) puts Basic
// authentication in front when not empty. Its group id, or -1.
pid_t StartNginxDav(const fs::path& ng, const fs::path& root, int port, const std::string& users = "") {
  constexpr const char* kDavExt = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";
  EXPECT_TRUE(fs::exists(kDavExt)) << "apt-get install nginx libnginx-mod-http-dav-ext";
  fs::create_directories(ng / "logs");
  const std::string t = ng.string();
  std::string auth;
  if (!users.empty()) {
    e2e::WriteText(ng / "htpasswd", users);
    auth = "    auth_basic dav; auth_basic_user_file " + t + "/htpasswd;\n";
  }
  // Workers as root, so they can write below the test's private folder.
  e2e::WriteText(ng / "nginx.conf",
                 "load_module " + std::string(kDavExt) + ";\nuser root root; daemon off; worker_processes 1;\n" +
                     "pid " + t + "/nginx.pid; error_log " + t + "/logs/error.log;\nevents { worker_connections 64; }\n" +
                     "http { access_log " + t + "/logs/access.log; client_max_body_size 0;\n" +
                     "  client_body_temp_path " + t + "/body; proxy_temp_path " + t + "/p;\n" +
                     "  fastcgi_temp_path " + t + "/f; uwsgi_temp_path " + t + "/u; scgi_temp_path " + t + "/s;\n" +
                     "  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + root.string() + ";\n" + auth +
                     "    dav_methods PUT DELETE MKCOL; dav_ext_methods PROPFIND OPTIONS; } }\n");
  pid_t nginx = e2e::Spawn(t, (ng / "out.txt").string(),
                           {"nginx", "-p", t, "-e", t + "/logs/error.log", "-c", (ng / "nginx.conf").string()});
  EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::Reachable(port); })) << e2e::ReadText(ng / "logs/error.log");
  return nginx;
}

std::string Progress(size_t total, size_t done) {
  return "总数:" + std::to_string(total) + ", 已上传数:" + std::to_string(done);
}

class SyncE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::path(tmp_.Dir()) / "data";
    fs::create_directories(work_);
  }
  // The peer copy with its token set from the console.
  void StartPeer() {
    peer_.StartNode();
    ASSERT_TRUE(peer_.Up()) << peer_.Output();
    ASSERT_EQ(peer_.Post("/update-syncToken", "-d password=" + std::string(kPeerPassword))["errCode"], 0);
  }
  // The peer copy with its own WebDAV service on `davPort` and one account
  // for `root` with `password`, which a task sends as typed.
  void StartOwnDav(int davPort, const fs::path& root, const std::string& user, const std::string& password,
                   bool readOnly) {
    peer_.StartNode([&](json& cfg) {
      cfg["dav"] = {{"port", davPort}, {"flag", true}, {"protocol", "http"}};
      cfg["user"] = json::array({{{"username", user},
                                  {"password", Md5(password)},
                                  {"IsAdmin", false},
                                  {"webdavSwitch", true},
                                  {"webdavDir", root.string()},
                                  {"readOnly", readOnly},
                                  {"webdavNoDeleteAtr", false}}});
    });
    ASSERT_TRUE(peer_.Up()) << peer_.Output();
    ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::Reachable(davPort); })) << peer_.Output();
  }
  e2e::Instance tmp_{"nvsync-data"};
  fs::path work_;
  Node peer_{"nvsync-peer"};
  Node node_{"nvsync-node"};
};

// The same tree to each kind of target a task may meet: another copy's peer
// file API (its console registered as a node), the WebDAV engine's own test
// server, this system's own WebDAV service on the peer copy through its login
// gate, and nginx's WebDAV module (PUT, MKCOL, DELETE; PROPFIND from the
// dav-ext module) with a configuration of its own.
enum class PushTo { kNode, kEngineHarness, kOwnService, kNginx };

struct PushTarget {
  const char* name;      // the test's name
  PushTo to;
  const char* task;      // the task's name
  const char* user;      // the account the task sends
  const char* password;  // and its password, as typed
};

class SyncPushTest : public SyncE2ETest, public ::testing::WithParamInterface<PushTarget> {
 protected:
  void TearDown() override {
    if (server_ > 0) e2e::KillGroup(server_);
  }
  // Starts the row's target; the pushed files arrive below `root`.
  void StartTarget(const PushTarget& t, const fs::path& root) {
    fs::create_directories(root);
    if (t.to == PushTo::kNode) {
      ASSERT_NO_FATAL_FAILURE(StartPeer());
      remote_addr_ = peer_.Base();
      remote_path_ = Win(root);
      return;
    }
    // A WebDAV address is any http URL that is not a registered node.
    const int port = e2e::FreePort();
    const fs::path davRoot = root.parent_path();
    remote_addr_ = "http://127.0.0.1:" + std::to_string(port);
    remote_path_ = "/" + root.filename().string();
    switch (t.to) {
      case PushTo::kNode:
        break;
      case PushTo::kEngineHarness: {
        const char* harness = std::getenv("NV_WEBDAV_HARNESS");
        ASSERT_NE(harness, nullptr);
        server_ =
            e2e::Spawn(work_.string(), (work_ / "dav.txt").string(), {harness, davRoot.string(), std::to_string(port)});
        ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::Reachable(port); }));
        break;
      }
      case PushTo::kOwnService:
        ASSERT_NO_FATAL_FAILURE(StartOwnDav(port, davRoot, t.user, t.password, false));
        break;
      case PushTo::kNginx:
        server_ = StartNginxDav(work_ / "nginx", davRoot, port);
        ASSERT_GT(server_, 0);
        break;
    }
  }
  // What the row's target said, for a failure's message.
  std::string TargetLog(const PushTarget& t) {
    switch (t.to) {
      case PushTo::kNode:
      case PushTo::kOwnService: return peer_.Output();
      case PushTo::kEngineHarness: return e2e::ReadText(work_ / "dav.txt");
      case PushTo::kNginx: return e2e::ReadText(work_ / "nginx/logs/error.log");
    }
    return "";
  }
  std::string remote_addr_, remote_path_;  // the task's remoteAddr and remotePath
  pid_t server_ = -1;
};

TEST_P(SyncPushTest, PushesTree) {
  const PushTarget& t = GetParam();
  const bool toNode = t.to == PushTo::kNode;
  const fs::path src = work_ / "src", dst = work_ / "davroot" / "target";
  Tree tree = MakeTree(src);
  ASSERT_NO_FATAL_FAILURE(StartTarget(t, dst));
  node_.StartNode();
  ASSERT_TRUE(node_.Up()) << node_.Output();
  if (toNode) {
    // The peer's console address is registered, so the task speaks the peer API.
    ASSERT_EQ(node_.Post("/add-nodeMgmt", "-d addr=" + peer_.Base() + " -d username=peer -d password=" +
                                              kPeerPassword)["errCode"],
              0);
  }
  json add = node_.Post("/add-file-sync-task", "--data-urlencode name=" + std::string(t.task) +
                                                  " --data-urlencode " + Quote("localPath=" + Win(src)) +
                                                  " --data-urlencode " + Quote("remoteAddr=" + remote_addr_) +
                                                  " --data-urlencode " + Quote("remotePath=" + remote_path_) +
                                                  " -d remoteUsername=" + t.user + " -d remotePassword=" + t.password);
  ASSERT_EQ(add["errCode"], 0) << add;
  json stored = json::parse(e2e::ReadText(node_.SyncFile()));
  EXPECT_EQ(stored["SyncNode"][t.task]["Channel"], toNode ? 2 : 1);
  EXPECT_EQ(stored["SyncNode"][t.task]["RemotePassword"], Md5(t.password));
  // It runs at once, without a restart.
  EXPECT_EQ(node_.Post("/start-file-sync", "-d name=" + std::string(t.task))["errMsg"], "已运行");
  // The WebDAV rows also read their task back from the file.
  if (!toNode) node_.Restart();

  const size_t n = tree.visible.size();
  ASSERT_TRUE(e2e::WaitUntil([&] { return node_.Status(t.task) == Progress(n, n); }, 120s))
      << node_.Status(t.task) << "\n" << node_.Output() << "\n" << TargetLog(t);
  for (const auto& rel : tree.visible) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(e2e::ReadText(dst / rel), e2e::ReadText(src / rel));
  }
  for (const auto& rel : tree.hidden) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(fs::exists(dst / rel));
  }
  if (toNode) {
    // Only the peer file API carries the modification time.
    struct stat st {};
    ASSERT_EQ(stat((dst / "top.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1500000000);
  }

  // Same size, other content: not carried again. Another size: carried.
  e2e::WriteText(src / "same.txt", "BBBB");
  e2e::WriteText(src / "grow.txt", "grown larger");
  e2e::WriteText(src / "a/new.txt", "new");
  node_.Rescan();
  ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::ReadText(dst / "a/new.txt") == "new"; }, 120s))
      << node_.Output() << "\n" << TargetLog(t);
  ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::ReadText(dst / "grow.txt") == "grown larger"; }, 60s));
  EXPECT_EQ(e2e::ReadText(dst / "same.txt"), "AAAA");
  // One more file in the index; every confirmation since the worker started is counted.
  EXPECT_TRUE(e2e::WaitUntil([&] { return node_.Status(t.task) == Progress(n + 1, n + 2); }, 60s))
      << node_.Status(t.task);
}

INSTANTIATE_TEST_SUITE_P(Targets, SyncPushTest,
                         ::testing::Values(PushTarget{"Node", PushTo::kNode, "push1", "peer", kPeerPassword},
                                           PushTarget{"EngineHarness", PushTo::kEngineHarness, "dav1", "u", "secret1"},
                                           PushTarget{"OwnService", PushTo::kOwnService, "own1", "writer",
                                                      "Dav-Secret-42"},
                                           PushTarget{"Nginx", PushTo::kNginx, "ng1", "u", "secret1"}),
                         [](const ::testing::TestParamInfo<PushTarget>& info) { return std::string(info.param.name); });

TEST_F(SyncE2ETest, RefusedUploadIsRetriedAndNotCounted) {
  StartPeer();
  const fs::path src = work_ / "src", dst = work_ / "dst";
  e2e::WriteText(src / "f1.txt", "one");
  e2e::WriteText(src / "sub/f2.txt", "two");
  fs::create_directories(dst);
  // The peer's file service is off: it answers 1001 to every upload.
  ASSERT_EQ(peer_.Post("/stop-localFile", "")["errCode"], 0);
  node_.StartNode();
  ASSERT_EQ(node_.Post("/add-nodeMgmt", "-d addr=" + peer_.Base() + " -d username=peer -d password=" + kPeerPassword)["errCode"], 0);
  ASSERT_EQ(node_.Post("/add-file-sync-task", "-d name=refused --data-urlencode " + Quote("localPath=" + Win(src)) +
                                                  " --data-urlencode " + Quote("remoteAddr=" + peer_.Base()) +
                                                  " --data-urlencode " + Quote("remotePath=" + Win(dst)) +
                                                  " -d remoteUsername=peer -d remotePassword=" + kPeerPassword)["errCode"],
            0);
  node_.Restart();
  ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::CountOf(node_.Output(), "UploadFile syncWay:2") >= 2; }, 120s))
      << node_.Output();
  EXPECT_TRUE(e2e::WaitUntil([&] { return node_.Output().find("未开启文件管理服务") != std::string::npos; }));
  EXPECT_EQ(node_.Status("refused"), "总数:2, 计算中...");
  EXPECT_FALSE(fs::exists(dst / "f1.txt"));
  EXPECT_FALSE(fs::exists(dst / "sub"));
  // Switched on again, the next pass carries both and counts them once.
  ASSERT_EQ(peer_.Post("/start-localFile", "")["errCode"], 0);
  node_.Rescan();
  ASSERT_TRUE(e2e::WaitUntil([&] { return node_.Status("refused") == Progress(2, 2); }, 120s)) << node_.Output();
  EXPECT_EQ(e2e::ReadText(dst / "sub/f2.txt"), "two");
}

// Two tasks added at run time by the console route, without a restart: one
// to nginx's WebDAV module behind Basic authentication, which must get the
// password the user typed, one to another copy paired by nothing but the
// secret typed there as the node's token (its console is registered
// nowhere). Stop on one leaves the other pushing; start resumes it.
TEST_F(SyncE2ETest, TasksAddedAtRunTimeRunAndStopAlone) {
  constexpr size_t kFiles = 300;  // 1,000 pass as well, in about 40 s on a quiet machine
  constexpr const char* kDavPassword = "Dav-Pass-17";
  StartPeer();
  const fs::path davSrc = work_ / "davsrc", peerSrc = work_ / "peersrc", peerDst = work_ / "peerdst";
  const fs::path ngRoot = work_ / "ngroot", davDst = ngRoot / "target";
  for (size_t i = 0; i < kFiles; ++i) {
    const std::string rel = "d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt";
    e2e::WriteText(davSrc / rel, "dav " + std::to_string(i * 7919));
    e2e::WriteText(peerSrc / rel, "peer " + std::to_string(i * 104729));
  }
  fs::create_directories(peerDst);
  fs::create_directories(davDst);
  const int davPort = e2e::FreePort();
  pid_t nginx = StartNginxDav(work_ / "nginx", ngRoot, davPort, std::string("davuser:{PLAIN}") + kDavPassword + "\n");
  ASSERT_GT(nginx, 0);
  const std::string davUrl = "http://127.0.0.1:" + std::to_string(davPort);
  ASSERT_EQ(e2e::Curl(work_.string(), "-X PROPFIND " + davUrl + "/").status, 401);

  node_.StartNode();
  auto add = [&](const std::string& name, const fs::path& src, const std::string& addr, const std::string& remotePath,
                 const std::string& user, const std::string& password) {
    return node_.Post("/add-file-sync-task", "-d name=" + name + " --data-urlencode " + Quote("localPath=" + Win(src)) +
                                                 " --data-urlencode " + Quote("remoteAddr=" + addr) +
                                                 " --data-urlencode " + Quote("remotePath=" + remotePath) +
                                                 " -d remoteUsername=" + user + " --data-urlencode " +
                                                 Quote("remotePassword=" + password));
  };
  ASSERT_EQ(add("dav2", davSrc, davUrl, "/target", "davuser", kDavPassword)["errCode"], 0);
  ASSERT_EQ(add("peer2", peerSrc, peer_.Base(), Win(peerDst), "peer", kPeerPassword)["errCode"], 0);
  auto pushed = [&](const std::string& task, size_t n) {
    return e2e::WaitUntil([&] { return node_.Status(task) == Progress(n, n); }, 300s);
  };
  ASSERT_TRUE(pushed("dav2", kFiles)) << node_.Status("dav2") << "\n"
                                      << node_.Output() << e2e::ReadText(work_ / "nginx/logs/error.log");
  ASSERT_TRUE(pushed("peer2", kFiles)) << node_.Status("peer2") << "\n" << node_.Output();
  EXPECT_EQ(Digests(davDst), Digests(davSrc));
  EXPECT_EQ(Digests(peerDst), Digests(peerSrc));

  // The digest for the peer, the typed password beside it for WebDAV only;
  // neither in the log nor on the page.
  json stored = json::parse(e2e::ReadText(node_.SyncFile()))["SyncNode"];
  EXPECT_EQ(stored["dav2"]["RemotePassword"], Md5(kDavPassword));
  EXPECT_EQ(stored["dav2"]["WebdavPassword"], kDavPassword);
  EXPECT_EQ(stored["dav2"]["Channel"], 1);
  EXPECT_EQ(stored["peer2"]["Channel"], 2);
  EXPECT_FALSE(stored["peer2"].contains("WebdavPassword"));
  struct stat st {};
  ASSERT_EQ(stat(node_.SyncFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string page = node_.Admin("/file-sync").body;
  for (const std::string& secret : {std::string(kDavPassword), std::string(kPeerPassword), Md5(kDavPassword)}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(node_.Output().find(secret), std::string::npos);
    EXPECT_EQ(page.find(secret), std::string::npos);
  }

  struct Case {
    const char* route;
    const char* task;
    const char* msg;
    const char* status;  // afterwards; "" for any but "已停止"
  };
  for (const Case& c : {Case{"/stop-file-sync", "peer2", "操作成功", "已停止"},
                        Case{"/stop-file-sync", "peer2", "已停止", "已停止"},
                        Case{"/start-file-sync", "dav2", "已运行", ""}}) {
    SCOPED_TRACE(std::string(c.route) + " " + c.task);
    EXPECT_EQ(node_.Post(c.route, std::string("-d name=") + c.task)["errMsg"], c.msg);
    if (*c.status) {
      EXPECT_EQ(node_.Status(c.task), c.status);
    } else {
      EXPECT_NE(node_.Status(c.task), "已停止");
    }
  }
  EXPECT_EQ(json::parse(e2e::ReadText(node_.SyncFile()))["SyncNode"]["peer2"]["Switch"], false);
  e2e::WriteText(davSrc / "later/n.txt", "later for dav");
  e2e::WriteText(peerSrc / "later/n.txt", "later for the peer");
  node_.Rescan();
  ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::ReadText(davDst / "later/n.txt") == "later for dav"; }, 120s))
      << node_.Output();
  EXPECT_TRUE(pushed("dav2", kFiles + 1)) << node_.Status("dav2");
  EXPECT_FALSE(fs::exists(peerDst / "later"));
  EXPECT_EQ(node_.Status("peer2"), "已停止");

  EXPECT_EQ(node_.Post("/start-file-sync", "-d name=peer2")["errMsg"], "操作成功");
  // A new worker counts afresh: every file is confirmed again, one carried.
  EXPECT_TRUE(pushed("peer2", kFiles + 1)) << node_.Status("peer2") << "\n" << node_.Output();
  EXPECT_EQ(Digests(peerDst), Digests(peerSrc));
  EXPECT_EQ(Digests(davDst), Digests(davSrc));
  EXPECT_EQ(e2e::ReadText(work_ / "nginx/logs/error.log").find("password mismatch"), std::string::npos);
  e2e::KillGroup(nginx);
}

// A WebDAV server that lists every path as a folder and refuses every PUT,
// as a read-only account does.
constexpr const char* kRefusingDav = R"(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_PROPFIND(self):
        n = int(self.headers.get('Content-Length') or 0); self.rfile.read(n)
        body = ('<?xml version="1.0"?><D:multistatus xmlns:D="DAV:"><D:response><D:href>%s</D:href>'
                '<D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>'
                '<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>' % self.path).encode()
        self.send_response(207); self.send_header('Content-Length', str(len(body))); self.end_headers(); self.wfile.write(body)
    def do_PUT(self):
        n = int(self.headers.get('Content-Length') or 0); self.rfile.read(n)
        self.send_response(403); self.send_header('Content-Length', '0'); self.end_headers()
    do_MKCOL = do_PUT
    def log_message(self, *a): sys.stderr.write('%s %s\n' % (self.command, self.path)); sys.stderr.flush()
http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)";

TEST_F(SyncE2ETest, ReadOnlyWebdavIsRetriedAndNeverCounted) {
  const fs::path src = work_ / "src";
  e2e::WriteText(src / "a.txt", "a");
  e2e::WriteText(work_ / "dav.py", kRefusingDav);
  const int davPort = e2e::FreePort();
  const std::string davOut = (work_ / "dav.txt").string();
  pid_t dav = e2e::Spawn(work_.string(), davOut, {"python3", (work_ / "dav.py").string(), std::to_string(davPort)});
  ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::Reachable(davPort); }));
  node_.StartNode();
  ASSERT_EQ(node_.Post("/add-file-sync-task", "-d name=ro1 --data-urlencode " + Quote("localPath=" + Win(src)) +
                                                  " -d remoteAddr=http://127.0.0.1:" + std::to_string(davPort) +
                                                  " -d remotePath=/x -d remoteUsername=u -d remotePassword=secret1")["errCode"],
            0);
  node_.Restart();
  ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::CountOf(e2e::ReadText(davOut), "PUT /x/a.txt") >= 1; }, 120s))
      << node_.Output();
  node_.Rescan();
  EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::CountOf(e2e::ReadText(davOut), "PUT /x/a.txt") >= 2; }, 120s))
      << e2e::ReadText(davOut);
  // The rescan counts the folder afresh: its total reads 0 until the count is in.
  EXPECT_TRUE(e2e::WaitUntil([&] { return node_.Status("ro1") == "总数:1, 计算中..."; }, 120s))
      << node_.Status("ro1");
  EXPECT_TRUE(e2e::WaitUntil([&] { return node_.Output().find("UploadFile syncWay:1") != std::string::npos; }));
  e2e::KillGroup(dav);
}

// A read-only account of this system's own WebDAV service: every PUT is
// refused, tried again on the next pass, and never counted or stored.
TEST_F(SyncE2ETest, OwnWebdavReadOnlyAccountIsRetriedAndNeverCounted) {
  const fs::path src = work_ / "src", davRoot = work_ / "davroot";
  e2e::WriteText(src / "a.txt", "a");
  fs::create_directories(davRoot / "target");
  const int davPort = e2e::FreePort();
  constexpr const char* kDavPassword = "Dav-Reader-42";
  ASSERT_NO_FATAL_FAILURE(StartOwnDav(davPort, davRoot, "reader", kDavPassword, true));
  node_.StartNode();
  ASSERT_EQ(node_.Post("/add-file-sync-task", "-d name=ro2 --data-urlencode " + Quote("localPath=" + Win(src)) +
                                                  " -d remoteAddr=http://127.0.0.1:" + std::to_string(davPort) +
                                                  " -d remotePath=/target -d remoteUsername=reader" +
                                                  " -d remotePassword=" + kDavPassword)["errCode"],
            0);
  node_.Restart();
  ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::CountOf(node_.Output(), "UploadFile syncWay:1") >= 1; }, 120s))
      << node_.Output();
  node_.Rescan();
  EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::CountOf(node_.Output(), "UploadFile syncWay:1") >= 2; }, 120s))
      << node_.Output();
  EXPECT_EQ(node_.Output().find("------------0------------UploadFile"), std::string::npos);
  // The rescan counts the folder afresh: its total reads 0 until the count is in.
  EXPECT_TRUE(e2e::WaitUntil([&] { return node_.Status("ro2") == "总数:1, 计算中..."; }, 120s))
      << node_.Status("ro2");
  EXPECT_FALSE(fs::exists(davRoot / "target" / "a.txt"));
}

TEST_F(SyncE2ETest, LocalFolderTaskConfirmsOnlyWhatIsThere) {
  const fs::path src = work_ / "src", dst = work_ / "dst";
  e2e::WriteText(src / "there.txt", "1234");
  e2e::WriteText(src / "missing.txt", "abc");
  e2e::WriteText(dst / "there.txt", "wxyz");  // same size: confirmed without a copy
  node_.StartNode();
  ASSERT_EQ(node_.Post("/add-file-sync-task", "-d name=local1 --data-urlencode " + Quote("localPath=" + Win(src)) +
                                                  " -d remoteAddr=local --data-urlencode " +
                                                  Quote("remotePath=" + Win(dst)) +
                                                  " -d remoteUsername=u -d remotePassword=secret1")["errCode"],
            0);
  EXPECT_EQ(json::parse(e2e::ReadText(node_.SyncFile()))["SyncNode"]["local1"]["Channel"], 0);
  node_.Restart();
  EXPECT_TRUE(e2e::WaitUntil([&] { return node_.Status("local1") == Progress(2, 1); }, 120s)) << node_.Output();
  EXPECT_TRUE(e2e::WaitUntil([&] { return node_.Output().find("not support local method") != std::string::npos; }));
  EXPECT_FALSE(fs::exists(dst / "missing.txt"));
  EXPECT_EQ(e2e::ReadText(dst / "there.txt"), "wxyz");
}

TEST_F(SyncE2ETest, PeerFileApiTable) {
  StartPeer();
  const fs::path d = work_ / "api";
  e2e::WriteText(d / "file.txt", "content");
  fs::create_directories(d / "empty");
  e2e::WriteText(d / "hid/.git/x", "x");
  e2e::WriteText(d / "hid/pagefile.sys", "p");
  e2e::WriteText(d / "vis/PAGEFILE.SYS", "p");
  const std::string token = Md5(kPeerPassword);
  auto post = [&](const std::string& route, const std::string& args) {
    return e2e::Curl(peer_.Dir().string(), "-X POST " + args + " " + Quote(peer_.Base() + "/" + route), "127.0.0.2").Json();
  };
  auto form = [&](const std::string& tok, const fs::path& p) {
    return "--data-urlencode " + Quote("token=" + tok) + " --data-urlencode " + Quote("path=" + Win(p));
  };
  struct Case {
    const char* route;
    std::string args;
    int code;
    std::string msg;
  };
  const std::vector<Case> refused = {
      {"check-file-token", "", 1, "token is null"},
      {"check-file-token", "-d token=wrong", 1, "token is error"},
      {"file-stat", form("", d / "file.txt"), 1, "token is error"},
      {"read-dir", form("nope", d), 1, "token is error"},
      {"remove-all", form("", d / "file.txt"), 1, "token is error"},
      {"mkdir-all", form("", d / "made"), 1, "token is error"},
      // In the query instead of the body: not read.
      {"check-file-token", "", 1, "token is null"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.route) + " " + c.args);
    json r = post(c.route, c.args);
    EXPECT_EQ(r["errCode"], c.code);
    EXPECT_EQ(r["errMsg"], c.msg);
  }
  json q = e2e::Curl(peer_.Dir().string(), "-X POST " + Quote(peer_.Base() + "/check-file-token?token=" + token), "127.0.0.2").Json();
  EXPECT_EQ(q["errMsg"], "token is null");
  EXPECT_TRUE(fs::exists(d / "file.txt"));
  EXPECT_FALSE(fs::exists(d / "made"));

  EXPECT_EQ(post("check-file-token", "-d token=" + token)["errMsg"], "success");
  json st = post("file-stat", form(token, d / "file.txt"));
  EXPECT_EQ(st["data"]["name"], "file.txt");
  EXPECT_EQ(st["data"]["size"], 7);
  EXPECT_EQ(st["data"]["isDir"], false);
  EXPECT_EQ(post("file-stat", form(token, d / "empty"))["data"]["isDir"], true);
  EXPECT_EQ(post("file-stat", form(token, d / "none"))["errMsg"], "failed");

  json empty = post("read-dir", form(token, d / "empty"));
  EXPECT_EQ(empty["errCode"], 0);
  EXPECT_TRUE(empty.contains("data") && empty["data"].is_null()) << empty;
  EXPECT_TRUE(post("read-dir", form(token, d / "hid"))["data"].is_null());
  EXPECT_EQ(post("read-dir", form(token, d / "vis"))["data"][0]["name"], "PAGEFILE.SYS");
  // One pass of the path rule: "C://x" reads as "C:/x".
  json doubled = post("read-dir", "--data-urlencode token=" + token + " --data-urlencode " +
                                      Quote("path=C:/" + d.string()));
  EXPECT_EQ(doubled["errCode"], 0) << doubled;
  json notDir = post("read-dir", form(token, d / "file.txt"));
  EXPECT_EQ(notDir["errMsg"], "readdir path(" + Win(d / "file.txt") + ")err");

  EXPECT_EQ(post("mkdir-all", form(token, d / "m/n/o"))["errCode"], 0);
  EXPECT_TRUE(fs::is_directory(d / "m/n/o"));
  EXPECT_EQ(post("mkdir-all", form(token, d / "m/n/o"))["errCode"], 0);
  EXPECT_EQ(post("mkdir-all", form(token, d / "file.txt/sub"))["errMsg"], "failed");
  EXPECT_EQ(post("remove-all", form(token, d / "m"))["errCode"], 0);
  EXPECT_FALSE(fs::exists(d / "m"));
  EXPECT_EQ(post("remove-all", form(token, d / "gone"))["errCode"], 0);
  EXPECT_EQ(post("remove-all", "-d token=" + token + " -d path=")["errCode"], 0);
  EXPECT_EQ(post("remove-all", "-d token=" + token + " -d path=C:/")["errMsg"], "failed");

  // Uploads: modTime forms, a folder chain, replacement, no part, wrong token.
  e2e::WriteText(work_ / "up.bin", "uploaded bytes");
  auto upload = [&](const std::string& tok, const fs::path& target, const std::string& modTime, bool withPart = true) {
    std::string args = "-F " + Quote("token=" + tok) + " -F " + Quote("path=" + Win(target));
    if (!modTime.empty()) args += " -F " + Quote("modTime=" + modTime);
    if (withPart) args += " -F " + Quote("upload=@" + (work_ / "up.bin").string());
    return post("upload-http-file", args);
  };
  EXPECT_EQ(upload("bad", d / "u/x.bin", "0")["errMsg"], "token is error");
  EXPECT_FALSE(fs::exists(d / "u"));
  json up = upload(token, d / "u/v/x.bin", "0");
  EXPECT_EQ(up["errMsg"], "上传成功") << up;
  struct stat s {};
  ASSERT_EQ(stat((d / "u/v/x.bin").c_str(), &s), 0);
  EXPECT_EQ(s.st_mtime, 0);
  EXPECT_EQ(e2e::ReadText(d / "u/v/x.bin"), "uploaded bytes");
  EXPECT_EQ(upload(token, d / "file.txt", "abc")["errMsg"], "上传成功");
  EXPECT_EQ(e2e::ReadText(d / "file.txt"), "uploaded bytes");
  EXPECT_TRUE(e2e::WaitUntil([&] { return peer_.Output().find("get time(abc) error") != std::string::npos; }));
  EXPECT_EQ(upload(token, d / "np.bin", "", false)["errCode"], 1);
  // The fields after the part, as other clients send them.
  json late = post("upload-http-file", "-F " + Quote("upload=@" + (work_ / "up.bin").string()) + " -F " +
                                           Quote("path=" + Win(d / "late.bin")) + " -F token=" + token);
  EXPECT_EQ(late["errCode"], 0) << late;
  EXPECT_EQ(e2e::ReadText(d / "late.bin"), "uploaded bytes");
  // Nothing of the uploads' temporary files stays beside their targets.
  for (const fs::path& folder : {d, d / "u/v"}) {
    for (const auto& e : fs::directory_iterator(folder)) {
      EXPECT_NE(e.path().filename().string().rfind(".nvupload-", 0), 0u) << e.path();
    }
  }
  struct stat replaced {};
  ASSERT_EQ(stat((d / "file.txt").c_str(), &replaced), 0);
  EXPECT_EQ(replaced.st_mode & 07777, 0644u);
  ASSERT_EQ(peer_.Post("/stop-localFile", "")["errCode"], 0);
  json off = upload(token, d / "off/x.bin", "");
  EXPECT_EQ(off["errCode"], 1001);
  EXPECT_EQ(off["errMsg"], "未开启文件管理服务");
  EXPECT_FALSE(fs::exists(d / "off"));
}

// Bytes the copy has written so far (files, sockets, logs), from /proc.
uint64_t WrittenBy(const fs::path& exe) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path() / "exe", lec) != exe) continue;
    const std::string io = e2e::ReadText(e.path() / "io");
    size_t at = io.find("wchar: ");
    if (at != std::string::npos) return std::stoull(io.substr(at + 7));
  }
  ADD_FAILURE() << "no process runs " << exe;
  return 0;
}

// A large file part streams to its target once the token has been seen; one
// sent before the token is held only up to the form limits (17 MiB for one
// part), and one behind a wrong token is not kept at all.
TEST_F(SyncE2ETest, UploadBeforeTheTokenIsBounded) {
  StartPeer();
  const fs::path d = work_ / "big";
  fs::create_directories(d);
  const std::string token = Md5(kPeerPassword);
  std::string content(64 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 2654435761u >> 13);
  const fs::path big = work_ / "big.bin";
  e2e::WriteText(big, content);
  auto post = [&](const std::string& args) {
    return e2e::Curl(peer_.Dir().string(), "-X POST " + args + " " + Quote(peer_.Base() + "/upload-http-file"),
                     "127.0.0.2").Json();
  };
  const std::string part = "-F " + Quote("upload=@" + big.string());
  auto fields = [&](const std::string& tok, const fs::path& target) {
    return "-F " + Quote("token=" + tok) + " -F " + Quote("path=" + Win(target));
  };

  json first = post(fields(token, d / "first.bin") + " " + part);
  EXPECT_EQ(first["errMsg"], "上传成功") << first;
  EXPECT_TRUE(e2e::ReadText(d / "first.bin") == content);

  struct Case {
    const char* name;
    std::string args;
    std::string msg;
    uint64_t maxWritten;
  };
  const std::vector<Case> cases = {
      {"part before the token", part + " " + fields(token, d / "late.bin"), "multipart: message too large", 18u << 20},
      {"wrong token before the part", fields("wrong", d / "late.bin") + " " + part, "token is error", 1u << 20},
      {"no token at all", part + " -F " + Quote("path=" + Win(d / "late.bin")), "multipart: message too large",
       18u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = WrittenBy(peer_.Exe());
    json r = post(c.args);
    EXPECT_EQ(r["errCode"], 1) << r;
    EXPECT_EQ(r["errMsg"], c.msg);
    EXPECT_LT(WrittenBy(peer_.Exe()) - before, c.maxWritten);
    EXPECT_FALSE(fs::exists(d / "late.bin"));
  }
  // Within the bound the order of the parts does not matter.
  e2e::WriteText(big, content.substr(0, 1 << 20));
  json small = post(part + " " + fields(token, d / "small.bin"));
  EXPECT_EQ(small["errMsg"], "上传成功") << small;
  EXPECT_EQ(fs::file_size(d / "small.bin"), 1u << 20);
  // Nothing was left behind beside the targets.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"first.bin", "small.bin"}));
}

TEST_F(SyncE2ETest, RepeatedTokenFailuresAreRefusedForAWhile) {
  StartPeer();
  const std::string token = Md5(kPeerPassword);
  auto check = [&](const std::string& tok) {
    return e2e::Curl(peer_.Dir().string(), "-X POST -d token=" + tok + " " + Quote(peer_.Base() + "/check-file-token"),
                     "127.0.0.3")
        .Json()["errMsg"];
  };
  EXPECT_EQ(check(token), "success");
  const auto firstGuess = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(check("guess" + std::to_string(i)), "token is error");
  // Now even the right token is refused from that address, not from another,
  // for a minute from the first failure. A machine so busy that the tries
  // took longer may see the window over: the token is then judged afresh.
  const json right = check(token);
  if (std::chrono::steady_clock::now() - firstGuess < 55s) {
    EXPECT_EQ(right, "token is error");
  } else {
    EXPECT_TRUE(right == "token is error" || right == "success") << right;
  }
  json other = e2e::Curl(peer_.Dir().string(), "-X POST -d token=" + token + " " + Quote(peer_.Base() + "/check-file-token"),
                         "127.0.0.4").Json();
  EXPECT_EQ(other["errMsg"], "success");
}

TEST_F(SyncE2ETest, NoTokenConfiguredRefusesEverything) {
  peer_.StartNode();
  EXPECT_EQ(peer_.Post("/check-file-token", "-d token=" + Md5(""))["errMsg"], "token is error");
  EXPECT_EQ(peer_.Post("/check-file-token", "-d token=")["errMsg"], "token is null");
}

TEST_F(SyncE2ETest, TaskFileAtStart) {
  node_.StartNode();
  // The engine starts last, a moment after the console answers.
  ASSERT_TRUE(e2e::WaitUntil([&] { return fs::exists(node_.SyncFile()); })) << node_.Output();
  EXPECT_EQ(e2e::ReadText(node_.SyncFile()), "{\n    \"Switch\": true,\n    \"SyncNode\": {}\n  }");
  struct stat st {};
  ASSERT_EQ(stat(node_.SyncFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  node_.StopNode();

  struct Case {
    const char* name;
    std::string content;
    bool exits;
  };
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"over long", "{\"Switch\": true, \"SyncNode\": {}, \"x\": \"" + std::string(102400, 'a') + "\"}", true},
      {"malformed", "{\"Switch\": tru", true},
      {"older engine", "{\"PrivToken\":\"\",\"SyncNodes\":{}}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::WriteText(node_.SyncFile(), c.content);
    node_.Restart();
    if (c.exits) {
      EXPECT_TRUE(e2e::WaitUntil([&] { return node_.Output().find("failed, exiting...") != std::string::npos; }))
          << node_.Output();
      EXPECT_TRUE(e2e::WaitUntil([&] { return !node_.Up(); }));
    } else {
      ASSERT_TRUE(node_.Up());
      // Rewritten in this engine's shape once the engine has started.
      ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::ReadText(node_.SyncFile()).find("\"SyncNode\": {}") != std::string::npos; }));
      EXPECT_EQ(json::parse(e2e::ReadText(node_.SyncFile()))["Switch"], false);
    }
    node_.StopNode();
    e2e::WriteText(node_.Out(), "");
  }
}

TEST_F(SyncE2ETest, TaskAndNodeRoutes) {
  node_.StartNode();
  struct Case {
    std::string path, args;
    int code;
    std::string msg;
  };
  const std::string six = "--data-urlencode " + Quote("localPath=C:\\a\\\\\\b") + " -d remoteAddr=http://h -d remotePath=C:///x -d remoteUsername=u "
                          "-d remotePassword=pass123";
  const std::vector<Case> cases = {
      {"/add-file-sync-task", six, 1, "name is null"},
      {"/add-file-sync-task", "-d name=t1 " + six, 0, "success"},
      {"/add-file-sync-task", "-d name=t1 " + six, 1, "t1 exist"},
      {"/update-file-sync-task", "-d name=zz " + six, 1, "zznot exist"},
      {"/start-file-sync", "-d name=zz", 1, "zznot exist"},
      {"/stop-file-sync", "-d name=zz", 1, "zznot exist"},
      {"/start-file-sync", "-d name=t1", 0, "已运行"},
      {"/add-nodeMgmt", "-d addr=http://n1 -d username=user1 -d password=pass123", 0, "success"},
      {"/add-nodeMgmt", "-d addr=http://n1 -d username=user1 -d password=pass123", 1, "addr is exist"},
      {"/update-nodeMgmt", "-d addr=http://n1 -d username= -d password=***", 1, "name and password not change"},
      {"/update-nodeMgmt", "-d addr=http://n1 -d username=user2 -d password=***", 0, "success"},
      {"/update-nodeMgmt", "-d addr=http://n9 -d username=user2 -d password=***", 1, "addr is unexist"},
      {"/delete-nodeMgmt", "-d addr=http://n9", 1, "not found user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.args);
    json r = node_.Post(c.path, c.args);
    EXPECT_EQ(r["errCode"], c.code);
    EXPECT_EQ(r["errMsg"], c.msg);
  }
  json t = json::parse(e2e::ReadText(node_.SyncFile()))["SyncNode"]["t1"];
  EXPECT_EQ(t["LocalPath"], "C:/a//b");  // backslashes become "/", then three in a row become two
  EXPECT_EQ(t["RemotePath"], "C://x");
  EXPECT_EQ(t["RemotePassword"], Md5("pass123"));
  EXPECT_EQ(t["WebdavPassword"], "pass123");  // a WebDAV address: the password as typed beside the digest
  // "***" keeps both; a new password replaces both; an address that is not
  // WebDAV keeps the digest alone.
  const std::string five = "-d name=t1 " + six.substr(0, six.find("-d remotePassword"));
  struct Update {
    std::string args;
    std::string digest;
    std::optional<std::string> typed;
  };
  for (const Update& u : {Update{five + "-d remotePassword=***", Md5("pass123"), "pass123"},
                          Update{five + "-d remotePassword=newpass1", Md5("newpass1"), "newpass1"},
                          Update{std::regex_replace(five, std::regex("http://h"), "local") + "-d remotePassword=***",
                                 Md5("newpass1"), std::nullopt}}) {
    SCOPED_TRACE(u.args);
    EXPECT_EQ(node_.Post("/update-file-sync-task", u.args)["errCode"], 0);
    json stored = json::parse(e2e::ReadText(node_.SyncFile()))["SyncNode"]["t1"];
    EXPECT_EQ(stored["RemotePassword"], u.digest);
    EXPECT_EQ(stored.contains("WebdavPassword") ? std::optional<std::string>(stored["WebdavPassword"]) : std::nullopt,
              u.typed);
  }
  auto cfg = node_.Config();
  ASSERT_EQ(cfg["nodeData"].size(), 1u);
  EXPECT_EQ(cfg["nodeData"][0]["username"], "user2");
  EXPECT_EQ(cfg["nodeData"][0]["password"], Md5("pass123"));
  // The name of a deletion comes from the query only.
  EXPECT_EQ(node_.Admin("/delete-file-sync-task", "-X DELETE -d name=t1").Json()["errMsg"], "name is null");
  EXPECT_EQ(node_.Admin("/delete-file-sync-task?name=t1", "-X DELETE").Json()["errMsg"], "success");
  EXPECT_EQ(json::parse(e2e::ReadText(node_.SyncFile()))["SyncNode"].size(), 0u);
  // Without a session (not from 127.0.0.1): the login page, nothing stored.
  e2e::Reply anon = e2e::Curl(node_.Dir().string(), "-X POST -d name=t9 " + Quote(node_.Base() + "/add-file-sync-task"),
                              "127.0.0.2");
  EXPECT_FALSE(anon.IsJson());
  EXPECT_EQ(json::parse(e2e::ReadText(node_.SyncFile()))["SyncNode"].size(), 0u);
  // The node page hides the passwords.
  std::string page = node_.Admin("/get-nodeMgmt").body;
  EXPECT_NE(page.find("http://n1"), std::string::npos);
  EXPECT_EQ(page.find(Md5("pass123")), std::string::npos);
}

}  // namespace
