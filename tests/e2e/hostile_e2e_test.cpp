// What hostile peers and hostile files can do to the real binary. Peers: a
// stand-in peer file API, relay directory, version service and rendezvous
// servers answering
// deep JSON (10^5 and 10^6 levels), huge and endless bodies and slow
// answers; the service lives, each call fails, the other tasks go on.
// Files: a FIFO in a reachable folder, asked for by 16 downloads at once and
// by every other route that opens a file, is refused without holding a
// handler.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "sync_harness.h"
#include "write_harness.h"

namespace {

namespace fs = std::filesystem;
using e2e::json;
using e2e::Quote;
using e2e::Reply;
using namespace std::chrono_literals;

// The directory and version ports of the build's default settings: the
// test's own network namespace lets the stand-in take them.
constexpr int kDirectoryPort = 9900;
constexpr int kVersionPort = 9950;
const char* const kModes[] = {"deep5", "deep6", "huge", "endless", "slow"};

// The modes the stand-in has begun to answer on `port`, from its log.
std::set<std::string> Served(const fs::path& log, int port) {
  std::set<std::string> out;
  std::istringstream in(e2e::ReadText(log));
  for (std::string p, path, mode; in >> p >> path >> mode;)
    if (std::atoi(p.c_str()) == port) out.insert(mode);
  return out;
}

TEST(HostilePeersE2E, EachCallFailsTheServiceAndOtherTasksGoOn) {
  if (!e2e::kIsolated) GTEST_SKIP() << "needs a network namespace of its own for the build's fixed ports";
  synctest::Node node("nvhostile-node");
  const fs::path work = node.Dir() / "data";
  const fs::path log = work / "hostile.log";
  fs::create_directories(work);
  std::string modes;
  for (const char* m : kModes) modes += std::string(modes.empty() ? "" : ",") + m;
  e2e::Fixture peers;
  ASSERT_TRUE(peers.Start(work.string(), (work / "hostile.out").string(),
                          {"python3", NV_HOSTILE_SERVER, log.string(), "0:" + modes,
                           std::to_string(kDirectoryPort) + ":" + modes, std::to_string(kVersionPort) + ":deep6",
                           "tcp:0:deep6", "tcp:0:endless", "tcp:0:slow"}))
      << peers.Output();
  const int peerPort = peers.Port(0);
  // Three P2P slots, each at a hostile rendezvous server of its own.
  json slots = json::array();
  for (int i = 0; i < 5; ++i) {
    const int port = i < 3 ? peers.Port(3 + static_cast<size_t>(i)) : 6999;
    slots.push_back({{"serverAddr", "127.0.0.1:" + std::to_string(port)}, {"token", "hostileTok" + std::to_string(i)},
                     {"status", i < 3}, {"result", ""}, {"P2PMappingPort", json::array()}});
  }

  // A task to the hostile peer API and a healthy task to a local folder.
  const fs::path src = work / "src", dst = work / "dst";
  e2e::WriteText(src / "there.txt", "1234");
  e2e::WriteText(dst / "there.txt", "wxyz");  // same size: confirmed without a copy
  node.StartNode([&](json& cfg) { cfg["p2pClient"] = slots; });
  ASSERT_TRUE(node.Up()) << node.Output();
  const std::string peer = "http://127.0.0.1:" + std::to_string(peerPort);
  ASSERT_EQ(node.Post("/add-nodeMgmt", "-d addr=" + peer + " -d username=peer -d password=peerpass1")["errCode"], 0);
  for (const auto& [name, remote] : {std::pair{"hostile", peer}, {"local1", std::string("local")}}) {
    json add = node.Post("/add-file-sync-task", "--data-urlencode name=" + std::string(name) + " --data-urlencode " +
                                                    Quote("localPath=" + synctest::Win(src)) + " --data-urlencode " +
                                                    Quote("remoteAddr=" + remote) + " --data-urlencode " +
                                                    Quote("remotePath=" + synctest::Win(dst)) +
                                                    " -d remoteUsername=peer -d remotePassword=peerpass1");
    ASSERT_EQ(add["errCode"], 0) << add;
  }
  node.Restart();
  ASSERT_TRUE(node.Up()) << node.Output();

  // Every mode reaches the peer API client and the directory client; the
  // version check meets the million brackets. Rescans bring the sync
  // worker's next cycle forward.
  auto all = [&](int port) {
    const std::set<std::string> got = Served(log, port);
    return std::all_of(std::begin(kModes), std::end(kModes), [&](const char* m) { return got.count(m) == 1; });
  };
  auto lastRescan = std::chrono::steady_clock::now();
  const bool served = e2e::WaitUntil(
      [&] {
        if (node.Exited()) return true;
        if (std::chrono::steady_clock::now() - lastRescan > 5s && !all(peerPort)) {
          node.Rescan();
          lastRescan = std::chrono::steady_clock::now();
        }
        return all(peerPort) && all(kDirectoryPort) && Served(log, kVersionPort).count("deep6") == 1;
      },
      300s);
  ASSERT_FALSE(node.Exited()) << node.Output();
  ASSERT_TRUE(served) << e2e::ReadText(log) << node.Output();
  // The last calls have had their time to fail (the slow and endless
  // answers end by the callers' deadlines, not the stand-in's).
  // A deep answer ends at its depth bound, or before, at the bound of its
  // call's size.
  EXPECT_TRUE(e2e::WaitUntil(
      [&] {
        const std::string out = node.Output();
        return out.find("json too deep") != std::string::npos || out.find("answer larger than") != std::string::npos;
      },
      60s))
      << node.Output();

  // The service lives and answers, the healthy task did its work, the
  // hostile one shows a failure.
  EXPECT_FALSE(node.Exited());
  Reply page = node.Admin("/file-sync");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(e2e::WaitUntil([&] { return node.Status("local1") == "总数:1, 已上传数:1"; }, 120s))
      << node.Status("local1");
  EXPECT_EQ(e2e::ReadText(dst / "there.txt"), "wxyz");
  // Each slot met its hostile rendezvous server; the answers failed as ones
  // that do not decode, and the slot pages answer.
  const char* const rendezvous[] = {"deep6", "endless", "slow"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rendezvous[i]);
    std::istringstream in(e2e::ReadText(log));
    bool met = false;
    for (std::string p, what, mode; in >> p >> what >> mode;)
      met = met || (std::atoi(p.c_str()) == peers.Port(3 + i) && mode == rendezvous[i]);
    EXPECT_TRUE(met);
    EXPECT_EQ(node.Admin("/get-p2pList?id=" + std::to_string(i)).status, 200);
  }
  EXPECT_TRUE(e2e::WaitUntil([&] { return node.Output().find("get peer client info failed") != std::string::npos; }));
  const std::string output = node.Output();
  EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
  EXPECT_EQ(output.find("stack-overflow"), std::string::npos);
}

class HostileFilesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dav_ = e2e::FreePort();
    svc_.Start([this](json& cfg) {
      cfg["dav"] = {{"port", dav_}, {"flag", true}, {"protocol", "http"}};
      json alice = writetest::Account("alice", "alicepw", svc_.Win("root"));
      alice["webdavSwitch"] = true;
      alice["webdavDir"] = svc_.Native("root");
      cfg["user"] = json::array({alice});
    });
    ASSERT_TRUE(svc_.Running()) << svc_.Output();
    ASSERT_TRUE(svc_.Login("alice", "alicepw")) << svc_.Output();
    ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::Reachable(dav_); })) << svc_.Output();
    writetest::WriteText(svc_.Native("root/ok.txt"), "fine");
    writetest::WriteText(svc_.Native("root/dir/a.txt"), "inside");
    ASSERT_EQ(mkfifo(svc_.Native("root/pipe").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(svc_.Native("root/dir/pipe").c_str(), 0644), 0);
  }
  std::string Enc(const std::string& s) const {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(b);
    }
    return out;
  }
  std::string Console(const std::string& route, const std::string& rel) const {
    return svc_.Url(route + "?path=" + Enc(svc_.Win(rel)));
  }
  std::string Dav(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(dav_) + path; }
  int dav_ = 0;
  writetest::Service svc_;
};

TEST_F(HostileFilesE2E, SixteenDownloadsOfAFifoAreRefusedAndTheConsoleAnswers) {
  // All at once, in the background; a blocked open would hold each of them
  // until curl's own limit.
  const std::string stem = svc_.Dir() + "/fifo-";
  std::string cmd;
  for (int i = 0; i < 16; ++i) {
    cmd += "curl -s --max-time 60 --interface 127.0.0.2 -b " + writetest::Sh(svc_.Jar("alice")) + " -o /dev/null -w '%{http_code} %{redirect_url}' " +
           writetest::Sh(Console("/download-file/", "root/pipe")) + " > " + stem + std::to_string(i) + " & ";
  }
  const auto started = std::chrono::steady_clock::now();
  e2e::RunCommand(cmd + "wait");
  const auto took = std::chrono::steady_clock::now() - started;
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    const std::string answer = e2e::ReadText(stem + std::to_string(i));
    EXPECT_EQ(answer.substr(0, 3), "302") << answer;  // the download's refusal: to the missing-file page
    EXPECT_NE(answer.find("/404"), std::string::npos) << answer;
  }
  EXPECT_LT(took, 30s);  // far below curl's limit of 60 s: nothing waited on the FIFO
  // The console and an ordinary download answer as before.
  Reply ok = svc_.As("alice", writetest::Sh(Console("/download-file/", "root/ok.txt")));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "fine");
  EXPECT_TRUE(svc_.Running());
}

