// Shared set-up of the tunnel tests: the io threads, a live configuration
// with a known token, short protocol intervals (on the tests' time scale, see
// time_scale.h) with time-outs that only a stalled machine could reach, and a
// clean tunnel server and client after each test. A test that watches a
// time-out sets it short itself (SetTiming), and then only waits for it or
// bounds it from below, so that no check depends on how fast the machine is.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/io/runtime.h"
#include "core/header/config.h"
#include "core/nvInit/services.h"
#include "core/nvlog/nvlog.h"
#include "raw_socket.h"
#include "time_scale.h"
#include "tunnel/client/client.h"
#include "tunnel/msg/msg.h"
#include "tunnel/msg/timing.h"
#include "tunnel/nvs/nvs.h"
#include "tunnel/server/server.h"

namespace tunnel_test {

inline constexpr const char* kToken = "tok12345";

inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline std::string LoginLine(int64_t type, const std::string& name, int64_t port, const std::string& token = kToken,
                             bool enc = false, bool gz = false) {
  msg::ChannelResquest r;
  r.Type = type;
  r.MappingName = name;
  r.Timestamp = Now();
  r.PrivConnectToken = msg::LoginDigest(name, token, r.Timestamp);
  r.FlagEncryption = type == msg::kTypeControlLogin && enc;
  r.FlagGzip = type == msg::kTypeControlLogin && gz;
  r.ProxyType = type == msg::kTypeControlLogin ? "tcp" : "";
  r.MappingPort = port;
  return msg::Encode(r) + "\n";
}

inline msg::ChannelResponse Answer(const std::string& line) {
  msg::ChannelResponse a;
  a.Type = -1;
  msg::Decode(line, a);
  return a;
}

class TunnelFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nv::base::StartIoThreads();
    // NV_TUNNEL_LOG=debug shows the program log of a failing test.
    if (const char* level = std::getenv("NV_TUNNEL_LOG")) nvlog::InitLog("console", "", level, 1);
  }

  void SetUp() override {
    msg::Timings t;
    t.ClientHeartbeatInterval = nvtest::Scaled(std::chrono::milliseconds(100));
    t.ClientHeartbeatTimeout = std::chrono::seconds(30);
    t.ServerHeartbeatTimeout = std::chrono::seconds(30);
    t.WorkConnWait = std::chrono::seconds(30);
    t.ReconnectFirstWait = nvtest::Scaled(std::chrono::milliseconds(50));
    t.ReconnectDoubleBelow = nvtest::Scaled(std::chrono::milliseconds(300));
    t.FirstLineTimeout = std::chrono::seconds(30);
    t.TargetProbe = std::chrono::seconds(30);
    t.AnswerFailPause = nvtest::Scaled(std::chrono::milliseconds(10));
    msg::SetTimings(t);
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.LocalServer.Token = kToken;
    header::TotalData.LocalServer.Switch = true;
    header::TotalData.LocalServer.Port = 0;
    header::TotalData.LocalServer.IP = "127.0.0.1";
    header::TotalData.SelectServer = {};
    header::gValidPorts.set();
    header::gNextAutoPort = 10001;
    nvs_ = std::make_shared<nvs::NvsService>();
    nvc_ = std::make_shared<client::NvcService>();
    nvInit::RegisterService(nvs_);
    nvInit::RegisterService(nvc_);
    ASSERT_TRUE(nvc_->Start().ok());
  }

  void TearDown() override {
    server::SetListenHookForTest(nullptr);
    nvc_->Stop();
    nvs_->Stop();
    {
      std::lock_guard lock(client::gMappingClientsLock);
      client::gMappingClients.clear();
    }
    msg::SetTimings(msg::Timings{});
  }

  // Sets one timing, on the tests' time scale.
  static void SetTiming(msg::Duration msg::Timings::*which, msg::Duration value) {
    msg::Timings t = msg::GetTimings();
    t.*which = nvtest::Scaled(value);
    msg::SetTimings(t);
  }

  // Starts the control service on a port of its own choice and answers it.
  int StartServer() {
    EXPECT_TRUE(nvs_->Start().ok());
    EXPECT_NE(nvs::ListeningPort(), 0);
    return nvs::ListeningPort();
  }

  std::shared_ptr<nvs::NvsService> nvs_;
  std::shared_ptr<client::NvcService> nvc_;

  // A control connection that logged in; `answer` gets the login answer.
  RawSocket ControlLogin(int ctl, const std::string& name, int64_t port, msg::ChannelResponse* answer,
                         const std::string& token = kToken, bool enc = false, bool gz = false) {
    RawSocket s = RawSocket::Connect(ctl);
    EXPECT_TRUE(s.ok());
    s.Send(LoginLine(msg::kTypeControlLogin, name, port, token, enc, gz));
    *answer = Answer(s.ReadLine());
    return s;
  }
};

}  // namespace tunnel_test
