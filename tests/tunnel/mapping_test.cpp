// The mapping operations over the real tunnel server and client in this
// process: the modes of start and stop, update and delete, the periodic
// re-check, no second session for a mapping that runs, a first login retried
// until the relay comes up, and the local tunnel server's start and stop.
#include <gtest/gtest.h>

#include "tunnel/nvc/process.h"
#include "tunnel/oper/mapping.h"
#include "tunnel_fixture.h"

namespace {

using namespace tunnel_test;
using nv::base::Status;

class MappingTest : public TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    oper::SetOperPause(nvtest::Scaled(std::chrono::milliseconds(10)));
    oper::gServerChosen = false;
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.MappingData.clear();
  }
  void TearDown() override {
    oper::gServerChosen = false;
    oper::SetOperPause(std::chrono::milliseconds(1000));
    TunnelFixture::TearDown();
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.MappingData.clear();
  }
  void Choose(int ctl) {
    {
      std::lock_guard lock(header::gConfigLock);
      header::TotalData.SelectServer.IP = "127.0.0.1";
      header::TotalData.SelectServer.Port = ctl;
      header::TotalData.SelectServer.Token = kToken;
    }
    oper::gServerChosen = true;
  }
  static std::string StatusOf(const std::string& name) {
    auto rec = client::GetMappingClient(name);
    return rec ? client::GetFailedMsg(*rec) : "<gone>";
  }
  static bool StartFlag(const std::string& name) {
    auto rec = client::GetMappingClient(name);
    std::lock_guard lock(client::gMappingClientsLock);
    return rec && rec->StartStatus;
  }
  static uint64_t SessionOf(const std::string& name) {
    auto rec = client::GetMappingClient(name);
    std::lock_guard lock(client::gMappingClientsLock);
    return rec ? rec->Session : 0;
  }
  static std::optional<header::MappingData> Entry(const std::string& name) {
    std::lock_guard lock(header::gConfigLock);
    for (const auto& m : header::TotalData.MappingData) {
      if (m.Name == name) return m;
    }
    return std::nullopt;
  }
  static bool WaitStatus(const std::string& name, const std::string& want) {
    return WaitUntil([&] { return StatusOf(name) == want; });
  }
};

void ExpectStatus(const Status& st, int code, const std::string& text) {
  EXPECT_EQ(st.code, code) << st.text;
  EXPECT_EQ(st.text, text);
}

TEST_F(MappingTest, StartAndStopFollowTheirModes) {
  RawListener target(0);
  const int m = FreePort();
  ExpectStatus(oper::AddMappingItem("web", "tcp", "127.0.0.1", target.port(), m, false, "r"), 0, "add web success!");
  ExpectStatus(oper::AddMappingItem("web", "tcp", "127.0.0.1", target.port(), m, false, "r"), 1, "add web exist!");
  ASSERT_TRUE(Entry("web"));
  EXPECT_EQ(Entry("web")->Result, "r");
  {
    std::lock_guard lock(header::gConfigLock);
    EXPECT_EQ(header::TotalData.MappingData.size(), 1u);  // the refused add changed nothing
  }

  // No relay chosen: every start says so and changes nothing.
  for (const char* mode : {oper::kModeInit, oper::kModeSingle, oper::kModeAll}) {
    SCOPED_TRACE(mode);
    ExpectStatus(oper::StartMappingService("web", mode), 0, "not choose server");
  }
  ExpectStatus(oper::StartAllMapping(), 0, "not choose server");
  EXPECT_EQ(StatusOf("web"), "not connect");
  EXPECT_FALSE(StartFlag("web"));

  Choose(StartServer());
  ExpectStatus(oper::StartMappingService("nobody", oper::kModeSingle), 1, "not found name");
  ExpectStatus(oper::StopMappingService("nobody", oper::kModeSingle), 1, "not found name");
  ExpectStatus(oper::StartMappingService("web", oper::kModeInit), 1, "StartStatus is off");
  EXPECT_EQ(StatusOf("web"), "not connect");

  const std::string up = "success(mappingport:" + std::to_string(m) + ")";
  ExpectStatus(oper::StartMappingService("web", oper::kModeSingle), 0, "success");
  EXPECT_TRUE(StartFlag("web"));
  EXPECT_TRUE(Entry("web")->StartStatus);
  ASSERT_TRUE(WaitStatus("web", up)) << StatusOf("web");

  // "update" leaves status and flag; "single" clears both and the entry's flag.
  ExpectStatus(oper::StopMappingService("web", oper::kModeUpdate), 0, "success");
  EXPECT_EQ(StatusOf("web"), up);
  EXPECT_TRUE(StartFlag("web"));
  ASSERT_TRUE(WaitUntil([&] { return !RawSocket::Connect(m).ok(); }));  // the relay let the mapping port go
  ExpectStatus(oper::StartMappingService("web", oper::kModeUpdate), 0, "success");
  ASSERT_TRUE(WaitStatus("web", up)) << StatusOf("web");
  ExpectStatus(oper::StopMappingService("web", oper::kModeSingle), 0, "success");
  EXPECT_EQ(StatusOf("web"), "not connect");
  EXPECT_FALSE(StartFlag("web"));
  EXPECT_FALSE(Entry("web")->StartStatus);
  ExpectStatus(oper::StopAllMapping(), 0, "success");

  // The listing shows the registry's status text in "result".
  oper::MappingList list = oper::GetMapping();
  ASSERT_EQ(list.data.size(), 1u);
  EXPECT_EQ(list.data[0].Result, "not connect");
  EXPECT_EQ(list.data[0].MappingPort, m);
  EXPECT_EQ(list.serverIP, "127.0.0.1");
}

