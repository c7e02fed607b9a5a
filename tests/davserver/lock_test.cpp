/*
 * Tests the in-memory lock system and the path and timeout helpers that go with it. The lock tests
 * pass the current time into each call, so expiry is checked by naming a later moment and nothing
 * waits. A lock is created for a token, Confirm holds it while a request works under it, and the
 * Release it hands out frees it for Refresh, Unlock or expiry. The last tests are tables for
 * parseTimeout, slashClean, CleanSlashPath and JoinCleanPart.
 */
#include "davserver/webdav/lock.h"

#include <gtest/gtest.h>

namespace webdav {
namespace {

using std::chrono::seconds;
using std::chrono::milliseconds;

// The fixed start of the tests' clock. Tokens are numbered from its seconds, so changing it
// changes the tokens expected below.
const Time kT0 = Time(seconds(1700000000));

// GoogleTest builds a new fixture for each test, so ls_ starts without locks. Tests that loop over
// a table replace ls_ themselves for every row.
class LockSystemTest : public ::testing::Test {
 protected:
  std::unique_ptr<LockSystem> ls_ = NewMemLS(kT0);

  // An Error is true when something failed, so ASSERT_FALSE on the result means that the lock was
  // granted. The token is copied out whatever the outcome.
  Error Lock(const std::string& root, bool zeroDepth, std::string* token = nullptr,
             Duration d = kInfiniteTimeout, Time now = kT0) {
    std::string t;
    Error e = ls_->Create(now, LockDetails{root, d, "", zeroDepth}, &t);
    if (token) *token = t;
    return e;
  }
  // Makes one condition out of each token, neither negated nor with an entity tag. An empty name
  // stands for no resource. After a success the caller has to run the release, or the lock stays
  // held.
  Error Confirm(const std::string& a, const std::string& b, const std::vector<std::string>& tokens,
                Release* release, Time now = kT0) {
    std::vector<Condition> conds;
    for (const auto& t : tokens) conds.push_back({false, t, ""});
    return ls_->Confirm(now, a, b, conds, release);
  }
};

// The counter starts at the creation time in seconds and is raised before use: 1700000000 gives
// 1700000001 first. Depth plays no part in it.
TEST_F(LockSystemTest, TokensCountUpFromTheCreationTime) {
  std::string a, b, c;
  ASSERT_FALSE(Lock("/a", false, &a));
  ASSERT_FALSE(Lock("/b", true, &b));
  ASSERT_FALSE(Lock("/c", false, &c));
  EXPECT_EQ(a, "1700000001");
  EXPECT_EQ(b, "1700000002");
  EXPECT_EQ(c, "1700000003");
}

TEST_F(LockSystemTest, ConflictsByDepth) {
  struct Case {
    const char* existing;
    bool existingZero;
    const char* wanted;
    bool wantedZero;
    bool conflict;
  };
  // A conflict arises when either lock would cover the root of the other. With "/a/b" locked, an
  // infinite lock on "/a" would reach down to it and is refused, while a zero-depth lock on "/a"
  // is granted. Names are cleaned before they are compared, so "a/b" meets "/a/./b/", but case
  // counts, and "/ab" is not below "/a".
  const Case cases[] = {
      {"/a", false, "/a", false, true},   {"/a", false, "/a", true, true},
      {"/a", false, "/a/b", false, true}, {"/a", false, "/a/b", true, true},
      {"/a", true, "/a/b", false, false}, {"/a", true, "/a/b", true, false},
      {"/a", true, "/a", true, true},     {"/a/b", false, "/a", false, true},
      {"/a/b", false, "/a", true, false}, {"/a/b", false, "/a/c", false, false},
      {"/a/b", true, "/", false, true},   {"/", true, "/x", false, false},
      {"/", false, "/x/y", true, true},   {"/a/b", false, "/A/b", false, false},
      {"a/b", false, "/a/./b/", true, true}, {"/ab", false, "/a", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.existing) + (c.existingZero ? " (0)" : " (inf)") + " then " + c.wanted +
                 (c.wantedZero ? " (0)" : " (inf)"));
    // Without a new lock system the locks of earlier rows would cause conflicts of their own.
    ls_ = NewMemLS(kT0);
    ASSERT_FALSE(Lock(c.existing, c.existingZero));
    Error e = Lock(c.wanted, c.wantedZero);
    if (c.conflict) {
      EXPECT_TRUE(e.Is(kErrLocked)) << e.text();
    } else {
      EXPECT_FALSE(e) << e.text();
    }
  }
}

// A lock deep in the tree blocks an infinite lock on its ancestors, so unlocking must also clear
// what was noted for "/a" and "/a/b".
TEST_F(LockSystemTest, RemovingALockFreesTheNamesAboveIt) {
  std::string t;
  ASSERT_FALSE(Lock("/a/b/c", false, &t));
  EXPECT_TRUE(Lock("/a", false).Is(kErrLocked));
  ASSERT_FALSE(ls_->Unlock(kT0, t));
  EXPECT_FALSE(Lock("/a", false));
}

TEST_F(LockSystemTest, ConfirmCoversByDepth) {
  struct Case {
    const char* root;
    bool zero;
    const char* name;
    bool confirmed;
  };
  // An infinite lock covers its root and what lies below it, a zero-depth lock the root alone. The
  // name is cleaned too, so "a" is covered by a lock on "/a".
  const Case cases[] = {
      {"/a", false, "/a/b/c", true}, {"/a", false, "a", true},      {"/a", true, "/a", true},
      {"/a", true, "/a/b", false},   {"/", false, "/any/name", true}, {"/a", false, "/ab", false},
      {"/a", false, "/A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " covers " + c.name);
    ls_ = NewMemLS(kT0);
    std::string t;
    ASSERT_FALSE(Lock(c.root, c.zero, &t));
    Release release;
    // The unknown token comes first, to show that it does not keep a later, matching token from
    // being found.
    Error e = Confirm(c.name, "", {"nosuch", t}, &release);
    if (c.confirmed) {
      ASSERT_FALSE(e) << e.text();
      // Run while ls_ is still the lock system that handed out this release.
      release();
    } else {
      EXPECT_TRUE(e.Is(kErrConfirmationFailed));
    }
  }
}

// With both names empty there is nothing to cover, so even an unknown token passes, and nothing
// stays behind that would block a lock on "/".
TEST_F(LockSystemTest, ConfirmWithoutNamesSucceedsWhateverTheConditions) {
  Release release;
  ASSERT_FALSE(Confirm("", "", {"bogus"}, &release));
  release();
  EXPECT_FALSE(Lock("/", false));
}

TEST_F(LockSystemTest, HeldLockIsBusyUntilReleased) {
  std::string t;
  ASSERT_FALSE(Lock("/a", false, &t, seconds(10)));
  Release release;
  // One lock covering source and destination is held once and freed once.
  ASSERT_FALSE(Confirm("/a/x", "/a/y", {t}, &release));
  Release second;
  EXPECT_TRUE(Confirm("/a", "", {t}, &second).Is(kErrConfirmationFailed));
  LockDetails ld;
  // A held lock answers kErrLocked here and not kErrNoSuchLock: it exists, but a request is
  // working under it.
  EXPECT_TRUE(ls_->Refresh(kT0, t, seconds(5), &ld).Is(kErrLocked));
  EXPECT_TRUE(ls_->Unlock(kT0, t).Is(kErrLocked));
  // While held it does not expire.
  EXPECT_TRUE(Lock("/a", false, nullptr, kInfiniteTimeout, kT0 + seconds(60)).Is(kErrLocked));
  release();
  // The clock steps back to kT0, before the lock's end at ten seconds, so the released lock is
  // still there to refresh and unlock.
  EXPECT_FALSE(ls_->Refresh(kT0, t, seconds(5), &ld));
  EXPECT_EQ(ld.Root, "/a");
  EXPECT_FALSE(ls_->Unlock(kT0, t));
}

TEST_F(LockSystemTest, ExpiresAtItsEndTime) {
  std::string t;
  ASSERT_FALSE(Lock("/a", false, &t, seconds(10)));
  LockDetails ld;
  // Refreshed at 9.999 s for another 0.001 s, the lock still ends at 10 s. At exactly 10 s it is
  // gone, so the end time itself no longer belongs to the lock.
  ASSERT_FALSE(ls_->Refresh(kT0 + milliseconds(9999), t, seconds(10) - milliseconds(9999), &ld));
  EXPECT_TRUE(ls_->Refresh(kT0 + seconds(10), t, seconds(10), &ld).Is(kErrNoSuchLock));
  EXPECT_TRUE(ls_->Unlock(kT0 + seconds(10), t).Is(kErrNoSuchLock));
  EXPECT_FALSE(Lock("/a", false, nullptr, kInfiniteTimeout, kT0 + seconds(10)));
}

TEST_F(LockSystemTest, ExpiryOfEachOperation) {
  // Every operation collects the locks whose time is up first.
  for (int op = 0; op < 4; ++op) {
    SCOPED_TRACE(op);
    ls_ = NewMemLS(kT0);
    std::string t, other;
    ASSERT_FALSE(Lock("/a", false, &t, seconds(10)));
    // This lock has no expiry, so cases 1 and 3 have a live token to work on at the later time.
    ASSERT_FALSE(Lock("/b", false, &other));
    const Time later = kT0 + seconds(10);
    LockDetails ld;
    Release release;
    switch (op) {
      case 0: ASSERT_FALSE(Lock("/c", false, nullptr, kInfiniteTimeout, later)); break;
      case 1: ASSERT_FALSE(ls_->Refresh(later, other, kInfiniteTimeout, &ld)); break;
      // The confirmation fails because the lock that covered "/a" ended at this very moment.
      case 2: ASSERT_TRUE(Confirm("/a", "", {t}, &release, later).Is(kErrConfirmationFailed)); break;
      case 3: ASSERT_FALSE(ls_->Unlock(later, other)); break;
    }
    EXPECT_TRUE(ls_->Unlock(later, t).Is(kErrNoSuchLock));
  }
}

TEST_F(LockSystemTest, ZeroDurationEndsAtTheNextOperation) {
  std::string t;
  // The end equals the start, and a lock has ended once the time reaches its end, so it is gone
  // even though the clock has not moved.
  ASSERT_FALSE(Lock("/a", false, &t, Duration::zero()));
  EXPECT_TRUE(ls_->Unlock(kT0, t).Is(kErrNoSuchLock));
}

TEST_F(LockSystemTest, RefreshChangesTheExpiry) {
  std::string t;
  ASSERT_FALSE(Lock("/a", false, &t));
  LockDetails ld;
  // A refresh counts from its own time, not from the old end: at 100 s for 60 s gives 160 s, and
  // at 159 s for 60 s gives 219 s.
  ASSERT_FALSE(ls_->Refresh(kT0 + seconds(100), t, seconds(60), &ld));
  EXPECT_EQ(ld.Duration, seconds(60));
  EXPECT_FALSE(ls_->Refresh(kT0 + seconds(159), t, seconds(60), &ld));  // now ends at 219
  EXPECT_TRUE(Lock("/a", false, nullptr, kInfiniteTimeout, kT0 + seconds(218)).Is(kErrLocked));
  EXPECT_FALSE(Lock("/a", false, nullptr, kInfiniteTimeout, kT0 + seconds(219)));

  std::string u;
  // The other direction: a lock of five seconds refreshed to infinity must no longer be due to
  // expire.
  ASSERT_FALSE(Lock("/u", false, &u, seconds(5)));
  ASSERT_FALSE(ls_->Refresh(kT0, u, kInfiniteTimeout, &ld));
  EXPECT_TRUE(Lock("/u", false, nullptr, kInfiniteTimeout, kT0 + std::chrono::hours(1000)).Is(kErrLocked));
}

TEST_F(LockSystemTest, ManyExpiriesLeaveInOrder) {
  std::vector<std::string> tokens(20);
  // 7 and 20 share no factor, so the lifetimes are 1 to 20 seconds, each once, in mixed order:
  // lock 0 lives 1 s, lock 1 lives 8 s, lock 2 lives 15 s, lock 3 lives 2 s. Expiry order thus
  // differs from creation order.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(Lock("/f" + std::to_string(i), false, &tokens[i], seconds((i * 7) % 20 + 1)));
  for (int s = 1; s <= 20; ++s) {
    for (int i = 0; i < 20; ++i) {
      LockDetails ld;
      const bool alive = (i * 7) % 20 + 1 > s;
      // Lock 1 refreshed at 3 s gets 8 - 3 = 5 s and still ends at 8 s. For a lock already ended
      // the duration is zero or negative, but the refresh has to fail before that matters.
      Error e = ls_->Refresh(kT0 + seconds(s), tokens[i], seconds((i * 7) % 20 + 1 - s), &ld);
      // A refresh at s keeps the same end time.
      EXPECT_EQ(!e, alive) << "lock " << i << " at " << s;
    }
  }
}

TEST(ParseTimeoutTest, Table) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;  // -1: no expiry
  };
  // An absent value means no expiry, but blanks alone are refused. The words are case-sensitive,
  // the first entry of a comma list decides, and the number may have leading zeros but no sign, up
  // to 4294967295, which is 2^32 - 1.
  const Case cases[] = {
      {"", true, -1},
      {"Infinite", true, -1},
      {"Second-3600", true, 3600},
      {"Second-4294967295", true, 4294967295},
      {"Second-4294967296", false, 0},
      {"infinite", false, 0},
      {"Second-", false, 0},
      {"Second--1", false, 0},
      {"Second-+1", false, 0},
      {"Second-10a", false, 0},
      {"   ", false, 0},
      {"Second-10, Infinite", true, 10},
      {"Infinite, Second-5", true, -1},
      {"  Second-007  ", true, 7},
      {"Minute-5", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("[") + c.text + "]");
    Duration d{};
    Error e = parseTimeout(c.text, &d);
    if (!c.ok) {
      EXPECT_TRUE(e.Is(kErrInvalidTimeout));
      continue;
    }
    ASSERT_FALSE(e);
    EXPECT_EQ(d, c.seconds < 0 ? kInfiniteTimeout : Duration(seconds(c.seconds)));
  }
}

