// The byte relay under the proxies' tunnels, between two loopback socket
// pairs driven by blocking test threads: each case runs through the kernel
// pipe (splice) and through the buffer the relay falls back to.
#include <fcntl.h>

#include <future>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "base/io/relay.h"
#include "base/io/runtime.h"
#include "net_util.h"
#include "time_scale.h"

namespace {

using namespace ptest;
namespace base = nv::base;
using base::awaitable;
using base::tcp;

// Bytes that show a lost, doubled or reordered block: a seeded random stream.
std::string Pattern(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The test's blocking end and the accepted end (a raw descriptor) of one
// loopback connection; `buffer` > 0 fixes both ends' socket buffers.
std::pair<Sock, int> LoopbackPair(int buffer) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (buffer > 0) {
    setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(lfd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  }
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lfd, 1);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int cfd = socket(AF_INET, SOCK_STREAM, 0);
  if (buffer > 0) {
    setsockopt(cfd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(cfd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  }
  EXPECT_EQ(connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int afd = accept(lfd, nullptr, nullptr);
  ::close(lfd);
  return {Sock(cfd), afd};
}

struct RelaySockets {
  explicit RelaySockets(const asio::any_io_executor& ex) : a(ex), b(ex) {}
  tcp::socket a;
  tcp::socket b;
};

awaitable<base::RelayTotals> RunRelay(std::shared_ptr<RelaySockets> s, base::RelayOptions o) {
  co_return co_await base::Relay(s->a, s->b, o);
}

// client <-> a ==relay== b <-> target, the relay on a strand of its own.
struct Running {
  Sock client;
  Sock target;
  std::future<base::RelayTotals> totals;

  // The relay's totals once it has ended; fails the test after a long wait.
  base::RelayTotals Totals() {
    EXPECT_EQ(totals.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return totals.get();
  }
};

Running StartRelay(base::RelayOptions o, int buffer = 0) {
  auto [client, afd] = LoopbackPair(buffer);
  auto [target, bfd] = LoopbackPair(buffer);
  auto strand = asio::make_strand(base::IoContext());
  auto s = std::make_shared<RelaySockets>(strand);
  s->a.assign(tcp::v4(), afd);
  s->b.assign(tcp::v4(), bfd);
  auto done = std::make_shared<std::promise<base::RelayTotals>>();
  Running r{std::move(client), std::move(target), done->get_future()};
  asio::co_spawn(strand, RunRelay(s, o), [s, done](std::exception_ptr ep, base::RelayTotals t) {
    if (ep) {
      done->set_exception(ep);
    } else {
      done->set_value(t);
    }
  });
  return r;
}

class IoEnv : public ::testing::Environment {
 public:
  void SetUp() override { base::StartIoThreads(); }
};
const auto* const kIoEnv = ::testing::AddGlobalTestEnvironment(new IoEnv);

class RelayTest : public ::testing::TestWithParam<bool> {
 protected:
  base::RelayOptions Options() const {
    base::RelayOptions o;
    o.splice = GetParam();
    o.idle = std::chrono::seconds(120);
    return o;
  }
};

// `up` from the client and `down` from the target at the same time, each
// side then ending its sending half; both must arrive whole.
void BothWaysThenEnd(Running& r, const std::string& up, const std::string& down) {
  std::string at_target;
  std::thread target([&] {
    std::thread reader([&] { at_target = r.target.RecvAll(); });
    EXPECT_TRUE(r.target.Send(down));
    r.target.ShutWrite();
    reader.join();
  });
  std::thread sender([&] {
    EXPECT_TRUE(r.client.Send(up));
    r.client.ShutWrite();
  });
  const std::string at_client = r.client.RecvAll();
  sender.join();
  target.join();
  EXPECT_TRUE(at_client == down) << "client got " << at_client.size() << " bytes of " << down.size();
  EXPECT_TRUE(at_target == up) << "target got " << at_target.size() << " bytes of " << up.size();
}

TEST_P(RelayTest, LargeTransfersBothWaysArriveIdentical) {
  Running r = StartRelay(Options());
  const std::string up = Pattern(48 << 20, 1), down = Pattern(12 << 20, 2);
  BothWaysThenEnd(r, up, down);
  const base::RelayTotals t = r.Totals();
  EXPECT_EQ(t.a_to_b, up.size());
  EXPECT_EQ(t.b_to_a, down.size());
}

TEST_P(RelayTest, HalfCloseEitherWayLetsTheAnswerThrough) {
  for (bool client_first : {true, false}) {
    SCOPED_TRACE(client_first ? "client ends first" : "target ends first");
    Running r = StartRelay(Options());
    Sock& first = client_first ? r.client : r.target;
    Sock& second = client_first ? r.target : r.client;
    const std::string request = Pattern(3 << 20, 3), answer = Pattern(5 << 20, 4);
    std::thread answering([&] {
      // Answers only once the other side's end of stream came through.
      EXPECT_TRUE(second.RecvAll() == request);
      EXPECT_TRUE(second.Send(answer));
      second.ShutWrite();
    });
    ASSERT_TRUE(first.Send(request));
    first.ShutWrite();
    EXPECT_TRUE(first.RecvAll() == answer);
    answering.join();
    const base::RelayTotals t = r.Totals();
    EXPECT_EQ(client_first ? t.a_to_b : t.b_to_a, request.size());
    EXPECT_EQ(client_first ? t.b_to_a : t.a_to_b, answer.size());
  }
}

TEST_P(RelayTest, ASlowReaderHoldsTheSenderBack) {
  constexpr int kSocketBuffer = 64 << 10;
  Running r = StartRelay(Options(), kSocketBuffer);
  const std::string data = Pattern(64 << 20, 5);
  // The target reads nothing yet: the client's sends must stall once the
  // socket buffers and the relay's one block are full.
  fcntl(r.client.fd(), F_SETFL, fcntl(r.client.fd(), F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  for (;;) {
    const ssize_t n = ::send(r.client.fd(), data.data() + sent, std::min<size_t>(64 << 10, data.size() - sent),
                             MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      ASSERT_LT(sent, data.size()) << "the relay took everything while nobody read";
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << errno;
    pollfd p{r.client.fd(), POLLOUT, 0};
    if (poll(&p, 1, 2000) == 0) break;  // stalled for two seconds
  }
  // Four socket buffers (the kernel doubles what is asked), the relay's one
  // block (a pipe of 1 MiB at most, or a buffer of 256 KiB) and some slack.
  EXPECT_LE(sent, size_t{8} * kSocketBuffer + (1 << 20) + (1 << 20)) << "held " << sent << " bytes";
  fcntl(r.client.fd(), F_SETFL, fcntl(r.client.fd(), F_GETFL) & ~O_NONBLOCK);
  std::string got;
  std::thread reader([&] { got = r.target.RecvAll(); });
  ASSERT_TRUE(r.client.Send(std::string_view(data).substr(sent)));
  r.client.ShutWrite();
  reader.join();
  EXPECT_TRUE(got == data) << "target got " << got.size() << " bytes of " << data.size();
  r.target.ShutWrite();
  EXPECT_TRUE(r.client.PeerClosed());
  EXPECT_EQ(r.Totals().a_to_b, data.size());
}

TEST_P(RelayTest, AResetOrSilenceClosesBothSides) {
  {
    SCOPED_TRACE("the target resets");
    Running r = StartRelay(Options());
    ASSERT_TRUE(r.client.Send("ping"));
    EXPECT_EQ(r.target.Recv(4), "ping");
    linger l{1, 0};
    setsockopt(r.target.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    r.target.Close();
    EXPECT_TRUE(r.client.PeerClosed());
    EXPECT_EQ(r.Totals().a_to_b, 4u);
  }
  {
    SCOPED_TRACE("both directions silent past the idle deadline");
    base::RelayOptions o = Options();
    o.idle = nvtest::Scaled(std::chrono::milliseconds(300));
    Running r = StartRelay(o);
    ASSERT_TRUE(r.target.Send("hi"));
    EXPECT_EQ(r.client.Recv(2), "hi");
    EXPECT_TRUE(r.client.PeerClosed());
    EXPECT_TRUE(r.target.PeerClosed());
    EXPECT_EQ(r.Totals().b_to_a, 2u);
  }
}

// A conversation of short messages each way, then a bulk transfer each way:
// the bytes of every phase arrive whole and in order, also across the point
// where a splicing direction leaves its small buffer for the pipe.
TEST_P(RelayTest, ShortExchangesThenBulkArriveInOrder) {
  Running r = StartRelay(Options());
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("exchange " + std::to_string(i));
    const std::string ask = Pattern(1 + i * 97, 10 + i), answer = Pattern(3 + i * 211, 40 + i);
    ASSERT_TRUE(r.client.Send(ask));
    ASSERT_EQ(r.target.Recv(ask.size()), ask);
    ASSERT_TRUE(r.target.Send(answer));
    ASSERT_EQ(r.client.Recv(answer.size()), answer);
  }
  const std::string up = Pattern(6 << 20, 7), down = Pattern(5 << 20, 8);
  BothWaysThenEnd(r, up, down);
  size_t small_up = 0, small_down = 0;
  for (int i = 0; i < 20; ++i) small_up += 1 + i * 97, small_down += 3 + i * 211;
  const base::RelayTotals t = r.Totals();
  EXPECT_EQ(t.a_to_b, small_up + up.size());
  EXPECT_EQ(t.b_to_a, small_down + down.size());
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Splice" : "Buffer"; });

// A short-lived connection (a handshake's worth each way) costs no pipe; a
// transfer that fills the small buffer takes one per direction.
TEST(RelayPipes, OnlyBulkDirectionsTakeAPipe) {
  base::RelayOptions o;
  o.idle = std::chrono::seconds(120);
  struct Case {
    const char* name;
    size_t up, down;
    uint64_t pipes;
  };
  for (const Case& c : {Case{"one byte each way", 1, 1, 0}, Case{"a short request and answer", 300, 4000, 0},
                        Case{"bulk up only", 4 << 20, 10, 1}, Case{"bulk both ways", 2 << 20, 3 << 20, 2}}) {
    SCOPED_TRACE(c.name);
    const uint64_t before = base::PipesOpenedForTesting();
    Running r = StartRelay(o);
    const std::string up = Pattern(c.up, 11), down = Pattern(c.down, 12);
    std::string at_target;
    std::thread target([&] {
      at_target = r.target.Recv(up.size());
      EXPECT_TRUE(r.target.Send(down));
      r.target.ShutWrite();
    });
    EXPECT_TRUE(r.client.Send(up));
    r.client.ShutWrite();
    EXPECT_TRUE(r.client.RecvAll() == down);
    target.join();
    EXPECT_TRUE(at_target == up);
    EXPECT_TRUE(r.target.PeerClosed());
    r.Totals();
    EXPECT_EQ(base::PipesOpenedForTesting() - before, c.pipes);
  }
}

// Without a pipe (no descriptor left) the splice path gives way to the
// buffer, and the bytes still arrive both ways with their half-closes.
TEST(RelayFallback, NoPipeStillRelays) {
  base::RefusePipesForTesting(true);
  base::RelayOptions o;
  o.idle = std::chrono::seconds(120);
  Running r = StartRelay(o);
  const std::string data = Pattern(8 << 20, 6);
  std::string got;
  std::thread reader([&] { got = r.target.RecvAll(); });
  EXPECT_TRUE(r.client.Send(data));
  r.client.ShutWrite();
  reader.join();
  EXPECT_TRUE(r.target.Send("back"));
  r.target.ShutWrite();
  EXPECT_EQ(r.client.RecvAll(), "back");
  const base::RelayTotals t = r.Totals();
  base::RefusePipesForTesting(false);
  EXPECT_TRUE(got == data) << "target got " << got.size() << " bytes of " << data.size();
  EXPECT_EQ(t.a_to_b, data.size());
  EXPECT_EQ(t.b_to_a, 4u);
}

}  // namespace
