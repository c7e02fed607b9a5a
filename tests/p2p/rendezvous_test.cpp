// The rendezvous server over real sockets: the pairing table (first waits,
// second pairs both, third is refused), the IPv6 forms, registrations that
// are no JSON object of texts, leaving clients, the bounds on slow and
// lonely registrations, clients that vanish without a word.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/server.h"
#include "base/io/runtime.h"
#include "net_util.h"
#include "p2p/p2p/server.h"
#include "wait_until.h"

namespace {

using ptest::Sock;
using namespace std::chrono_literals;

// One read of at most 1024 bytes, as the clients read their answer.
std::string ReadOnce(Sock& s) {
  char buf[1024];
  ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The address the server sees: "ip:port", or "[ip6]:port" over IPv6.
std::string LocalAddress(Sock& s) {
  sockaddr_storage st{};
  socklen_t len = sizeof st;
  getsockname(s.fd(), reinterpret_cast<sockaddr*>(&st), &len);
  char text[INET6_ADDRSTRLEN];
  if (st.ss_family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&st);
    inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a6->sin6_port));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&st);
  inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
}

// A connection to [::1]:port; not ok() where the machine has no IPv6 loopback.
Sock ConnectV6(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return Sock();
  }
  return Sock(fd);
}

using nvtest::WaitUntil;

class RendezvousTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nv::base::StartIoThreads();
    ASSERT_TRUE(server_.Start(0));
  }
  void TearDown() override { server_.Stop(); }
  Sock Register(const nlohmann::json& reg, bool over_v6 = false) {
    Sock s = over_v6 ? ConnectV6(server_.port()) : Sock::Connect(server_.port());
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
  ASSERT_TRUE(WaitUntil([&] { return PoolSize("T1") == 1; }));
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
  ASSERT_TRUE(WaitUntil([&] { return PoolSize("T1") == 1; }));
  b.Close();
  ASSERT_TRUE(WaitUntil([&] { return server_.Pools().empty(); }));
  // The next client with that token starts afresh and waits.
  Sock d = Register({{"token", "T1"}});
  ASSERT_TRUE(WaitUntil([&] { return PoolSize("T1") == 1; }));
}