TEST(SlashCleanTest, Table) {
  // The result is rooted even for relative or empty input, and a ".." that would climb above the
  // root is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"}, {"a/b", "/a/b"}, {"/a/b/", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../../b", "/b"}, {"//a//b", "/a/b"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(slashClean(in), want) << in;
}

TEST(CleanSlashPathTest, Table) {
  // Unlike slashClean this keeps a relative path relative: "a/../../b" becomes "../b", since
  // nothing is left for the second ".." to cancel. In a rooted path such a ".." disappears.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {".", "."},           {"a/..", "."},         {"../a", "../a"},     {"a/../../b", "../b"},
      {"../../x/..", "../.."}, {"/../a", "/a"}, {"/", "/"},           {"//", "/"},          {"a//b/./c/", "a/b/c"},
      {"/a/b/../c", "/a/c"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanSlashPath(in), want) << in;
}

// A listing joins each entry to its folder's clean name: the same as
// cleaning the whole joined path.
TEST(JoinCleanPartTest, AgreesWithCleaningTheJoin) {
  for (const char* dir : {"", ".", "/", "//", "a", "a/", "/a/b/", "a/./..", "..", "../x/", "/../y"}) {
    for (const char* part : {"f", "f.txt", "a b", "..x"}) {
      SCOPED_TRACE(std::string(dir) + " + " + part);
      const std::string d(dir);
      // An empty folder name is a case of its own, because joining it with a slash would turn the
      // relative part into a rooted path.
      const std::string want = d.empty() ? std::string(part) : CleanSlashPath(d + "/" + part);
      // The folder has to be cleaned beforehand, except that an empty one is passed as it is and
      // not as ".". The part "..x" shows that a name may begin with two dots without meaning the
      // parent.
      EXPECT_EQ(JoinCleanPart(d.empty() ? d : CleanSlashPath(d), part), want);
    }
  }
}

}  // namespace
}  // namespace webdav
