// The directory service's life cycle on its own: start and stop of the HTTP
// server on the shared layer, a busy port, the registry kept across a stop,
// and the expiry loop with a short period and a clock moved by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/io/runtime.h"
#include "relay/brServer/brServer.h"
#include "relay_http.h"
#include "wait_until.h"

namespace brServer {
namespace {

using testing::Fetch;
using nv::base::tcp;
using namespace std::chrono_literals;

using nvtest::WaitUntil;

bool Refused(uint16_t port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return static_cast<bool>(ec);
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { nv::base::StartIoThreads(); }  // joined by the environment in api_test.cpp

  std::atomic<int64_t> now_{5'000};
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>([this] { return now_.load(); });
};

TEST_F(ServiceTest, StartsStopsAndKeepsTheRegistry) {
  BrServerService svc(nv::base::IoContext(), registry_, [] { return std::string("dirtoken123"); });
  EXPECT_EQ(svc.Name(), "brServer");
  EXPECT_FALSE(svc.Running());
  ASSERT_TRUE(svc.StartBrServer(0).ok());
  ASSERT_TRUE(svc.Running());
  const uint16_t port = svc.port();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(svc.StartBrServer(0).ok());  // running already: nothing happens
  EXPECT_EQ(svc.port(), port);

  auto created = Fetch(port, "POST", "/api/v1/create-client-service?token=dirtoken123",
                       "name=relayA&ipAddr=h&port=1&privToken=tok12&maxConnectNum=1");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(registry_->size(), 1u);

  EXPECT_TRUE(svc.StopBrServer());
  EXPECT_FALSE(svc.Running());
  EXPECT_EQ(svc.port(), 0);
  EXPECT_TRUE(Refused(port));
  EXPECT_TRUE(svc.StopBrServer());  // stopped already

  // A later start serves the same entries.
  ASSERT_TRUE(svc.StartBrServer(0).ok());
  auto list = Fetch(svc.port(), "GET", "/api/v1/list-client-service?token=dirtoken123&pn=x&ks=all");
  EXPECT_NE(list.body.find("\"Name\":\"relayA\""), std::string::npos) << list.body;
}

TEST_F(ServiceTest, BusyPortLeavesTheServiceStopped) {
  asio::io_context ioc;
  tcp::acceptor holder(ioc, tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
  const uint16_t busy = holder.local_endpoint().port();
  BrServerService svc(nv::base::IoContext(), registry_, [] { return std::string("t"); });
  base::Status st = svc.StartBrServer(busy);
  EXPECT_EQ(st.code, 1);
  EXPECT_NE(st.text.find(std::to_string(busy)), std::string::npos) << st.text;
  EXPECT_FALSE(svc.Running());
  EXPECT_EQ(svc.StartBrServer(70000).code, 1);
  EXPECT_FALSE(svc.Running());
}

TEST_F(ServiceTest, ExpiryLoopRemovesStaleEntries) {
  BrServerService svc(nv::base::IoContext(), registry_, [] { return std::string("t"); });
  ClientForm f;
  f.name = "stale";
  f.ipAddr = "h";
  f.privToken = "tok12";
  f.maxConnectNum = 1;
  ASSERT_EQ(registry_->CreateClientData(f, "::1").code, 0);
  f.name = "fresh";
  ASSERT_EQ(registry_->CreateClientData(f, "::1").code, 0);
  svc.StartHBProcess(2ms);
  svc.StartHBProcess(2ms);  // once only

  now_ += 95;  // scans now find nothing old enough
  const std::string freshKey = registry_->Find("fresh")->Keys;
  ASSERT_EQ(registry_->DataHeartbeat("fresh", "", freshKey).code, 0);
  now_ += 1;  // stale: 96 s; fresh: 1 s
  EXPECT_TRUE(WaitUntil([&] { return !registry_->Find("stale"); }));
  EXPECT_TRUE(registry_->Find("fresh"));
  svc.StopHBProcess();
}

}  // namespace
}  // namespace brServer
