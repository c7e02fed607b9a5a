// The directory client against the real directory API on 127.0.0.1:0 (a
// thin wrapper can answer heartbeats with errCode 100), with the waits of its
// tasks cut to milliseconds; and the version request against a stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/http/file_serve.h"
#include "base/http/server.h"
#include "base/core/json.h"
#include "base/io/runtime.h"
#include "console/oper/version.h"
#include "core/header/config.h"
#include "core/nvInit/services.h"
#include "core/utils/utils.h"
#include "relay/brServer/brServer.h"
#include "relay/dataServer/dataServer.h"
#include "relay_http.h"
#include "tunnel/oper/mapping.h"
#include "time_scale.h"
#include "wait_until.h"

namespace dataServer {
namespace {

namespace http = nv::base::http;
using namespace std::chrono_literals;

constexpr const char* kToken = "dirtoken123";
const char* const kTasks[] = {"dcRegister", "dcHeartbeat", "versionCheck", "mappingCheck"};

using nvtest::WaitUntil;

class DataServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nv::base::StartIoThreads();
    auto router = std::make_shared<const http::Router>(
        brServer::InitRouter(registry_, [] { return std::string(kToken); }));
    http::Handler api = brServer::ApiHandler(router);
    server_ = std::make_unique<http::Server>(nv::base::IoContext(), [this, api](http::Request& req,
                                                                                 http::Response& res) {
      {
        std::lock_guard lock(mu_);
        targets_.emplace_back(req.target());
      }
      // As a directory whose selection lapsed does, heartbeats are answered
      // with errCode 100 until the node selects again.
      if (req.path() == "/api/v1/select-server") lapsed_ = false;
      if (req.path() == "/api/v1/list-client-service" && listAnswer_ != nullptr) {
        // From the shared bytes, as a file is served: the head goes out at
        // once, whatever the answer's size.
        http::ServeShared(req, res, "list.json", 0, listAnswer_);
        return;
      }
      if (req.path() == "/api/v1/heartbeat" && lapsed_) {
        res.Send(200, R"({"errCode":100,"errMsg":"select lapsed"})", "application/json");
        return;
      }
      api(req, res);
    });
    http::ServerOptions opt;
    opt.address = "127.0.0.1";
    ASSERT_TRUE(server_->Start(opt).ok());
    Intervals iv;
    using nvtest::Scaled;
    iv.RegisterWhileHeartbeatOk = Scaled(50ms);
    iv.RegisterRetry = Scaled(50ms);
    iv.RegisterAgain = Scaled(200ms);
    iv.ReselectPause = Scaled(10ms);
    iv.HeartbeatUnregistered = Scaled(10ms);
    // As in the real waits, a failed heartbeat waits longer than a
    // registration pass, so the registration task always sees the failure.
    iv.HeartbeatRetry = Scaled(1000ms);
    iv.HeartbeatAgain = Scaled(50ms);
    iv.VersionRetry = 1h;
    iv.VersionAgain = 1h;
    iv.MappingCheck = 1h;
    SetIntervals(iv);
    gDCRegistered = false;
    gDCHeartbeatOk = false;
    ClearDCKey();
    oper::gServerChosen = false;
    std::lock_guard lock(header::gConfigLock);
    auto& t = header::TotalData;
    t.BasicData.DCIpAddr = "127.0.0.1";
    t.BasicData.DCPort = std::to_string(server_->port());
    t.BasicData.DCToken = kToken;
    t.LocalServer = {};
    t.LocalServer.Name = "N1700000000";
    t.LocalServer.IP = "10.0.0.9";
    t.LocalServer.Token = "nodetok1";
    t.LocalServer.SecondToken = "second";
    t.SelectServer = {};
    t.MappingData.clear();
  }
  void TearDown() override {
    for (const char* name : kTasks) {
      if (auto s = nvInit::FindService(name)) s->Stop();
    }
    server_->StopBlocking();
    SetIntervals(Intervals{});
    oper::gServerChosen = false;
  }

  // Another node registers a relay server at the directory.
  void RegisterRelay(const std::string& name, int maxConnect = 5) {
    auto a = brServer::testing::Fetch(server_->port(), "POST",
                                      std::string("/api/v1/create-client-service?token=") + kToken,
                                      "name=" + name + "&ipAddr=10.1.1.1&port=16900&privToken=relaytok&status=on"
                                      "&global=on&maxConnectNum=" + std::to_string(maxConnect));
    ASSERT_EQ(nv::base::JsonParse(a.body)["errCode"], 0) << a.body;
  }
  static std::string LocalName() {
    std::lock_guard lock(header::gConfigLock);
    return header::TotalData.LocalServer.Name;
  }
  static header::SelectServer Target() {
    std::lock_guard lock(header::gConfigLock);
    return header::TotalData.SelectServer;
  }
  int Count(const std::string& part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& t : targets_) n += t.find(part) != std::string::npos;
    return n;
  }
  bool Sent(const std::string& part) {
    std::lock_guard lock(mu_);
    for (const auto& t : targets_) {
      if (t.find(part) != std::string::npos) return true;
    }
    return false;
  }

  brServer::Registry registry_;
  std::unique_ptr<http::Server> server_;
  std::atomic<bool> lapsed_{false};  // heartbeats answered with errCode 100 until a new selection
  std::shared_ptr<const std::string> listAnswer_;  // the list's answer in place of the directory's own; set between calls
  std::mutex mu_;
  std::vector<std::string> targets_;  // guarded by mu_
};