TEST_F(RendezvousTest, Ipv6FormsAndEmptyTokens) {
  Sock a = Register({{"token", "six"}, {"ipv6", "[2001:db8::1]:12345"}, {"natType", "NAT1"}});
  ASSERT_TRUE(WaitUntil([&] { return PoolSize("six") == 1; }));
  Sock b = Register({{"token", "six"}, {"ipv6", "[2001:db8::2]:12346"}, {"natType", "NAT4"}});
  EXPECT_EQ(ReadOnce(b), R"({"address":"[[2001:db8::1]:12345","natType":"NAT1"})");
  EXPECT_EQ(ReadOnce(a), R"({"address":"[2001:db8::2]:12346","natType":"NAT4"})");

  // Only one side with IPv6: the IPv4 form both ways. No token key is the
  // empty token, paired with an empty token.
  Sock c = Register({{"ipv6", "[2001:db8::3]:1"}});
  ASSERT_TRUE(WaitUntil([&] { return PoolSize("") == 1; }));
  Sock d = Register({{"token", ""}});
  EXPECT_EQ(ReadOnce(d), R"({"address":")" + LocalAddress(c) + R"(","natType":""})");
  EXPECT_EQ(ReadOnce(c), R"({"address":")" + LocalAddress(d) + R"(","natType":""})");
}

// Clients that reach the server over IPv6 are told apart and told about by
// their bracketed remote address; the "ipv6" values decide the form only
// when both sent a non-empty one.
TEST_F(RendezvousTest, ClientsOverIpv6) {
  if (!ConnectV6(server_.port()).ok()) GTEST_SKIP() << "no IPv6 loopback";
  struct Side {
    bool v6;
    nlohmann::json reg;
  };
  struct Case {
    std::string name;
    Side first, second;
    // The answers' addresses, from the two connections' addresses as the
    // server sees them.
    std::function<std::string(const std::string& first, const std::string& second)> to_second, to_first;
  };
  const std::vector<Case> cases = {
      {"v6 and v4 connections, no ipv6 values",
       {true, {{"token", "m1"}, {"natType", "NAT3"}}},
       {false, {{"token", "m1"}, {"natType", "NAT1"}}},
       [](auto& f, auto&) { return f; },
       [](auto&, auto& s) { return s; }},
      {"both over v6, both with ipv6 values",
       {true, {{"token", "m2"}, {"natType", "NAT3"}, {"ipv6", "[2001:db8::a]:12345"}}},
       {true, {{"token", "m2"}, {"natType", "NAT1"}, {"ipv6", "[2001:db8::b]:12346"}}},
       [](auto&, auto&) { return std::string("[[2001:db8::a]:12345"); },
       [](auto&, auto&) { return std::string("[2001:db8::b]:12346"); }},
      {"an empty ipv6 value is none",
       {true, {{"token", "m3"}, {"natType", "NAT3"}, {"ipv6", ""}}},
       {true, {{"token", "m3"}, {"natType", "NAT1"}, {"ipv6", "[2001:db8::c]:1"}}},
       [](auto& f, auto&) { return f; },
       [](auto&, auto& s) { return s; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = c.first.reg["token"];
    Sock a = Register(c.first.reg, c.first.v6);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(WaitUntil([&] { return PoolSize(token) == 1; }));
    Sock b = Register(c.second.reg, c.second.v6);
    ASSERT_TRUE(b.ok());
    const std::string fa = LocalAddress(a), sb = LocalAddress(b);
    EXPECT_EQ(fa.rfind(c.first.v6 ? "[::1]:" : "127.0.0.1:", 0), 0u) << fa;
    nlohmann::ordered_json to_b = {{"address", c.to_second(fa, sb)}, {"natType", c.first.reg["natType"]}};
    nlohmann::ordered_json to_a = {{"address", c.to_first(fa, sb)}, {"natType", c.second.reg["natType"]}};
    EXPECT_EQ(ReadOnce(b), to_b.dump());
    EXPECT_EQ(ReadOnce(a), to_a.dump());
    // A third, over IPv6 too, is refused and not kept.
    Sock third = Register({{"token", token}, {"ipv6", "[2001:db8::d]:2"}}, true);
    EXPECT_EQ(ReadOnce(third), R"({"address":"failed"})");
    EXPECT_TRUE(third.PeerClosed());
    EXPECT_EQ(PoolSize(token), 2u);
  }
  // An ipv6 value that is no text spoils the whole registration over IPv6
  // as over IPv4: no answer, no pool.
  for (bool v6 : {true, false}) {
    SCOPED_TRACE(v6 ? "over v6" : "over v4");
    Sock bad = Register({{"token", "m4"}, {"ipv6", 5}}, v6);
    EXPECT_EQ(ReadOnce(bad), "");
    EXPECT_EQ(PoolSize("m4"), 0u);
  }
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
  ASSERT_TRUE(WaitUntil([&] { return PoolSize("L") == 1; }));
  EXPECT_TRUE(lonely.PeerClosed());
  EXPECT_TRUE(WaitUntil([&] { return PoolSize("L") == 0; }));
  // A paired client stays past that limit.
  Sock a = Register({{"token", "P"}});
  ASSERT_TRUE(WaitUntil([&] { return PoolSize("P") == 1; }));
  Sock b = Register({{"token", "P"}});
  EXPECT_FALSE(ReadOnce(b).empty());
  EXPECT_FALSE(ReadOnce(a).empty());
  std::this_thread::sleep_for(800ms);  // past the lonely limit: nothing may close them
  EXPECT_EQ(PoolSize("P"), 2u);
}

// The listener is admitted as every other: at an address's bound its
// longest-waiting connection that has not registered gives way to its new
// one, and another address registers all the same.
TEST_F(RendezvousTest, AtItsAddressBoundAClientsSilentConnectionsGiveWay) {
  server_.Stop();
  p2p::RendezvousTimings t;
  t.register_timeout = 1h;  // only giving way closes the silent ones here
  server_.SetTimings(t);
  ASSERT_TRUE(server_.Start(0));
  const size_t bound = nv::base::http::BuildDefaults().max_client_connections;
  std::vector<Sock> silent;
  for (size_t i = 0; i < bound; ++i) {
    silent.push_back(Sock::Connect(server_.port(), "127.0.0.1", "127.0.0.2"));
    ASSERT_TRUE(silent.back().ok());
  }
  Sock mine = Sock::Connect(server_.port(), "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(mine.Send(nlohmann::json{{"token", "B1"}}.dump()));
  EXPECT_TRUE(WaitUntil([&] { return PoolSize("B1") == 1; }));
  // One of them made room (which one waited longest depends on the order
  // their sessions started in).
  auto closed = [&] {
    size_t n = 0;
    for (Sock& s : silent) {
      pollfd p{s.fd(), POLLRDHUP, 0};
      n += ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return closed() > 0; }));
  EXPECT_EQ(closed(), 1u);
  Sock other = Sock::Connect(server_.port(), "127.0.0.1", "127.0.0.3");
  ASSERT_TRUE(other.Send(nlohmann::json{{"token", "B1"}}.dump()));
  EXPECT_FALSE(ReadOnce(other).empty()) << "paired with the first";
  EXPECT_EQ(PoolSize("B1"), 2u);
}

TEST_F(RendezvousTest, StopEmptiesTheTable) {
  Sock a = Register({{"token", "S"}});
  ASSERT_TRUE(WaitUntil([&] { return PoolSize("S") == 1; }));
  server_.Stop();
  EXPECT_TRUE(a.PeerClosed());
  ASSERT_TRUE(server_.Start(0));
  EXPECT_TRUE(server_.Pools().empty());
}

// A pair whose clients vanish without a word (nothing of theirs arrives any
// more, as behind a router that rebooted: their close never comes) leaves
// its pool once keep-alive finds them silent, and the token pairs again;
// a live pair answers the probes and stays. On a thread of its own in a
// network namespace of its own, where nftables drops the vanished clients'
// packets.
TEST(RendezvousKeepAliveTest, VanishedPairLeavesItsPoolAndTheTokenPairsAgain) {
  if (geteuid() != 0 || std::system("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs root and nft";
  nv::base::StartIoThreads();
  std::string skipped;
  std::thread own([&] {
    // Only this thread and what it opens or starts move.
    if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
      skipped = "needs a network namespace of its own";
      return;
    }
    p2p::RendezvousServer server;
    p2p::RendezvousTimings t;
    t.keep_alive = 1s;  // silent clients are dropped about 7 s after their last word
    server.SetTimings(t);
    ASSERT_TRUE(server.Start(0));
    auto pooled = [&](const std::string& token) {
      for (auto& p : server.Pools())
        if (p.Token == token) return p.Client.size();
      return size_t{0};
    };
    auto reg = [&](const std::string& token) {
      Sock s = Sock::Connect(server.port());
      EXPECT_TRUE(s.Send(nlohmann::json{{"token", token}, {"natType", "NAT3"}}.dump()));
      return s;
    };
    auto pair = [&](const std::string& token, Sock& first, Sock& second) {
      first = reg(token);
      ASSERT_TRUE(WaitUntil([&] { return pooled(token) == 1; }));
      second = reg(token);
      EXPECT_EQ(ReadOnce(second).find("failed"), std::string::npos);
      EXPECT_EQ(ReadOnce(first).find("failed"), std::string::npos);
      EXPECT_EQ(pooled(token), 2u);
    };
    Sock a, b, live1, live2;
    pair("V", a, b);
    pair("W", live1, live2);
    auto port_of = [](Sock& s) {
      const std::string addr = LocalAddress(s);
      return addr.substr(addr.rfind(':') + 1);
    };
    const std::string rule = "nft add table ip vanish && nft add chain ip vanish out '{ type filter hook output "
                             "priority 0; }' && nft add rule ip vanish out tcp sport '{ " +
                             port_of(a) + ", " + port_of(b) + " }' drop";
    ASSERT_EQ(std::system(rule.c_str()), 0) << rule;
    a.Close();  // their ends close, but nothing of it reaches the server
    b.Close();
    EXPECT_TRUE(WaitUntil([&] { return pooled("V") == 0; })) << pooled("V") << " dead clients still pooled";
    Sock c, d;
    pair("V", c, d);
    EXPECT_EQ(pooled("W"), 2u);  // many probes later, the live pair is still there
    server.Stop();
  });
  own.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