TEST_F(MappingTest, UpdateAndDelete) {
  RawListener target(0);
  Choose(StartServer());
  const int m = FreePort();
  ASSERT_TRUE(oper::AddMappingItem("web", "tcp", "127.0.0.1", target.port(), m, false, "kept").ok());
  ExpectStatus(oper::UpdateMapping("nobody", "tcp", "127.0.0.1", 1, 0, true, ""), 1, "name unexist");

  // The same target: a restart that turns the start flag on; the entry keeps its values.
  ExpectStatus(oper::UpdateMapping("web", "tcp", "127.0.0.1", target.port(), m, true, "new"), 0, "success");
  EXPECT_TRUE(StartFlag("web"));
  ASSERT_TRUE(WaitStatus("web", "success(mappingport:" + std::to_string(m) + ")")) << StatusOf("web");
  EXPECT_EQ(Entry("web")->Result, "kept");

  // Another target port: deleted, added anew, started, the entry rewritten.
  RawListener other(0);
  ExpectStatus(oper::UpdateMapping("web", "tcp", "127.0.0.1", other.port(), m, true, "moved"), 0, "success");
  ASSERT_TRUE(Entry("web"));
  EXPECT_EQ(Entry("web")->TargetPort, other.port());
  EXPECT_EQ(Entry("web")->Result, "moved");
  ASSERT_TRUE(WaitStatus("web", "success(mappingport:" + std::to_string(m) + ")")) << StatusOf("web");

  // A target that is no IP literal: refused, and the mapping is gone.
  ExpectStatus(oper::UpdateMapping("web", "tcp", "example.org", other.port(), m, true, ""), 1,
               "ip: example.org invalid!");
  EXPECT_EQ(client::GetMappingClient("web"), nullptr);
  EXPECT_FALSE(Entry("web"));
  ASSERT_TRUE(WaitUntil([&] { return !RawSocket::Connect(m).ok(); }));

  ExpectStatus(oper::DeleteMapping("web"), 1, "name:web unexist!");
  ASSERT_TRUE(oper::AddMappingItem("two", "tcp", "127.0.0.1", target.port(), 0, true, "").ok());
  ExpectStatus(oper::DeleteMapping("two"), 0, "delete name:two success!");
  EXPECT_FALSE(Entry("two"));
}

