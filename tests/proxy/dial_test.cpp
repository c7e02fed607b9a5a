// The one dial helper the proxies use: an address literal and a name reach
// the same listener, the connection is an own dial for as long as it lives,
// and a refusal or the deadline comes back in the helper's own words.
#include <future>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/io/dial.h"
#include "base/io/runtime.h"
#include "net_util.h"
#include "time_scale.h"
#include "wait_until.h"

namespace {

using namespace ptest;
namespace base = nv::base;

using Dialed = base::Result<base::DialedSocket>;

base::awaitable<void> DialInto(std::shared_ptr<std::promise<Dialed>> done, asio::any_io_executor ex,
                               std::string host, uint16_t port, base::DialOptions o) {
  done->set_value(co_await base::Dial(ex, std::move(host), port, o));
}

Dialed DialBlocking(const std::string& host, uint16_t port, base::DialOptions o = {}) {
  base::StartIoThreads();
  auto strand = asio::make_strand(base::IoContext());
  auto done = std::make_shared<std::promise<Dialed>>();
  auto result = done->get_future();
  asio::co_spawn(strand, DialInto(done, strand, host, port, o), asio::detached);
  return result.get();
}

TEST(Dial, LiteralsAndNamesConnectAndCountAsOwnDials) {
  std::mutex mu;
  // As the server saw each dial: its peer, its own end and its socket, guarded by mu.
  std::vector<std::tuple<base::tcp::endpoint, base::tcp::endpoint, int>> peers;
  TestServer server([&](Sock& s) {
    sockaddr_in a{}, l{};
    socklen_t len = sizeof a, llen = sizeof l;
    getpeername(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    getsockname(s.fd(), reinterpret_cast<sockaddr*>(&l), &llen);
    {
      std::lock_guard lock(mu);
      peers.emplace_back(base::tcp::endpoint(asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)),
                         base::tcp::endpoint(asio::ip::address_v4(ntohl(l.sin_addr.s_addr)), ntohs(l.sin_port)),
                         s.fd());
    }
    s.RecvAll();  // until the dialled end closes
  });
  const std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
  for (size_t i = 0; i < hosts.size(); ++i) {
    SCOPED_TRACE(hosts[i]);
    Dialed d = DialBlocking(hosts[i], server.port());
    ASSERT_TRUE(d.ok()) << d.status().text;
    base::tcp::endpoint peer, at;
    int fd = -1;
    nvtest::WaitUntil([&] {
      std::lock_guard lock(mu);
      if (peers.size() > i) std::tie(peer, at, fd) = peers[i];
      return peer.port() != 0;
    });
    ASSERT_NE(peer.port(), 0) << "the server never saw the dial";
    EXPECT_TRUE(base::IsOwnDial(peer, at)) << "the server's view of the dial is not registered";
    EXPECT_EQ(d->remote, at) << "the dial's remote end is the server's own";
    // The kernel may give the same local port to a dial of another target:
    // a connection from that port to another listener is not this dial.
    const base::tcp::endpoint elsewhere(at.address(), static_cast<uint16_t>(at.port() == 1 ? 2 : at.port() - 1));
    EXPECT_FALSE(base::IsOwnDial(peer, elsewhere));
    EXPECT_FALSE(base::IsLoopbackAdmin(peer, at));
    EXPECT_TRUE(base::IsLoopbackAdmin(peer, elsewhere));
    // The accepted socket's own end is found from its descriptor (the
    // server's handler holds it until the dialled end closes).
    EXPECT_TRUE(base::IsOwnDialSocket(peer, fd));
    const base::tcp::endpoint stranger(peer.address(), static_cast<uint16_t>(peer.port() == 1 ? 2 : peer.port() - 1));
    EXPECT_FALSE(base::IsOwnDialSocket(stranger, fd)) << "no dial left from that port";
    EXPECT_FALSE(base::IsOwnDialSocket(peer, -1));
    EXPECT_TRUE(base::IsLoopbackPeer(peer));
    d->socket.close();
    d->guard = base::OwnDialGuard();
    EXPECT_FALSE(base::IsOwnDial(peer, at)) << "the registration outlived the socket";
    EXPECT_FALSE(base::IsOwnDialSocket(peer, fd));
  }
}

TEST(Dial, FailuresNameTheTargetAndTheReason) {
  const uint16_t closed = ClosedPort();
  Dialed refused = DialBlocking("127.0.0.1", closed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().text, "dial tcp 127.0.0.1:" + std::to_string(closed) + ": Connection refused");

  // A listener whose accept queue is full drops further handshakes, so the
  // connect never completes and only the deadline can end it.
  uint16_t full = 0;
  const int lfd = ptest::ListenLoopback(0, full);
  ASSERT_GE(lfd, 0);
  Sock first = Sock::Connect(full);
  ASSERT_TRUE(first.ok());
  base::DialOptions o;
  o.timeout = nvtest::Scaled(std::chrono::milliseconds(500));
  Dialed stuck = DialBlocking("127.0.0.1", full, o);
  ::close(lfd);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.status().text, "dial tcp 127.0.0.1:" + std::to_string(full) + ": i/o timeout");
}

}  // namespace
