// The pool that starts its threads as work arrives: none while idle, one
// more whenever every started thread is busy, never more than its size,
// threads that end after an idle time, and an orderly stop.
#include "base/io/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/io/runtime.h"
#include "wait_until.h"

namespace nv::base {
namespace {

using namespace std::chrono_literals;
using nvtest::WaitUntil;

// Jobs that wait until the test opens the gate, counted as they arrive.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;   // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

TEST(ThreadPoolTest, StartsAThreadOnlyWhenEveryStartedOneIsBusy) {
  ThreadPool pool(4);
  EXPECT_EQ(pool.started(), 0u);
  // One job at a time: the first thread takes each of them.
  std::thread::id first;
  for (int i = 0; i < 5; ++i) {
    std::future<std::thread::id> ran =
        asio::post(pool, std::packaged_task<std::thread::id()>([] { return std::this_thread::get_id(); }));
    ASSERT_EQ(ran.wait_for(60s), std::future_status::ready);
    const std::thread::id id = ran.get();
    if (i == 0) first = id;
    EXPECT_EQ(id, first);
    EXPECT_NE(id, std::this_thread::get_id());
    ASSERT_TRUE(WaitUntil([&] { return pool.busy() == 0; }));
  }
  EXPECT_EQ(pool.started(), 1u);
}

// Held jobs up to the size each get a thread at once (a job that waited
// behind a held one would never arrive); past the size a job waits for the
// first thread set free, and no further thread starts.
TEST(ThreadPoolTest, NoJobWaitsBehindABusyThreadWhileThePoolHasRoom) {
  constexpr size_t kSize = 3;
  ThreadPool pool(kSize);
  Gate gate;
  for (size_t i = 0; i < kSize; ++i) asio::post(pool, [&gate] { gate.Wait(); });
  ASSERT_TRUE(WaitUntil([&] { return gate.arrived() == static_cast<int>(kSize); }));
  EXPECT_EQ(pool.started(), kSize);

  std::promise<void> extra;
  asio::post(pool, [&extra] { extra.set_value(); });
  std::future<void> ran = extra.get_future();
  EXPECT_EQ(ran.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(pool.started(), kSize);
  gate.Open();
  EXPECT_EQ(ran.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(pool.started(), kSize);
}

// A job that queues another and waits for it is not left waiting on itself.
TEST(ThreadPoolTest, AJobThatWaitsForAJobItQueuedGetsASecondThread) {
  ThreadPool pool(2);
  std::future<bool> outer = asio::post(pool, std::packaged_task<bool()>([&pool] {
    std::future<int> inner = asio::post(pool, std::packaged_task<int()>([] { return 7; }));
    return inner.wait_for(60s) == std::future_status::ready && inner.get() == 7;
  }));
  ASSERT_EQ(outer.wait_for(90s), std::future_status::ready);
  EXPECT_TRUE(outer.get());
  EXPECT_EQ(pool.started(), 2u);
}

TEST(ThreadPoolTest, ManyCallersAtOnceRunEveryJobWithinTheSize) {
  constexpr size_t kSize = 4;
  constexpr int kCallers = 8, kJobs = 200;
  ThreadPool pool(kSize);
  std::atomic<int> ran{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&] {
      for (int j = 0; j < kJobs; ++j) asio::post(pool, [&ran] { ran.fetch_add(1); });
    });
  for (auto& t : callers) t.join();
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == kCallers * kJobs; }));
  EXPECT_GE(pool.started(), 1u);
  EXPECT_LE(pool.started(), kSize);
  EXPECT_TRUE(WaitUntil([&] { return pool.busy() == 0; }));
}

// Join runs what is queued, and what those jobs queue, before it returns.
TEST(ThreadPoolTest, JoinRunsEveryQueuedJobFirst) {
  ThreadPool pool(2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i)
    asio::post(pool, [&pool, &ran, i] {
      if (i == 49) asio::post(pool, [&ran] { ran.fetch_add(1); });
      std::this_thread::sleep_for(1ms);
      ran.fetch_add(1);
    });
  pool.Join();
  EXPECT_EQ(ran.load(), 51);
  EXPECT_EQ(pool.busy(), 0u);
}

