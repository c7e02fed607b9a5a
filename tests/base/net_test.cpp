// The network kit: the sleep that a stop cuts short, the deadline of a phase,
// and the one accept loop (the pause after each kind of failure, a
// descriptor shortage backed off and outlived, the end of accepting with the
// listener's task group).
#include "base/io/net.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

namespace nv::base {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using boost::system::error_code;

error_code Errno(int e) { return error_code(e, boost::system::system_category()); }

// Sleep on a group: a whole wait answers true; a stop during the wait or
// before it answers false, without waiting the interval out.
TEST(SleepTest, EndsWithTheGroup) {
  asio::io_context ioc;
  TaskGroup group;
  std::optional<bool> whole, cut;
  auto sleeper = [&group](std::chrono::steady_clock::duration d, std::optional<bool>& out) -> awaitable<void> {
    out = co_await Sleep(group, d);
  };
  ASSERT_TRUE(group.Spawn(ioc, sleeper(std::chrono::milliseconds(1), whole)));
  ASSERT_TRUE(group.Spawn(ioc, sleeper(std::chrono::hours(1), cut)));
  while (!whole) ioc.run_one();
  EXPECT_TRUE(*whole);
  EXPECT_FALSE(cut.has_value());
  group.Stop();
  while (!cut) ioc.run_one();
  EXPECT_FALSE(*cut);

  // Called on a group that has stopped already.
  std::optional<bool> late;
  ioc.restart();  // it ran out of work
  asio::co_spawn(ioc, sleeper(std::chrono::hours(1), late), asio::detached);
  while (!late) ioc.run_one();
  EXPECT_FALSE(*late);
  ioc.run();
}

// A phase that overruns its deadline ends with an error: the read below
// would wait for ever on a peer that sends nothing.
TEST(DeadlineTest, AnOverrunClosesTheObjectAndTheAwaitedReadFails) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
  auto sock = std::make_shared<asio::ip::tcp::socket>(ioc);
  asio::ip::tcp::socket peer(ioc);
  sock->connect(acceptor.local_endpoint());
  acceptor.accept(peer);
  std::optional<boost::system::error_code> got;
  auto read = [&]() -> awaitable<void> {
    Deadline limit(co_await asio::this_coro::executor, 1ms, CloseOnExpiry(sock));
    char byte;
    boost::system::error_code ec;
    co_await sock->async_read_some(asio::buffer(&byte, 1), asio::redirect_error(use_awaitable, ec));
    got = ec;
  };
  asio::co_spawn(ioc, read(), asio::detached);
  ioc.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got) << "the read ended without its deadline";
  EXPECT_FALSE(sock->is_open());
  EXPECT_TRUE(peer.is_open());
}

// A phase that ends in time is never cut: a Deadline gone before its
// expiry ran leaves the object alone, even one already due.
TEST(DeadlineTest, AFinishedPhaseIsNotCut) {
  asio::io_context ioc;
  int expired = 0;
  {
    Deadline limit(ioc.get_executor(), 0ms, [&expired] { ++expired; });
  }
  ioc.run();
  EXPECT_EQ(expired, 0);
  {
    Deadline limit(ioc.get_executor(), 0ms, [&expired] { ++expired; });
    ioc.restart();
    ioc.run_one();  // the due expiry
  }
  EXPECT_EQ(expired, 1);
}

TEST(AcceptTest, PausesGrowOnlyForShortagesOfTheListener) {
  struct Case {
    int error;
    std::chrono::milliseconds last, want;
  };
  for (const Case& c : {
           Case{EMFILE, 0ms, 10ms}, Case{EMFILE, 10ms, 20ms}, Case{ENFILE, 640ms, 1000ms},
           Case{ENOBUFS, 1000ms, 1000ms}, Case{ENOMEM, 40ms, 80ms},
           Case{ECONNABORTED, 40ms, 0ms}, Case{EPROTO, 0ms, 0ms}, Case{ECONNRESET, 80ms, 0ms},
           Case{EPERM, 0ms, 0ms}, Case{ETIMEDOUT, 0ms, 0ms},
           Case{EIO, 0ms, 10ms},  // not known to be harmless: paused, so it cannot spin
       }) {
    SCOPED_TRACE(std::to_string(c.error) + " after " + std::to_string(c.last.count()) + " ms");
    EXPECT_EQ(AcceptPause(Errno(c.error), c.last, 10ms, 1000ms), c.want);
  }
}