TEST_F(DataServerTest, RegistersWithItsIdentityReselectsAndRecoversALapsedSelection) {
  RegisterRelay("relayA");
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.SelectServer.Name = "relayA";  // the saved choice
  }
  InitDataCenter();
  const std::string uid = NodeUid();
  ASSERT_EQ(uid.size(), 32u);
  const std::string registered = "N1700000000" + uid;
  ASSERT_TRUE(WaitUntil([&] { return registry_.Find(registered).has_value(); }));
  EXPECT_EQ(LocalName(), registered);
  auto entry = registry_.Find(registered);
  EXPECT_EQ(entry->IpAddr, "10.0.0.9");
  EXPECT_EQ(entry->PrivToken, "nodetok1");
  EXPECT_EQ(entry->SecondToken, utils::Md5Hex("second"));  // never the second password itself
  EXPECT_FALSE(entry->Status);

  // The saved relay is selected again: target filled from the list, mappings may start.
  ASSERT_TRUE(WaitUntil([&] { return oper::gServerChosen.load(); }));
  header::SelectServer t = Target();
  EXPECT_EQ(t.IP, "10.1.1.1");
  EXPECT_EQ(t.Port, 16900);
  EXPECT_EQ(t.Token, "relaytok");
  EXPECT_EQ(registry_.Find("relayA")->ClientName, std::vector<std::string>{registered});
  ASSERT_TRUE(WaitUntil([&] { return gDCHeartbeatOk.load(); }));
  EXPECT_TRUE(Sent("pn=" + registered + "&sn=relayA&ks="));

  // A heartbeat answered with errCode 100: the selection lapses, the failed
  // heartbeat leads to a new registration, which selects the saved relay again.
  const int selects = Count("/select-server");
  lapsed_ = true;
  EXPECT_TRUE(WaitUntil([&] {
    return !lapsed_ && Count("/select-server") > selects && oper::gServerChosen && gDCHeartbeatOk;
  }));
  EXPECT_EQ(Target().Name, "relayA");
  // The lapse itself, without the tasks: the flag goes, the saved record stays.
  nvInit::FindService("dcHeartbeat")->Stop();
  ASSERT_TRUE(oper::gServerChosen);
  lapsed_ = true;
  EXPECT_FALSE(GetFromHB(registered, "relayA").ok());
  EXPECT_FALSE(oper::gServerChosen);
  EXPECT_EQ(Target().Name, "relayA");

  // Every task stops and starts again.
  for (const char* name : kTasks) {
    SCOPED_TRACE(name);
    auto s = nvInit::FindService(name);
    ASSERT_TRUE(s);
    s->Stop();
    EXPECT_FALSE(s->Running());
  }
}

// The registration selects the saved relay again after a pause; a choice
// the user gave up meanwhile stays given up, and the direct call that the
// registration makes refuses to fill a record that names another server.
TEST_F(DataServerTest, AChoiceGivenUpDuringTheReselectPauseStaysGivenUp) {
  RegisterRelay("relayA");
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.SelectServer.Name = "relayA";
  }
  Intervals iv = GetIntervals();
  iv.ReselectPause = 5s;  // the user's change falls inside it, also on a busy machine
  SetIntervals(iv);
  InitDataCenter();
  ASSERT_TRUE(WaitUntil([&] { return gDCRegistered.load(); }));
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.SelectServer.Name.clear();  // as the unselect handler leaves it
  }
  // Past the pause: a machine too slow to clear the choice inside it only
  // lets the re-selection come first, which the clearing then undoes.
  std::this_thread::sleep_for(iv.ReselectPause + 2s);
  EXPECT_EQ(Target().Name, "");
  EXPECT_FALSE(oper::gServerChosen);
  EXPECT_FALSE(Sent("/select-server"));
  for (const char* name : kTasks) nvInit::FindService(name)->Stop();

  EXPECT_EQ(SelectServer("relayA", true).text, "selection changed");
  EXPECT_EQ(Target().Name, "");
  EXPECT_FALSE(oper::gServerChosen);
  ASSERT_TRUE(SelectServer("relayA").ok());  // the user's own choice needs no saved record
  EXPECT_EQ(Target().Name, "relayA");
}

