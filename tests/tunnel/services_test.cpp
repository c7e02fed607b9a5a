// The long-running services as the program registers them: each one starts,
// stops and starts again on the same port from the registry; and the tunnel
// client's work connections are this process's own dials, so a mapping
// whose target is the console itself never rides on the loopback login.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/router.h"
#include "console/web/web.h"
#include "core/nvInit/nvInit.h"
#include "core/nvInit/services.h"
#include "sync/fileSync/singleFileSync.h"
#include "tunnel/nvc/process.h"
#include "tunnel_fixture.h"

namespace tunnel_test {
namespace {

// One HTTP/1.1 request on a fresh connection to 127.0.0.1:port; the whole answer.
std::string HttpGet(int port, const std::string& target) {
  RawSocket s = RawSocket::Connect(port);
  if (!s.ok()) return "";
  s.SetTimeout(std::chrono::seconds(15));
  s.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  return s.ReadAll();
}

std::string BodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

class ServicesTest : public TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    console_ = std::make_shared<web::ConsoleService>(routers::InitRouter);
    nvInit::RegisterService(console_);
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.BasicData.WebProtocol = "http";
    header::TotalData.BasicData.LoAuthLogin = true;
  }
  void TearDown() override {
    console_->Stop();
    TunnelFixture::TearDown();
  }

  static void SetPorts(int web, int control) {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.BasicData.WebPort = web;
    header::TotalData.LocalServer.Port = control;
  }

  std::shared_ptr<web::ConsoleService> console_;
};

TEST_F(ServicesTest, EachServiceStartsStopsAndStartsAgainOnTheSamePort) {
  const int web = FreePort();
  const int ctl = FreePort();
  SetPorts(web, ctl);
  struct Case {
    std::string name;
    int port;  // 0: the service binds nothing
  };
  for (const Case& c : {Case{"console", web}, Case{"nvs", ctl}, Case{"nvc", 0}}) {
    SCOPED_TRACE(c.name + " on port " + std::to_string(c.port));
    std::shared_ptr<nvInit::Service> svc = nvInit::FindService(c.name);
    ASSERT_TRUE(svc);
    svc->Stop();
    EXPECT_FALSE(svc->Running());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_TRUE(svc->Start().ok());
      EXPECT_TRUE(svc->Running());
      if (c.port != 0) {
        EXPECT_TRUE(RawSocket::Connect(c.port).ok());  // bound when Start returns
      }
      svc->Stop();
      EXPECT_FALSE(svc->Running());
      if (c.port != 0) {
        EXPECT_FALSE(RawSocket::Connect(c.port).ok());
      }
      svc->Stop();  // harmless when stopped
    }
  }
  EXPECT_EQ(nvs::GetControlStatus(), "not connect");
  EXPECT_FALSE(nvc::StartControlProcess(std::make_shared<client::NVClient>()));  // nvc stopped: refused

  // A port held by another program: Start answers the failure and the service stays stopped.
  RawListener holder(0);
  ASSERT_TRUE(holder.ok());
  SetPorts(holder.port(), holder.port());
  for (const std::string name : {"console", "nvs"}) {
    SCOPED_TRACE(name);
    auto svc = nvInit::FindService(name);
    nv::base::Status st = svc->Start();
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.text.find("already in use"), std::string::npos) << st.text;
    EXPECT_FALSE(svc->Running());
  }
  EXPECT_EQ(nvs::GetControlStatus(), "failed");
}

TEST_F(ServicesTest, StopEndsEveryMappingConnectionAndPipe) {
  const int ctl = FreePort();
  SetPorts(FreePort(), ctl);
  ASSERT_TRUE(nvs_->Start().ok());
  const int m = FreePort();
  msg::ChannelResponse a;
  RawSocket control = ControlLogin(ctl, "stop", m, &a);
  ASSERT_EQ(a.Code, 0);
  RawSocket user = RawSocket::Connect(m);
  ASSERT_TRUE(user.ok());
  nvs_->Stop();
  EXPECT_TRUE(control.WaitClosed());
  EXPECT_TRUE(user.WaitClosed());
  EXPECT_FALSE(RawSocket::Connect(m).ok());
  EXPECT_EQ(server::GetMappingServer(std::to_string(m)), nullptr);
  // Started again on the same control port, a new login gets the same mapping port.
  ASSERT_TRUE(nvs_->Start().ok());
  RawSocket again = ControlLogin(ctl, "stop", m, &a);
  EXPECT_EQ(a.Code, 0) << a.Msg;
}

TEST_F(ServicesTest, AMappingToTheConsoleItselfIsNotTheLoopbackLogin) {
  const int web = FreePort();
  const int ctl = FreePort();
  SetPorts(web, ctl);
  ASSERT_TRUE(console_->Start().ok());
  ASSERT_TRUE(nvs_->Start().ok());
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.SelectServer.IP = "127.0.0.1";
    header::TotalData.SelectServer.Port = ctl;
    header::TotalData.SelectServer.Token = kToken;
  }
  const int m = FreePort();
  ASSERT_TRUE(client::InitMappingAddr("console", "127.0.0.1", web, m, true).ok());
  auto rec = client::GetMappingClient("console");
  ASSERT_TRUE(nvc::StartControlProcess(rec));
  const std::string up = "success(mappingport:" + std::to_string(m) + ")";
  ASSERT_TRUE(WaitUntil([&] { return client::GetFailedMsg(*rec) == up; }, std::chrono::seconds(10)))
      << client::GetFailedMsg(*rec);

  // Straight from this machine: the loopback login, an administrator.
  std::string direct = BodyOf(HttpGet(web, "/setting/api"));
  EXPECT_NE(direct.find("\"errCode\":0"), std::string::npos) << direct;
  // The same request relayed through the mapping reaches the console from
  // 127.0.0.1 too, but on a connection this process dialled: not logged in.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::string relayed = BodyOf(HttpGet(m, "/setting/api"));
    EXPECT_NE(relayed.find("\"errCode\":1"), std::string::npos) << relayed;
    EXPECT_NE(relayed.find("not login"), std::string::npos) << relayed;
  }
}

