// The rendezvous server over real sockets: the pairing table (first waits,
// second pairs both, third is refused), the IPv6 forms, registrations that
// are no JSON object of texts, leaving clients, the bounds on slow and
// lonely registrations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "net_util.h"
#include "p2p/p2p/server.h"

namespace {

using ptest::Sock;
using namespace std::chrono_literals;

// One read of at most 1024 bytes, as the clients read their answer.
std::string ReadOnce(Sock& s) {
  char buf[1024];
  ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string LocalAddress(Sock& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

bool Eventually(const std::function<bool()>& ok) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

class RendezvousTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nv::base::StartIoThreads();
    ASSERT_TRUE(server_.Start(0));
  }
  void TearDown() override { server_.Stop(); }
  Sock Register(const nlohmann::json& reg) {
    Sock s = Sock::Connect(server_.port());
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(s.Send(reg.dump()));
    return s;
  }
  size_t PoolSize(const std::string& token) {
    for (auto& p : server_.Pools())
      if (p.Token == token) return p.Client.size();
    return 0;
  }
  p2p::RendezvousServer server_;
};

TEST_F(RendezvousTest, PairsTwoAndRefusesTheThird) {
  Sock a = Register({{"ip", "10.0.0.1"}, {"natType", "NAT3"}, {"token", "T1"}});
  ASSERT_TRUE(Eventually([&] { return PoolSize("T1") == 1; }));
  Sock b = Register({{"ip", "10.0.0.2"}, {"natType", "NAT1"}, {"token", "T1"}});
  // The newcomer first, then the first client: each the other's address as
  // the server saw it. The first client's first read is this answer, so it
  // was told nothing before.
  EXPECT_EQ(ReadOnce(b), R"({"address":")" + LocalAddress(a) + R"(","natType":"NAT3"})");
  EXPECT_EQ(ReadOnce(a), R"({"address":")" + LocalAddress(b) + R"(","natType":"NAT1"})");
  EXPECT_EQ(PoolSize("T1"), 2u);

  Sock c = Register({{"token", "T1"}, {"natType", "NAT2"}});
  EXPECT_EQ(ReadOnce(c), R"({"address":"failed"})");
  EXPECT_TRUE(c.PeerClosed());  // neither pooled nor kept
  EXPECT_EQ(PoolSize("T1"), 2u);

  // A leaving client leaves its pool; an empty pool goes.
  a.Close();
  ASSERT_TRUE(Eventually([&] { return PoolSize("T1") == 1; }));
  b.Close();
  ASSERT_TRUE(Eventually([&] { return server_.Pools().empty(); }));
  // The next client with that token starts afresh and waits.
  Sock d = Register({{"token", "T1"}});
  ASSERT_TRUE(Eventually([&] { return PoolSize("T1") == 1; }));
}

TEST_F(RendezvousTest, Ipv6FormsAndEmptyTokens) {
  Sock a = Register({{"token", "six"}, {"ipv6", "[2001:db8::1]:12345"}, {"natType", "NAT1"}});
  ASSERT_TRUE(Eventually([&] { return PoolSize("six") == 1; }));
  Sock b = Register({{"token", "six"}, {"ipv6", "[2001:db8::2]:12346"}, {"natType", "NAT4"}});
  EXPECT_EQ(ReadOnce(b), R"({"address":"[[2001:db8::1]:12345","natType":"NAT1"})");
  EXPECT_EQ(ReadOnce(a), R"({"address":"[2001:db8::2]:12346","natType":"NAT4"})");

  // Only one side with IPv6: the IPv4 form both ways. No token key is the
  // empty token, paired with an empty token.
  Sock c = Register({{"ipv6", "[2001:db8::3]:1"}});
  ASSERT_TRUE(Eventually([&] { return PoolSize("") == 1; }));
  Sock d = Register({{"token", ""}});
  EXPECT_EQ(ReadOnce(d), R"({"address":")" + LocalAddress(c) + R"(","natType":""})");
  EXPECT_EQ(ReadOnce(c), R"({"address":")" + LocalAddress(d) + R"(","natType":""})");
}

TEST_F(RendezvousTest, BadRegistrationsJoinNoPool) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const Case& c : {Case{"number value", R"({"token":"B","port":5})"}, Case{"plain text", "hello"},
                        Case{"array", R"(["token"])"}, Case{"too long", R"({"token":"B","x":")" +
                                                                          std::string(2000, 'x') + R"("})"}}) {
    SCOPED_TRACE(c.name);
    Sock s = Sock::Connect(server_.port());
    ASSERT_TRUE(s.Send(c.bytes));
    EXPECT_EQ(ReadOnce(s), "");  // closed without an answer
    EXPECT_EQ(PoolSize("B"), 0u);
  }
}

TEST_F(RendezvousTest, SilentAndLonelyClientsAreClosed) {
  server_.Stop();
  p2p::RendezvousTimings t;
  t.register_timeout = 300ms;
  t.unpaired_timeout = 500ms;
  server_.SetTimings(t);
  ASSERT_TRUE(server_.Start(0));
  Sock silent = Sock::Connect(server_.port());
  EXPECT_TRUE(silent.PeerClosed());  // no registration within its deadline
  Sock lonely = Register({{"token", "L"}});
  ASSERT_TRUE(Eventually([&] { return PoolSize("L") == 1; }));
  EXPECT_TRUE(lonely.PeerClosed());
  EXPECT_TRUE(Eventually([&] { return PoolSize("L") == 0; }));
  // A paired client stays past that limit.
  Sock a = Register({{"token", "P"}});
  ASSERT_TRUE(Eventually([&] { return PoolSize("P") == 1; }));
  Sock b = Register({{"token", "P"}});
  EXPECT_FALSE(ReadOnce(b).empty());
  EXPECT_FALSE(ReadOnce(a).empty());
  std::this_thread::sleep_for(800ms);  // past the lonely limit: nothing may close them
  EXPECT_EQ(PoolSize("P"), 2u);
}

TEST_F(RendezvousTest, StopEmptiesTheTable) {
  Sock a = Register({{"token", "S"}});
  ASSERT_TRUE(Eventually([&] { return PoolSize("S") == 1; }));
  server_.Stop();
  EXPECT_TRUE(a.PeerClosed());
  ASSERT_TRUE(server_.Start(0));
  EXPECT_TRUE(server_.Pools().empty());
}

}  // namespace