// The tasks call the directory on the control executor: a blocking pool
// whose every thread is busy on the disk delays none of them.
TEST_F(DataServerTest, RegistersAndBeatsWhileTheBlockingPoolIsBusy) {
  // Shared with the pool's jobs, which may still be leaving the gate when
  // the test ends.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> busy{0};
  };
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 64; ++i) {  // more than the pool has threads
    asio::post(nv::base::BlockingPool(), [gate] {
      ++gate->busy;
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->open; });
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return gate->busy.load() > 0; }));
  InitDataCenter();
  EXPECT_TRUE(WaitUntil([&] { return gDCRegistered.load() && gDCHeartbeatOk.load(); }));
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  EXPECT_TRUE(WaitUntil([&] { return gate->busy.load() == 64; }));
}

TEST_F(DataServerTest, ATakenNameIsReplacedOnlyOnceTheNewOneIsAccepted) {
  InitDataCenter();
  ASSERT_TRUE(WaitUntil([&] { return gDCRegistered.load(); }));
  for (const char* name : kTasks) nvInit::FindService(name)->Stop();
  const std::string first = LocalName();
  ASSERT_TRUE(registry_.Find(first));
  // The stored entry now has other values than ours (another address): "name exist!".
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.LocalServer.IP = "10.0.0.10";
  }
  gDCHeartbeatOk = false;
  ASSERT_TRUE(nvInit::FindService("dcRegister")->Start().ok());
  ASSERT_TRUE(WaitUntil([&] { return LocalName() != first; }));
  const std::string renamed = LocalName();
  EXPECT_EQ(renamed.size(), first.size());
  EXPECT_EQ(renamed.substr(11), NodeUid());
  EXPECT_EQ(registry_.Find(renamed)->IpAddr, "10.0.0.10");
}

TEST_F(DataServerTest, SelectionEdgeCasesAndEncodedValues) {
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.LocalServer.Name = "a&b=c d";  // short names go unchanged, encoded on the way
  }
  EXPECT_EQ(UnSelectServer().text, "not choose server");
  EXPECT_FALSE(Sent("unselect-server"));

  // No key yet: the list registers first.
  auto list = GetServerList("notall");
  ASSERT_TRUE(list.ok()) << list.status().text;
  ASSERT_TRUE(registry_.Find("a&b=c d"));
  EXPECT_FALSE(DCKey().empty());
  EXPECT_TRUE(Sent("ks=" + DCKey()));
  ASSERT_TRUE(GetServerList("all").ok());
  EXPECT_TRUE(Sent("ks=all"));

  // The node's own server: its address is this machine.
  ASSERT_TRUE(SelectServer("a&b=c d").ok());
  EXPECT_EQ(Target().IP, "127.0.0.1");
  EXPECT_TRUE(oper::gServerChosen);

  // A name the directory does not list changes nothing.
  EXPECT_EQ(SelectServer("nobody").text, "not found name");
  EXPECT_TRUE(oper::gServerChosen);
  EXPECT_EQ(Target().Name, "a&b=c d");

  // A refused select call clears the flag and keeps the saved record.
  RegisterRelay("full", 1);
  RegisterRelay("other");
  auto taken = brServer::testing::Fetch(server_->port(), "POST", std::string("/api/v1/select-server?token=") + kToken,
                                        "pn=other&sn=full&ks=" + registry_.Find("other")->Keys);
  ASSERT_EQ(nv::base::JsonParse(taken.body)["errCode"], 0) << taken.body;
  nv::base::Status refused = SelectServer("full");
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.text.rfind("reach the maximum", 0), 0u) << refused.text;
  EXPECT_FALSE(oper::gServerChosen);
  EXPECT_EQ(Target().Name, "a&b=c d");

  ASSERT_TRUE(UnSelectServer().ok());
  EXPECT_EQ(Target().Name, "");
  EXPECT_EQ(Target().Port, 0);

  // Closed: every call refuses before anything is sent.
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.SelectServer.IsClose = true;
  }
  const size_t before = [&] {
    std::lock_guard lock(mu_);
    return targets_.size();
  }();
  for (auto st : {SelectServer("full"), GetFromHB("x", ""), UpdateLocalServer(), PostConnectDataServer("x").first}) {
    EXPECT_EQ(st.text, "Server service has been shut down");
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(targets_.size(), before);
}