TEST_F(HostileFilesE2E, EveryRouteRefusesAFifoWithoutWaiting) {
  struct Case {
    const char* route;
    std::string args;
    int status;
    std::string body;  // a part of the answer
  };
  const std::string as = "--max-time 60 ";
  const std::vector<Case> cases = {
      {"open-file", writetest::Sh(Console("/open-file/", "root/pipe")), 404, "\"Op\":\"open\""},
      {"thumbnail", writetest::Sh(Console("/get-thumbnail/", "root/pipe")), 500, "Failed to open image"},
      {"text editor", writetest::Sh(Console("/open-text/api", "root/pipe")), 200, "not a regular file"},
      {"folder archive", "-d path=" + writetest::Sh(Enc(svc_.Win("root/dir"))) + " " +
                             writetest::Sh(svc_.Url("/gzip-folder")),
       200, "\"errCode\":0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    Reply r = svc_.As("alice", as + c.args);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
  }
  // A share link's visitor asking for the FIFO in the shared folder.
  const std::string shared = svc_.Win("root/dir");
  json made = svc_.As("alice", "--data-urlencode path=" + writetest::Sh(shared) + " " +
                                   writetest::Sh(svc_.Url("/add-shareLink"))).Json();
  ASSERT_EQ(made["errCode"], 0) << made;
  std::string id;
  const json links = svc_.As("alice", writetest::Sh(svc_.Url("/get-shareLink/api"))).Json();
  for (const json& l : links["data"])
    if (l["Path"] == shared) id = l["NO"];
  ASSERT_FALSE(id.empty());
  Reply visit = svc_.Curl(as + writetest::Sh(svc_.Url("/share-fileManagement/x?shareID=" + id +
                                                     "&action=download&path=" + Enc(shared + "/pipe"))),
                          "127.0.0.3");
  EXPECT_EQ(visit.status, 302) << visit.body;
  EXPECT_EQ(visit.Header("Location"), "/404");
  // WebDAV: GET refuses it, a listing leaves it out.
  const std::string user = "-u alice:alicepw ";
  Reply get = svc_.Curl(as + user + writetest::Sh(Dav("/pipe")));
  EXPECT_EQ(get.status, 404) << get.body;
  Reply list = svc_.Curl(as + user + "-X PROPFIND -H 'Depth: 1' " + writetest::Sh(Dav("/")));
  EXPECT_EQ(list.status, 207) << list.body;
  EXPECT_NE(list.body.find("ok.txt"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("pipe"), std::string::npos) << list.body;
  Reply one = svc_.Curl(as + user + "-X PROPFIND -H 'Depth: 0' " + writetest::Sh(Dav("/pipe")));
  EXPECT_NE(one.status, 207) << one.body;
  EXPECT_TRUE(svc_.Running());
  EXPECT_TRUE(fs::exists(svc_.Native("root/pipe")));
}

TEST_F(HostileFilesE2E, DeepJsonBodiesFromABrowserFailTheirRequestOnly) {
  const std::string body = svc_.Dir() + "/deep.json";
  for (size_t levels : {size_t{100000}, size_t{1000000}}) {
    SCOPED_TRACE(levels);
    std::string deep(levels, '[');
    if (levels == 100000) deep += std::string(levels, ']');
    writetest::WriteText(body, deep);
    Reply r = svc_.As("alice", "--max-time 60 -H 'Content-Type: application/json' --data-binary @" +
                                   writetest::Sh(body) + " " + writetest::Sh(svc_.Url("/muti-file-exist")));
    EXPECT_NE(r.Json().value("errCode", 0), 0) << r.status << " " << r.body.substr(0, 200);
  }
  EXPECT_TRUE(svc_.Running());
  EXPECT_EQ(svc_.As("alice", writetest::Sh(Console("/download-file/", "root/ok.txt"))).body, "fine");
}

}  // namespace
