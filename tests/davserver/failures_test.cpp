// The WebDAV gate's failure table: a full table still counts a fresh source,
// and relayed logins are counted per account.
#include "davserver/dav/failures.h"

#include <gtest/gtest.h>

namespace dav {
namespace {

using Clock = LoginFailures::Clock;

// Four failures: the free ones and the first that costs a wait.
void FailFourTimes(LoginFailures& t, const std::string& address, const std::string& name) {
  for (int i = 0; i < 4; ++i) t.Failed(address, name);
}

TEST(LoginFailuresTest, AFullTableStillCountsAFreshSource) {
  LoginFailures t(8);
  for (int i = 0; i < 4; ++i) t.Failed("10.0.0." + std::to_string(i), "alice");  // 8 entries
  ASSERT_EQ(t.size(), 8u);
  FailFourTimes(t, "10.9.9.9", "mallory");
  EXPECT_GT(t.Wait("10.9.9.9", "mallory"), Clock::duration::zero());
  EXPECT_GT(t.Wait("10.9.9.9", "alice"), Clock::duration::zero()) << "the address itself is slowed";
  EXPECT_EQ(t.size(), 8u);
  // The oldest entries made room; a source counted since is kept.
  EXPECT_EQ(t.Wait("10.0.0.3", "alice"), Clock::duration::zero());
}

TEST(LoginFailuresTest, TheOldestFailureMakesRoomNotTheBusiest) {
  LoginFailures t(4);
  FailFourTimes(t, "10.0.0.1", "bob");  // 2 entries, slowed
  t.Failed("10.0.0.2", "x");            // 4 entries
  t.Failed("10.0.0.1", "bob");          // 10.0.0.1 is the newest again
  t.Failed("10.0.0.3", "y");            // evicts 10.0.0.2's two entries
  EXPECT_GT(t.Wait("10.0.0.1", "bob"), Clock::duration::zero());
  EXPECT_EQ(t.size(), 4u);
}

TEST(LoginFailuresTest, RelayedLoginsCountPerAccountOnly) {
  LoginFailures t;
  FailFourTimes(t, "", "bob");
  struct Case {
    const char* address;
    const char* name;
    bool slowed;
  };
  for (const Case& c : {Case{"", "bob", true}, Case{"", "alice", false}, Case{"127.0.0.1", "bob", false},
                        Case{"127.0.0.1", "alice", false}}) {
    SCOPED_TRACE(std::string(c.address) + "/" + c.name);
    EXPECT_EQ(t.Wait(c.address, c.name) > Clock::duration::zero(), c.slowed);
  }
  // A direct source is still slowed by its own address.
  FailFourTimes(t, "10.0.0.5", "bob");
  EXPECT_GT(t.Wait("10.0.0.5", "alice"), Clock::duration::zero());
}

TEST(LoginFailuresTest, ASuccessClearsOnlyThePair) {
  LoginFailures t;
  FailFourTimes(t, "10.0.0.1", "bob");
  t.Succeeded("10.0.0.1", "bob");
  EXPECT_GT(t.Wait("10.0.0.1", "carol"), Clock::duration::zero()) << "the address stays slowed";
  t.Succeeded("", "bob");
  FailFourTimes(t, "", "carol");
  t.Succeeded("", "carol");
  EXPECT_EQ(t.Wait("", "carol"), Clock::duration::zero());
}

}  // namespace
}  // namespace dav