// Destroying the pool lets the running job finish, drops the queued ones
// unrun (what they hold is released) and joins every thread.
TEST(ThreadPoolTest, DestroyingThePoolFinishesTheRunningJobAndDropsTheQueued) {
  auto pool = std::make_unique<ThreadPool>(1);
  Gate gate;
  std::atomic<bool> finished{false}, queued_ran{false};
  asio::post(*pool, [&] {
    gate.Wait();
    finished = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return gate.arrived() == 1; }));
  auto held = std::make_shared<int>(1);
  asio::post(*pool, [&queued_ran, held] { queued_ran = true; });
  std::weak_ptr<int> watch = held;
  held.reset();
  ThreadPool* raw = pool.get();
  std::thread destroyer([&] { pool.reset(); });
  EXPECT_TRUE(WaitUntil([&] { return raw->stopped(); }));
  gate.Open();
  destroyer.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queued_ran);
  EXPECT_TRUE(watch.expired());
}

// Ends of the threads that ran a job, seen from the threads themselves (a
// thread-local object is destroyed as its thread exits).
std::atomic<int> gEndedThreads{0};
struct EndMark {
  bool armed = false;
  ~EndMark() {
    if (armed) gEndedThreads.fetch_add(1);
  }
};
thread_local EndMark tEndMark;

// After a burst the threads end once idle, and the pool starts threads
// again for the next jobs.
TEST(ThreadPoolTest, IdleThreadsEndAndJobsAfterThemGetNewOnes) {
  constexpr size_t kSize = 3;
  ThreadPool pool(kSize, ThreadRole::kOther, 20ms);
  gEndedThreads = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Gate gate;
    for (size_t i = 0; i < kSize; ++i)
      asio::post(pool, [&gate] {
        tEndMark.armed = true;
        gate.Wait();
      });
    ASSERT_TRUE(WaitUntil([&] { return gate.arrived() == static_cast<int>(kSize); }));
    EXPECT_EQ(pool.started(), kSize);
    gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return pool.started() == 0 && gEndedThreads.load() == (round + 1) * int{kSize}; }))
        << pool.started() << " threads left, " << gEndedThreads.load() << " ended";
  }
}

// A job queued while the last thread decides to end still runs. The pool's
// threads end after a millisecond; each caller queues a job, waits for it,
// then pauses for about that millisecond (a little less to a little more,
// in turn), so many jobs arrive just as the thread that ran the last one
// gives up. A job lost there would wait for good: its caller queues nothing
// else.
TEST(ThreadPoolTest, AJobQueuedAsTheLastThreadEndsIsRun) {
  static constexpr auto kIdle = 1ms;
  ThreadPool pool(2, ThreadRole::kOther, kIdle);
  for (int callers : {1, 3}) {
    SCOPED_TRACE(callers);
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
      threads.emplace_back([&pool, &lost, c] {
        for (int i = 0; i < 1500; ++i) {
          std::future<int> ran = asio::post(pool, std::packaged_task<int()>([i] { return i; }));
          if (ran.wait_for(60s) != std::future_status::ready || ran.get() != i) {
            lost.fetch_add(1);
            return;
          }
          std::this_thread::sleep_for(kIdle - 150us + ((i + 7 * c) % 40) * 10us);
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(lost.load(), 0);
  }
  EXPECT_LE(pool.started(), 2u);
}

TEST(ThreadPoolTest, AnIdlePoolIsDestroyedWithoutEverStartingAThread) {
  for (size_t size : {1u, 16u}) {
    ThreadPool pool(size);
    EXPECT_EQ(pool.size(), size);
    EXPECT_EQ(pool.started(), 0u);
  }
}

// What a job throws is reported, and the thread goes on taking jobs.
TEST(ThreadPoolTest, AThrowingJobIsReportedAndThePoolGoesOn) {
  std::mutex mu;
  std::vector<std::string> reported;
  SetUnexpectedHandler([&](std::string_view what) {
    std::lock_guard lock(mu);
    reported.emplace_back(what);
  });
  {
    ThreadPool pool(1);
    asio::post(pool, [] { throw std::runtime_error("job failed"); });
    std::future<int> next = asio::post(pool, std::packaged_task<int()>([] { return 3; }));
    ASSERT_EQ(next.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(next.get(), 3);
    EXPECT_TRUE(WaitUntil([&] { return pool.busy() == 0; }));
  }
  SetUnexpectedHandler(nullptr);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("job failed"), std::string::npos) << reported[0];
}

}  // namespace
}  // namespace nv::base
