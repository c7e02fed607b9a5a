// The network kit: the sleep that a stop cuts short.
#include "base/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace nv::base {
namespace {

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

}  // namespace
}  // namespace nv::base
