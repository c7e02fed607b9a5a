// The listing look-ahead: every run handed over is looked at once, by a
// helper or by the caller; the caller never waits for a helper that has not
// begun; nothing touches a run after the look-ahead is dropped.
#include "base/io/stat_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "wait_until.h"

namespace {

using nv::base::StatAhead;

struct Span {
  std::atomic<int>* first = nullptr;
  size_t n = 0;
};

TEST(StatAheadTest, EveryRunIsLookedAtOnce) {
  for (size_t helpers : {size_t{0}, size_t{1}, size_t{3}}) {
    SCOPED_TRACE(helpers);
    constexpr size_t kRun = 64, kRuns = 200;
    std::vector<std::atomic<int>> looks(kRun * kRuns + 7);
    StatAhead<Span> ahead(helpers, [](const Span& r) {
      for (size_t i = 0; i < r.n; ++i) r.first[i].fetch_add(1);
    });
    size_t at = 0;
    for (; at + kRun <= looks.size(); at += kRun) ahead.Hand({&looks[at], kRun});
    ahead.Hand({&looks[at], looks.size() - at}, true);  // the short rest
    ahead.Finish();
    size_t wrong = 0;
    for (const auto& l : looks) wrong += l.load() != 1;
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(StatAheadTest, TheCallerLooksAtWhatNoHelperHasBegun) {
  // No helper at all: a run asked for is looked at by the caller, with the
  // runs before it, and no later one.
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::thread::id> by(4);
  std::vector<int> count(4);
  {
    StatAhead<size_t> ahead(0, [&](size_t i) {
      by[i] = std::this_thread::get_id();
      ++count[i];
    });
    for (size_t i = 0; i < by.size(); ++i) EXPECT_EQ(ahead.Hand(i), i);
    ahead.Ready(2);
    EXPECT_EQ(count, (std::vector<int>{1, 1, 1, 0}));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(by[i], caller);
    ahead.Ready(1);  // looked at already
    EXPECT_EQ(count, (std::vector<int>{1, 1, 1, 0}));
  }
  // Dropped: the run never asked for is never looked at.
  EXPECT_EQ(count[3], 0);

  // A run the caller turns to at once sends no helper while it waits alone.
  std::thread::id first;
  StatAhead<int> ahead(1, [&](int) { first = std::this_thread::get_id(); });
  ahead.Hand(0, true);
  ahead.Ready(0);
  EXPECT_EQ(first, caller);
}

TEST(StatAheadTest, DroppingWaitsForTheRunBeingLookedAt) {
  std::atomic<bool> inside{false}, release{false}, finished{false}, dropping{false};
  std::atomic<int> looks{0};
  auto ahead = std::make_unique<StatAhead<int>>(1, [&](int) {
    ++looks;
    inside = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  ahead->Hand(0);  // sends the helper
  ASSERT_TRUE(nvtest::WaitUntil([&] { return inside.load(); }));
  std::thread releaser([&] {
    while (!dropping) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    release = true;
  });
  dropping = true;
  ahead.reset();
  EXPECT_TRUE(finished);
  releaser.join();
  EXPECT_EQ(looks, 1);
}

}  // namespace