struct Listening {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, {asio::ip::address_v4::loopback(), 0}};
  TaskGroup tasks;
  std::optional<error_code> ended;

  // The loop's task leaves its group on the context: run it out first.
  ~Listening() {
    tasks.Stop();
    ioc.restart();
    ioc.run();
  }

  void Run(AcceptOptions opt, std::function<bool(tcp::socket)> take) {
    opt.executor = [this] { return ioc.get_executor(); };
    ASSERT_TRUE(tasks.Spawn(ioc, Loop(this, std::move(opt), std::move(take))));
  }
  // A coroutine of its own: its arguments live in its frame.
  static awaitable<void> Loop(Listening* l, AcceptOptions opt, std::function<bool(tcp::socket)> take) {
    l->ended = co_await AcceptLoop(l->acceptor, l->tasks, std::move(opt), std::move(take));
  }
  void Connect(tcp::socket& client) { client.connect(acceptor.local_endpoint()); }
};

TEST(AcceptTest, HandsOverEachConnectionUntilTheGroupStops) {
  Listening l;
  tcp::socket a(l.ioc), b(l.ioc);
  l.Connect(a);
  l.Connect(b);
  std::vector<tcp::endpoint> taken;
  l.Run({}, [&taken](tcp::socket s) {
    taken.push_back(s.remote_endpoint());
    return true;
  });
  while (taken.size() < 2) l.ioc.run_one();
  EXPECT_EQ(taken[0], a.local_endpoint());
  EXPECT_EQ(taken[1], b.local_endpoint());
  EXPECT_FALSE(l.ended.has_value()) << "still accepting";
  l.tasks.Stop();
  while (!l.ended) l.ioc.run_one();
  EXPECT_EQ(*l.ended, asio::error::operation_aborted);
  EXPECT_FALSE(l.acceptor.is_open()) << "a stop closes the acceptor";
}

// Out of descriptors, accepting pauses instead of ending or spinning; once
// descriptors are free again the waiting connection is taken.
TEST(AcceptTest, ADescriptorShortageIsBackedOffAndOutlived) {
  Listening l;
  tcp::socket client(l.ioc);
  l.Connect(client);

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe) + 64;  // keeps the filling below short
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler{probe};
  for (int fd; (fd = ::dup(probe)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  auto release = [&filler, &old] {
    for (int fd : filler) ::close(fd);
    filler.clear();
    setrlimit(RLIMIT_NOFILE, &old);
  };

  std::vector<std::pair<error_code, std::chrono::milliseconds>> failures;
  AcceptOptions opt;
  opt.first_pause = 1ms;
  opt.on_failure = [&](const error_code& ec, std::chrono::milliseconds pause) {
    failures.emplace_back(ec, pause);
    release();  // the next try, after the pause, finds room
  };
  std::optional<tcp::endpoint> taken;
  l.Run(std::move(opt), [&taken](tcp::socket s) {
    taken = s.remote_endpoint();
    return false;  // one is enough: ends accepting
  });
  while (!l.ended) l.ioc.run_one();
  release();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, asio::error::no_descriptors);
  EXPECT_EQ(failures[0].second, 1ms);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, client.local_endpoint());
  EXPECT_FALSE(*l.ended) << l.ended->message();
  EXPECT_TRUE(l.acceptor.is_open()) << "the listener outlived the shortage";
}

}  // namespace
}  // namespace nv::base
