// Outside services that accept and never answer (the relay directory, the
// version service, a sync target) beside the console and the file transfers
// of the real binary: the console's calls to them wait on executors of their
// own, so pages, uploads and downloads go on while those calls hang, and
// check-version answers within its deadline.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "console_harness.h"
#include "silent_peer.h"

namespace {

using contest::Quote;
using contest::Reply;
using contest::Service;
using e2e::SilentPeer;
using json = contest::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kVersionPort = 9950;  // the build's version service port, on loopback
constexpr const char* kPass = "Dav-Secret-42";

TEST(OutboundE2ETest, SilentOutsideServicesLeaveThePagesAndTransfersFree) {
  const int dirPort = contest::FreePort(), targetPort = contest::FreePort();
  SilentPeer directory(dirPort), version(kVersionPort), target(targetPort);
  ASSERT_TRUE(directory.ok() && version.ok() && target.ok());

  Service svc;
  const fs::path files = svc.Dir() / "files";
  fs::create_directories(files / "src");
  std::string payload(1 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + (i * 31 + i / 977) % 26);
  e2e::WriteText(files / "src" / "a.txt", payload);
  const int davPort = contest::FreePort();
  svc.StartWith([&](json& cfg) {
    cfg["admin"]["loAuthLogin"] = true;  // 127.0.0.1 is the administrator "nologin"
    cfg["admin"]["DCIpAddr"] = "127.0.0.1";
    cfg["admin"]["DCPort"] = std::to_string(dirPort);
    cfg["dav"] = {{"port", davPort}, {"flag", true}, {"protocol", "http"}};
    cfg["user"] = json::array({json{{"username", "writer"}, {"password", e2e::Md5(kPass)}, {"IsAdmin", false},
                                    {"webdavSwitch", true}, {"webdavDir", files.string()}}});
  });
  ASSERT_TRUE(svc.WaitLogged("Dav Server run " + std::to_string(davPort))) << svc.Output();
  // The console as the loopback administrator.
  auto console = [&svc](const std::string& path, const std::string& more = "") {
    return svc.Curl(more + " " + Quote(svc.Url(path)), "127.0.0.1");
  };

  // A sync task towards the silent target: its worker hangs in its first step.
  const std::string task = "-X POST -d name=stall --data-urlencode " + Quote("localPath=C:" + (files / "src").string()) +
                           " -d remoteAddr=http://127.0.0.1:" + std::to_string(targetPort) +
                           " -d remotePath=/t -d remoteUsername=u -d remotePassword=secret1";
  ASSERT_EQ(console("/add-file-sync-task", task).Json()["errCode"], 0);
  // A task added since the start runs from the next start of the service.
  svc.Start(svc.port(), {}, true);
  ASSERT_TRUE(svc.WaitLogged("Dav Server run " + std::to_string(davPort))) << svc.Output();
  EXPECT_TRUE(contest::WaitUntil([&] { return target.accepted() > 0; })) << svc.Output();

  // 20 console calls that wait on the directory (each asks it twice, 3 s
  // apiece, more of them than the control calls' budget) and version checks.
  std::vector<std::future<Reply>> slow, checks;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::async(std::launch::async, [&console] { return console("/get-server"); }));
  }
  for (int i = 0; i < 5; ++i) {
    checks.push_back(std::async(std::launch::async, [&console] { return console("/check-version"); }));
  }
  EXPECT_TRUE(contest::WaitUntil([&] { return directory.accepted() >= 10; })) << svc.Output();
  auto pending = [&slow] {
    size_t n = 0;
    for (auto& f : slow) n += f.wait_for(0s) != std::future_status::ready;
    return n;
  };

  // Meanwhile a page answers before the first of those calls could have
  // given up on the directory (two asks of 3 s): were the calls holding the
  // handler threads, the page would wait for them. One short request is all
  // this window holds, so the check does not hang on the machine's speed.
  Reply about = console("/about");
  EXPECT_EQ(about.status, 200);
  EXPECT_NE(about.body.find("</html>"), std::string::npos);
  EXPECT_EQ(pending(), slow.size()) << "the page waited for the directory calls";
  // Then a page, a WebDAV upload and its download and a console download,
  // all while the calls are still in flight (one account's calls run four at
  // a time, so the last of them ends only after several rounds).
  Reply log = console("/log");
  EXPECT_EQ(log.status, 200);
  const std::string dav = "http://127.0.0.1:" + std::to_string(davPort);
  const std::string creds = "-u " + Quote(std::string("writer:") + kPass) + " ";
  Reply put = svc.Curl(creds + "-T " + Quote((files / "src" / "a.txt").string()) + " " + Quote(dav + "/up.txt"),
                       "127.0.0.2");
  EXPECT_EQ(put.status, 201) << put.body;
  Reply get = svc.Curl(creds + Quote(dav + "/up.txt"), "127.0.0.2");
  EXPECT_EQ(get.status, 200);
  EXPECT_TRUE(get.body == payload) << get.body.size();
  Reply download = console("/download-file/", "-G --data-urlencode " + Quote("path=C:" + (files / "src" / "a.txt").string()));
  EXPECT_EQ(download.status, 200);
  EXPECT_TRUE(download.body == payload) << download.body.substr(0, 200);
  EXPECT_GT(pending(), 0u) << "the transfers waited for every directory call";

  // check-version answers its failure by its deadline, while the directory
  // calls queued behind the control budget still wait.
  for (auto& f : checks) {
    Reply r = f.get();
    EXPECT_EQ(r.Json()["errCode"], "1") << r.body;
  }
  EXPECT_GT(pending(), 0u) << "check-version waited for the directory calls";
  for (auto& f : slow) {
    Reply r = f.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Json()["dataFlag"], false) << r.body;
  }
  EXPECT_GE(version.accepted(), 1u);
}

}  // namespace