// Every service the program registers, through the registry alone: each
// starts, is bound when Start returns, stops with its port free, starts
// again on the same port, and on a port another program holds answers the
// failure and stays stopped.
TEST_F(ServicesTest, EveryRegisteredServiceStartsStopsAndRefusesABusyPort) {
  char tmpl[] = "/tmp/nv-services-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  fileSync::SetConfigPathForTesting(dir + "/nvsync.cfg");
  {
    std::lock_guard lock(header::gConfigLock);
    header::FixUp(header::TotalData, dir);  // the five P2P slots, the temporary storage
  }
  nvInit::RegisterServices();
  // How each service that listens is given its port and switched on.
  using SetPort = void (*)(header::TotalAllData&, int);
  const std::map<std::string, SetPort> ports = {
      {"console", [](header::TotalAllData& t, int p) { t.BasicData.WebPort = p; }},
      {"webdav", [](header::TotalAllData& t, int p) { t.DavData = {}; t.DavData.Port = p; t.DavData.Protocol = "http"; }},
      {"nvs", [](header::TotalAllData& t, int p) { t.LocalServer.Port = p; t.LocalServer.Switch = true; }},
      {"proxy", [](header::TotalAllData& t, int p) { t.ProxyData.Port = p; t.ProxyData.IP = "0.0.0.0"; t.ProxyData.Switch = true; }},
      {"socks5", [](header::TotalAllData& t, int p) { t.Socks5Data.Port = p; t.Socks5Data.IP = "0.0.0.0"; t.Socks5Data.Switch = true; }},
      {"p2pServer", [](header::TotalAllData& t, int p) { t.P2PServer.ServerListenPort = p; t.P2PServer.ServerStatus = true; }},
      {"brServer", [](header::TotalAllData& t, int p) { t.BRServer.Port = p; t.BRServer.Status = true; }},
  };
  auto configure = [&](const std::string& name, int port) {
    auto it = ports.find(name);
    if (it == ports.end()) return;
    std::lock_guard lock(header::gConfigLock);
    it->second(header::TotalData, port);
  };
  std::vector<std::string> names;
  for (const auto& svc : nvInit::Services()) {
    names.emplace_back(svc->Name());
    EXPECT_FALSE(svc->Running()) << svc->Name() << " runs before it was ever started";
  }
  for (const std::string want : {"console", "cleaner", "userLog", "nvc", "webdav", "dcRegister", "dcHeartbeat",
                                 "versionCheck", "mappingCheck", "nvs", "proxy", "socks5", "p2pServer", "p2p",
                                 "brServer", "fileSync", "nodeSync"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  for (const auto& svc : nvInit::Services()) {
    const std::string name(svc->Name());
    SCOPED_TRACE(name);
    const bool listens = ports.count(name) != 0;
    const int port = listens ? FreePort() : 0;
    configure(name, port);
    svc->Stop();
    EXPECT_FALSE(svc->Running());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      nv::base::Status st = svc->Start();
      ASSERT_TRUE(st.ok()) << st.text;
      EXPECT_TRUE(svc->Running());
      if (listens) {
        EXPECT_TRUE(RawSocket::Connect(port).ok());  // bound when Start returns
      }
      svc->Stop();
      EXPECT_FALSE(svc->Running());
      if (listens) {
        EXPECT_FALSE(RawSocket::Connect(port).ok());
      }
    }
    if (!listens) continue;
    RawListener holder(0);
    ASSERT_TRUE(holder.ok());
    configure(name, holder.port());
    nv::base::Status st = svc->Start();
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.text.find("already in use"), std::string::npos) << st.text;
    EXPECT_FALSE(svc->Running());
    svc->Stop();
  }
  nvInit::StopAllServices();
  std::filesystem::remove_all(dir);
}

// A stand-in for a service of another subsystem.
class FakeService : public nvInit::Service {
 public:
  explicit FakeService(std::string name) : name_(std::move(name)) {}
  std::string_view Name() const override { return name_; }
  nv::base::Status Start() override {
    running_ = true;
    return {};
  }
  void Stop() override { running_ = false; }
  bool Running() const override { return running_; }

 private:
  std::string name_;
  std::atomic<bool> running_{false};
};

TEST_F(ServicesTest, TheSettingsPageShowsTheRelayDirectoryAsTheRegistryHasIt) {
  const int web = FreePort();
  SetPorts(web, FreePort());
  ASSERT_TRUE(console_->Start().ok());
  auto br = std::make_shared<FakeService>("brServer");
  nvInit::RegisterService(br);
  for (bool running : {false, true, false}) {
    SCOPED_TRACE(running);
    running ? (void)br->Start() : br->Stop();
    std::string page = BodyOf(HttpGet(web, "/setting/api"));
    EXPECT_NE(page.find(std::string("\"BRServerStatus\":") + (running ? "true" : "false")), std::string::npos) << page;
  }
}

}  // namespace
}  // namespace tunnel_test