TEST_F(MappingTest, InitStartsFlaggedMappingsOnceAndTheRecheckOnlyDisconnectedOnes) {
  RawListener target(0);
  Choose(StartServer());
  const int m = FreePort();
  ASSERT_TRUE(oper::AddMappingItem("on", "tcp", "127.0.0.1", target.port(), m, true, "").ok());
  ASSERT_TRUE(oper::AddMappingItem("off", "tcp", "127.0.0.1", target.port(), FreePort(), false, "").ok());
  ExpectStatus(oper::InitAllMapping(), 0, "success");
  ASSERT_TRUE(WaitStatus("on", "success(mappingport:" + std::to_string(m) + ")")) << StatusOf("on");
  EXPECT_EQ(StatusOf("off"), "not connect");
  // A new registration selects the relay again: the running session stays the only one.
  const uint64_t session = SessionOf("on");
  ExpectStatus(oper::InitAllMapping(), 0, "success");
  EXPECT_EQ(SessionOf("on"), session);
  EXPECT_EQ(StatusOf("on"), "success(mappingport:" + std::to_string(m) + ")");

  // The re-check: a mapping at "not connect" with its flag on starts; one
  // whose first login failed is left alone; nothing starts while no relay is chosen.
  ASSERT_TRUE(oper::AddMappingItem("idle", "tcp", "127.0.0.1", target.port(), FreePort(), true, "").ok());
  ASSERT_TRUE(oper::AddMappingItem("failed", "tcp", "127.0.0.1", target.port(), FreePort(), true, "").ok());
  client::SetFailedMsg(*client::GetMappingClient("failed"), "connect server failed(x)");
  oper::gServerChosen = false;
  oper::PeroidCheckAllMapping();
  EXPECT_EQ(StatusOf("idle"), "not connect");
  oper::gServerChosen = true;
  oper::PeroidCheckAllMapping();
  EXPECT_EQ(StatusOf("failed"), "connect server failed(x)");
  EXPECT_TRUE(WaitUntil([&] { return StatusOf("idle").rfind("success(mappingport:", 0) == 0; })) << StatusOf("idle");
  EXPECT_EQ(SessionOf("failed"), 0u);
}

TEST_F(MappingTest, AFailedFirstLoginIsRetriedUntilTheRelayComesUp) {
  RawListener target(0);
  const int ctl = FreePort();
  Choose(ctl);  // nothing listens there yet
  const int m = FreePort();
  ASSERT_TRUE(oper::AddMappingItem("late", "tcp", "127.0.0.1", target.port(), m, true, "").ok());
  ASSERT_TRUE(oper::StartMappingService("late", oper::kModeSingle).ok());
  ASSERT_TRUE(WaitUntil([&] { return StatusOf("late").rfind("connect server failed(", 0) == 0; })) << StatusOf("late");
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.LocalServer.Port = ctl;
  }
  ASSERT_TRUE(nvs_->Start().ok());
  EXPECT_TRUE(WaitStatus("late", "success(mappingport:" + std::to_string(m) + ")")) << StatusOf("late");
  // A stop ends the retrying for good.
  ExpectStatus(oper::StopMappingService("late", oper::kModeSingle), 0, "success");
  EXPECT_TRUE(WaitUntil([&] { return !RawSocket::Connect(m).ok(); }));
  EXPECT_EQ(StatusOf("late"), "not connect");
}

TEST_F(MappingTest, LocalTunnelServerStartAndStop) {
  const int ctl = FreePort();
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.LocalServer.Port = ctl;
    header::TotalData.LocalServer.Switch = false;
  }
  ExpectStatus(oper::NVSStop(), 0, "already stop service");
  {
    RawListener holder(ctl);  // another program holds the control port
    ASSERT_TRUE(holder.ok());
    ExpectStatus(oper::NVSStart(), 1, "port:" + std::to_string(ctl) + "already in use");
    std::lock_guard lock(header::gConfigLock);
    EXPECT_FALSE(header::TotalData.LocalServer.Switch);
  }
  ExpectStatus(oper::NVSStart(), 0, "success");
  EXPECT_TRUE(RawSocket::Connect(ctl).ok());
  ExpectStatus(oper::NVSStart(), 0, "already start service");
  ExpectStatus(oper::NVSRestart(), 0, "success");
  ExpectStatus(oper::NVSStop(), 0, "success");
  EXPECT_FALSE(RawSocket::Connect(ctl).ok());
  std::lock_guard lock(header::gConfigLock);
  EXPECT_FALSE(header::TotalData.LocalServer.Switch);
}

}  // namespace