// A directory's list answer is bounded by what parsing it costs: 32 MiB of
// text and 524,288 values, so tiny values are refused long before they
// build a tree many times their size (2 MiB of them already pass the value
// bound, and arrive within the call's deadline on a busy machine), while a
// list of 20,000 relays reads.
TEST_F(DataServerTest, ListAnswersAreBoundedByWhatTheyCost) {
  ASSERT_TRUE(GetServerList("notall").ok());  // registered: the key is held
  const std::string head = R"({"errCode":0,"errMsg":"","data":[)";
  std::string tiny = head;
  while (tiny.size() < (2u << 20) - 8) tiny += "0,";
  tiny += "0]}";
  std::string entries = head;
  for (int i = 0; i < 20000; ++i) {
    entries += i ? "," : "";
    entries += R"({"ConnectNum":1,"MaxConnectNum":50,"IpAddr":"10.1.2.3","Name":"relay-)" + std::to_string(i) +
               R"(","SubName":"","Port":"16900","PrivToken":"","Status":"on","Global":"on","IsBelong":false,)"
               R"("SelectStatus":"off","Remark":"","SecondToken":"","SecondTokenFlag":false})";
  }
  entries += "]}";
  std::string past = entries;
  past.insert(head.size(), std::string(32u << 20, ' '));
  struct Case {
    const char* name;
    const std::string* body;
    std::string want;  // "" when the list reads
  };
  for (const Case& c : {Case{"a million tiny values", &tiny, "json too many values"},
                        Case{"20,000 relays", &entries, ""},
                        Case{"past 32 MiB", &past, "answer larger than 33554432 bytes"}}) {
    SCOPED_TRACE(c.name);
    listAnswer_ = std::make_shared<const std::string>(*c.body);
    auto list = GetServerList("notall");
    EXPECT_EQ(list.status().text, c.want);
    if (list.ok()) {
      EXPECT_EQ(list->size(), c.body->size());
    }
  }
  listAnswer_ = nullptr;
}

TEST_F(DataServerTest, AClosedClientDoesNotRegisterInThatRun) {
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.SelectServer.IsClose = true;
  }
  InitDataCenter();
  ASSERT_TRUE(WaitUntil([&] { return !nvInit::FindService("dcRegister")->Running(); }));
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.SelectServer.IsClose = false;
  }
  std::this_thread::sleep_for(nvtest::Scaled(100ms));  // several heartbeat polls' worth
  EXPECT_EQ(registry_.size(), 0u);
  EXPECT_FALSE(gDCRegistered);
  EXPECT_FALSE(Sent("heartbeat"));
}

TEST(VersionCheckTest, AnswersSetAndClearTheNewVersionMark) {
  nv::base::StartIoThreads();
  std::mutex mu;
  std::string answer, form;
  http::Server stand(nv::base::IoContext(), [&](http::Request& req, http::Response& res) {
    std::lock_guard lock(mu);
    auto body = req.Body(1 << 16);
    form = body.ok() ? std::string(*body) : std::string();
    res.Send(200, answer, "application/json");
  });
  http::ServerOptions opt;
  opt.address = "127.0.0.1";
  ASSERT_TRUE(stand.Start(opt).ok());
  const std::string port = std::to_string(stand.port());
  struct Case {
    std::string answer;
    bool ok, flag;
    std::string text;
  };
  for (const Case& c : {Case{R"({"errCode":0,"errMsg":"success","version":"v2.2.0"})", true, true, "v2.2.0"},
                        Case{R"({"errCode":1,"errMsg":"token error"})", false, true, "v2.2.0"},
                        Case{R"({"errCode":0,"errMsg":"success"})", false, true, "v2.2.0"},
                        Case{"<html>", false, true, "v2.2.0"},
                        Case{R"({"errCode":0,"errMsg":"success","version":"v2.2.0-beta1"})", true, false, "v2.2.0-beta1"},
                        Case{R"({"errCode":0,"errMsg":"success","version":""})", true, false, ""}}) {
    SCOPED_TRACE(c.answer);
    {
      std::lock_guard lock(mu);
      answer = c.answer;
    }
    nv::base::Status st = oper::GetNorvaneVersion("127.0.0.1", port, "uid123");
    EXPECT_EQ(st.ok(), c.ok) << st.text;
    if (c.answer.find("token error") != std::string::npos) {
      EXPECT_EQ(st.text, "token error");
    }
    EXPECT_EQ(header::gFlagVersion.load(), c.flag);
    std::lock_guard lock(header::gConfigLock);
    EXPECT_EQ(header::gNewVersion, c.text);
  }
  std::lock_guard lock(mu);
  EXPECT_NE(form.find("uid=uid123"), std::string::npos) << form;
  EXPECT_NE(form.find("version=v2.2.0-beta1"), std::string::npos) << form;
  EXPECT_NE(form.find("token="), std::string::npos) << form;
  stand.StopBlocking();
  header::gFlagVersion = false;
}

}  // namespace
}  // namespace dataServer
