// The network kit: the sleep that a stop cuts short and the deadline of a
// phase.
#include "base/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace nv::base {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace nv::base
