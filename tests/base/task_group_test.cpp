/*
 * Runs coroutines on real io_context objects to check how a TaskGroup stops and how RunBlocking
 * hands results back. Three tasks park on hour-long timers and end early only because their stop
 * callbacks cancel those timers. A second test carries a value, then an exception, from jobs back
 * into the awaiting coroutine.
 */
#include "base/io/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace nv::base {
namespace {

// A task waits on a timer until the group's stop callback cancels it.
awaitable<void> WaitForStop(TaskGroup& group, std::atomic<int>& ended) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, std::chrono::hours(1));
  auto guard = group.OnStop(ex, [&timer] { timer.cancel(); });
  // Cancelling a timer does not affect a wait begun later, so a task that finds the group stopped
  // must skip the wait or it would sit for an hour.
  if (!group.stopped()) {
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  ++ended;
}

TEST(TaskGroupTest, StopClosesAndWaits) {
  asio::io_context ioc;
  std::thread runner;
  TaskGroup group;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(group.Spawn(asio::make_strand(ioc), WaitForStop(group, ended)));
  // The guard keeps both run() calls from returning once the tasks have ended; work.reset() lets
  // the threads finish.
  auto work = asio::make_work_guard(ioc);
  runner = std::thread([&] { ioc.run(); });
  std::thread second([&] { ioc.run(); });
  while (group.size() != 3) std::this_thread::yield();
  group.StopAndWaitBlocking();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_FALSE(group.Spawn(ioc, WaitForStop(group, ended)));
  work.reset();
  runner.join();
  second.join();
}

TEST(TaskGroupTest, RunBlockingResumesWithResultAndException) {
  asio::io_context ioc;
  int got = 0;
  std::string error;
  auto task = [&]() -> awaitable<void> {
    auto job = [] { return 41 + 1; };
    got = co_await RunBlocking(std::move(job));
    try {
      auto bad = []() -> int { throw std::runtime_error("boom"); };
      co_await RunBlocking(std::move(bad));
    } catch (const std::exception& e) {
      error = e.what();
    }
  };
  asio::co_spawn(ioc, task(), asio::detached);
  ioc.run();
  EXPECT_EQ(got, 42);
  EXPECT_EQ(error, "boom");
}

}  // namespace
}  // namespace nv::base
