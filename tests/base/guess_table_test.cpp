// The guess table: the waits it sets, a full table that keeps guarding, and
// keys that cannot trip one another.
#include "base/io/guess_table.h"

#include <gtest/gtest.h>

#include <string>

namespace nv::base {
namespace {

using namespace std::chrono_literals;
using Clock = GuessTable::Clock;

// The first `free` failures cost nothing, the next one costs 1s, and each further one doubles that
// up to 30s.
GuessTable::Limits Limits(int free, size_t capacity = 4096) {
  GuessTable::Limits l;
  l.free = free;
  l.first = 1s;
  l.longest = 30s;
  l.capacity = capacity;
  return l;
}

TEST(GuessTableTest, WaitsDoubleAfterTheFreeFailuresUpToTheLongest) {
  struct Case {
    int free, count;
    Clock::duration want;
  };
  // With none free, the fifth failure gives 1s doubled four times, 16s; the sixth would give 32s
  // and is cut to 30s. Sixty failures must stay at the cap too, although plain doubling would
  // overflow.
  for (const Case& c : {Case{0, 0, 0s}, Case{0, 1, 1s}, Case{0, 2, 2s}, Case{0, 5, 16s}, Case{0, 6, 30s},
                        Case{0, 60, 30s}, Case{3, 3, 0s}, Case{3, 4, 1s}, Case{10, 10, 0s}, Case{10, 11, 1s},
                        Case{10, 13, 4s}}) {
    SCOPED_TRACE(std::to_string(c.free) + " free, " + std::to_string(c.count) + " failures");
    EXPECT_EQ(GuessTable::Delay(Limits(c.free), c.count), c.want);
    GuessTable t(Limits(c.free));
    const Clock::time_point at{};
    for (int i = 0; i < c.count; ++i) t.Failed("k", at);
    EXPECT_EQ(t.Wait("k", at), c.want);
    EXPECT_EQ(t.Wait("k", at + c.want), 0s) << "the wait is over";
  }
}

TEST(GuessTableTest, AFullTableKeepsGuardingAndCountsAFreshKey) {
  GuessTable t(Limits(0, 4));
  Clock::time_point now{};
  t.Failed("busy", now);
  // The quiet keys fail at 1, 2 and 3 ms and busy again at 4 ms, which leaves quiet0 with the
  // oldest failure.
  for (int i = 0; i < 3; ++i) t.Failed("quiet" + std::to_string(i), now += 1ms);
  t.Failed("busy", now += 1ms);  // the newest failure again
  ASSERT_EQ(t.size(), 4u);
  // A flood of fresh keys: each is counted, the oldest failures make room.
  for (int i = 0; i < 3; ++i) {
    const std::string key = "fresh" + std::to_string(i);
    t.Failed(key, now += 1ms);
    EXPECT_GT(t.Wait(key, now), 0s) << key;
  }
  EXPECT_EQ(t.size(), 4u);
  // Its second failure was at 4 ms and now is 7 ms, so 3 ms of the 2s have passed.
  EXPECT_EQ(t.Wait("busy", now), 2s - 3ms) << "the busy key is still held at its second failure";
  // Its 1s wait would still be running after 6 ms, so zero means the entry is gone.
  EXPECT_EQ(t.Wait("quiet0", now), 0s) << "made room";
}

TEST(GuessTableTest, OneKeyCannotTripAnother) {
  GuessTable t(Limits(3));
  const Clock::time_point now{};
  for (int i = 0; i < 20; ++i) t.Failed("alice", now);
  EXPECT_EQ(t.Wait("alice", now), 30s);
  EXPECT_EQ(t.Wait("bob", now), 0s);
  t.Failed("bob", now);
  EXPECT_EQ(t.Wait("bob", now), 0s) << "bob's own count starts free";
  t.Passed("alice");
  EXPECT_EQ(t.Wait("alice", now), 0s);
  // Passed drops the entry of alice altogether, leaving bob's.
  EXPECT_EQ(t.size(), 1u);
}

TEST(GuessTableTest, QuietKeysAreForgotten) {
  GuessTable::Limits l = Limits(0);
  l.forget = 15min;
  GuessTable t(l);
  Clock::time_point now{};
  for (int i = 0; i < 6; ++i) t.Failed("old", now);
  t.Failed("recent", now + 10min);
  EXPECT_EQ(t.size(), 2u);
  // This look-up of another key also sweeps: 'old' last failed 15min 1s ago, 'recent' only 5min 1s
  // ago.
  EXPECT_EQ(t.Wait("recent", now + 15min + 1s), 0s);
  EXPECT_EQ(t.size(), 1u) << "'old' has gone";
  t.Failed("old", now + 15min + 1s);
  // Had the six failures been kept, the seventh would wait 30s.
  EXPECT_EQ(t.Wait("old", now + 15min + 1s), 1s) << "counted afresh";
}

}  // namespace
}  // namespace nv::base
