// Admission without sockets: the bounds per address and in all, the
// loopback administrator's room, the waiting connections that give way (the
// longest-waiting of the address holding the most), the descriptor budget,
// the keep-alive under pressure and the limited log lines.
#include "base/io/admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nv::base {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

tcp::endpoint From(const char* address, uint16_t port = 40000) {
  return tcp::endpoint(asio::ip::make_address(address), port);
}

// Tickets taken from one admission, each with a closer that records who
// was closed for room.
class Holder {
 public:
  explicit Holder(AdmissionLimits limits) : a_(Admission::Make(limits, "test port")) {}
  Holder(AdmissionLimits limits, DescriptorBudget budget) : a_(Admission::MakeForTest(limits, budget)) {}
  // Takes one from `address`; its name when admitted ("" when refused).
  std::string Take(const std::string& address, bool waiting, int fd = -1) {
    auto t = a_->Take(From(address.c_str()), fd);
    if (!t) return "";
    std::string name = address + "#" + std::to_string(++serial_);
    if (waiting) t->Waiting([this, name] { closed_.push_back(name); });
    tickets_.push_back({name, std::move(t)});
    return name;
  }
  // Drops the tickets of the connections closed for room (as their
  // sessions would end).
  void EndClosed() {
    std::erase_if(tickets_, [](const Entry& e) { return e.ticket->given_way(); });
  }
  void End(const std::string& name) {
    std::erase_if(tickets_, [&](const Entry& e) { return e.name == name; });
  }
  Admission::Ticket& Get(const std::string& name) {
    for (auto& e : tickets_)
      if (e.name == name) return *e.ticket;
    ADD_FAILURE() << "no ticket " << name;
    return *tickets_.front().ticket;
  }
  std::vector<std::string>& closed() { return closed_; }
  Admission& admission() { return *a_; }

 private:
  struct Entry {
    std::string name;
    Admission::TicketPtr ticket;
  };
  std::shared_ptr<Admission> a_;
  std::vector<Entry> tickets_;
  std::vector<std::string> closed_;
  int serial_ = 0;
};

TEST(AdmissionTest, AnAddressAtItsBoundGivesWayFromItsOwnWaitingConnectionsElseIsRefused) {
  struct Case {
    const char* name;
    bool waiting;  // the address's first connections only wait
    bool admitted;
  };
  for (const Case& c : {Case{"waiting", true, true}, Case{"busy", false, false}}) {
    SCOPED_TRACE(c.name);
    Holder h({100, 3, 0});
    std::vector<std::string> first;
    for (int i = 0; i < 3; ++i) first.push_back(h.Take("10.0.0.1", c.waiting));
    ASSERT_EQ(h.admission().open(), 3u);
    EXPECT_FALSE(h.Take("10.0.0.2", false).empty()) << "another address is not held up";
    const std::string fourth = h.Take("10.0.0.1", false);
    EXPECT_EQ(!fourth.empty(), c.admitted);
    if (c.admitted) {
      // The longest-waiting one goes.
      EXPECT_EQ(h.closed(), std::vector<std::string>{first[0]});
      EXPECT_TRUE(h.Get(first[0]).given_way());
      EXPECT_FALSE(h.Get(first[1]).given_way());
    } else {
      EXPECT_TRUE(h.closed().empty());
      EXPECT_EQ(h.admission().refused(), 1u);
    }
    h.EndClosed();
    EXPECT_EQ(h.admission().open(), 4u);
  }
  // Room made elsewhere (for the descriptors) is no room at the address's
  // own bound: its new connection is refused, the other's stays.
  Holder h({100, 2, 0});
  h.Take("10.0.0.1", false);
  h.Take("10.0.0.1", false);
  h.Take("10.0.0.2", true);
  const int past_budget = static_cast<int>(CurrentDescriptorBudget().ordinary());
  EXPECT_TRUE(h.Take("10.0.0.1", false, past_budget).empty());
  EXPECT_TRUE(h.closed().empty());
  EXPECT_FALSE(h.Take("10.0.0.3", false, past_budget).empty()) << "another address makes room as before";
  EXPECT_EQ(h.closed().size(), 1u);
}

TEST(AdmissionTest, NearTheTotalTheBusiestAddressGivesWayBeforeANewAddressIsRefused) {
  // A total of 16: from 14 on (7/8) every new connection makes room.
  Holder h({16, 100, 0});
  std::vector<std::string> many, few;
  for (int i = 0; i < 9; ++i) many.push_back(h.Take("10.0.0.1", true));
  for (int i = 0; i < 4; ++i) few.push_back(h.Take("10.0.0.2", true));
  h.Take("10.0.0.3", false);  // busy: never closed for room
  ASSERT_TRUE(h.closed().empty()) << "below the mark nothing gives way";
  for (const char* fresh : {"10.0.0.4", "10.0.0.5", "10.0.0.6"}) {
    SCOPED_TRACE(fresh);
    EXPECT_FALSE(h.Take(fresh, false).empty());
    h.EndClosed();
  }
  EXPECT_EQ(h.closed(), (std::vector<std::string>{many[0], many[1], many[2]}));
  EXPECT_EQ(h.admission().open(), 14u);

  // With nothing waiting, the total refuses.
  Holder busy({4, 100, 0});
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(busy.Take("10.0.0.1", false).empty());
  EXPECT_TRUE(busy.Take("10.0.0.2", false).empty());
}

TEST(AdmissionTest, TheLoopbackAdministratorHasRoomAboveTheTotalAndTheListenerIsFullOnlyPastIt) {
  Holder h({2, 100, 1});
  const std::string a = h.Take("10.0.0.1", false);
  h.Take("10.0.0.2", false);
  EXPECT_TRUE(h.Take("10.0.0.3", false).empty()) << "an outsider past the total";
  EXPECT_FALSE(h.admission().Full());
  EXPECT_FALSE(h.Take("127.0.0.1", false).empty()) << "the administrator, from the reserve";
  EXPECT_TRUE(h.admission().Full());
  EXPECT_TRUE(h.Take("127.0.0.1", false).empty()) << "past the reserve";

  // A waiting connection makes a full listener take one more, and tells
  // the accept loop so.
  int woken = 0;
  h.admission().OnRoom([&woken] { ++woken; });
  h.Get(a).Waiting([] {});
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(h.admission().Full());
  h.Get(a).Busy();
  EXPECT_TRUE(h.admission().Full());
  h.End(a);
  EXPECT_EQ(woken, 2) << "a connection that leaves a full listener wakes it";
}

TEST(AdmissionTest, ALoggedInConnectionLeavesItsAddressBoundButNotTheTotal) {
  Holder h({10, 2, 0});
  const std::string a = h.Take("10.0.0.1", false);
  h.Take("10.0.0.1", false);
  EXPECT_TRUE(h.Take("10.0.0.1", false).empty());
  h.Get(a).LoggedIn();
  EXPECT_FALSE(h.Take("10.0.0.1", false).empty());
  EXPECT_EQ(h.admission().open(), 3u);
}

TEST(AdmissionTest, DescriptorsPastTheBudgetAreRefusedAndTheConsoleKeepsItsReserve) {
  const DescriptorBudget& b = CurrentDescriptorBudget();
  ASSERT_GT(b.limit, b.spare + b.console_reserve);
  struct Case {
    const char* name;
    bool console;
    size_t fd;
    bool admitted;
  };
  const Case cases[] = {
      {"ordinary, below its part", false, b.ordinary() - 2, true},
      {"ordinary, in the console's reserve", false, b.ordinary(), false},
      {"console, in its reserve", true, b.ordinary(), true},
      {"console, in the spare part", true, b.console(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Holder h({100, 100, 0, c.console});
    EXPECT_EQ(!h.Take("10.0.0.1", false, static_cast<int>(c.fd)).empty(), c.admitted);
  }
  // A listener whose connections only wait gives one way instead.
  Holder h({100, 100, 0, false});
  h.Take("10.0.0.1", true);
  EXPECT_FALSE(h.Take("10.0.0.2", false, static_cast<int>(b.ordinary())).empty());
  EXPECT_EQ(h.closed().size(), 1u);
}

// What one port's peers hold leaves room for the other listeners: a
// listener holds at most half of the ordinary descriptors (a pipe's user
// connection counted with its work connection), one client an eighth of
// that; the console's listener has no share. A listener at its share makes
// room from what waits, as at its total.
TEST(AdmissionTest, AListenerHoldsAtMostItsShareOfTheDescriptorsAndAClientAnEighthOfIt) {
  // 1024 descriptors: 858 ordinary, 429 for one listener.
  const DescriptorBudget b = BudgetFor(1024);
  struct Case {
    const char* name;
    AdmissionLimits limits;
    size_t listener, client;
  };
  const Case cases[] = {
      {"one descriptor each", {4096, 512, 0, false, 1}, 429, 53},
      {"pipes: two each", {4096, 512, 0, false, 2}, 214, 26},
      {"a smaller total holds", {100, 10, 0, false, 2}, 100, 10},
      {"the console", {4096, 512, 0, true, 1}, 4096, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::min(c.limits.max_connections, ListenerShare(c.limits, b)), c.listener);
    EXPECT_EQ(std::min(c.limits.max_client_connections, ClientShare(c.limits, b)), c.client);
  }
  EXPECT_EQ(ListenerShare({4096, 512, 0, false, 2}, BudgetFor(20000)), 4187u) << "the built bounds hold at 20,000";
  EXPECT_EQ(ClientShare({4096, 512, 0, false, 2}, BudgetFor(20000)), 523u);

  // Pipes from many addresses, all served (none waits): past the share the
  // next is refused, whatever the total allows.
  Holder pipes({4096, 512, 0, false, 2}, b);
  std::vector<std::string> served;
  for (int i = 0; i < 214; ++i) {
    served.push_back(pipes.Take("10.0." + std::to_string(i / 20) + "." + std::to_string(i % 20 + 1), false));
    ASSERT_FALSE(served.back().empty()) << i;
  }
  EXPECT_TRUE(pipes.Take("10.9.9.9", false).empty());
  EXPECT_EQ(pipes.admission().refused(), 1u);
  EXPECT_TRUE(pipes.admission().Full()) << "an accept loop waits at the share";
  // One that waits (for its pair) gives way to a new address instead.
  pipes.Get(served[5]).Waiting([] {});
  EXPECT_FALSE(pipes.Take("10.9.9.9", false).empty());
  EXPECT_TRUE(pipes.Get(served[5]).given_way());

  // One address: an eighth of the share, then its own waiting ones make room.
  Holder one({4096, 512, 0, false, 2}, b);
  std::vector<std::string> mine;
  for (int i = 0; i < 26; ++i) mine.push_back(one.Take("10.0.0.1", i == 0));
  EXPECT_FALSE(one.Take("10.0.0.1", false).empty()) << "its waiting one gave way";
  EXPECT_EQ(one.closed(), std::vector<std::string>{mine[0]});
  one.EndClosed();
  EXPECT_TRUE(one.Take("10.0.0.1", false).empty()) << "nothing of its own waits now";
  EXPECT_FALSE(one.Take("10.0.0.2", false).empty()) << "another address is not held up";
}

// An IPv6 client is counted by its /64: one host's many addresses share
// one bound, and a neighbour's network has its own.
TEST(AdmissionTest, AnIPv6ClientIsCountedByItsSlash64) {
  // The key, and its text: what the lock-out tables and the requesters of
  // outbound calls count the client under.
  struct Key {
    const char* address;
    const char* key;
    const char* text;
  };
  for (const Key& k : {Key{"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::", "2001:db8:1:2::/64"},
                       Key{"2001:db8:1:2::1", "2001:db8:1:2::", "2001:db8:1:2::/64"},
                       Key{"2001:db8:1:3::1", "2001:db8:1:3::", "2001:db8:1:3::/64"},
                       Key{"::ffff:10.1.2.3", "10.1.2.3", "10.1.2.3"}, Key{"10.1.2.3", "10.1.2.3", "10.1.2.3"},
                       Key{"10.1.2.4", "10.1.2.4", "10.1.2.4"}, Key{"::1", "::", "::/64"}}) {
    SCOPED_TRACE(k.address);
    const asio::ip::address a = asio::ip::make_address(k.address);
    EXPECT_EQ(ClientKey(a).to_string(), k.key);
    EXPECT_EQ(ClientKeyText(a), k.text);
    EXPECT_EQ(ClientKeyText(ClientKey(a)), k.text) << "a key is its own key";
  }

  Holder h({100, 3, 0});
  for (const char* a : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff::3"}) ASSERT_FALSE(h.Take(a, false).empty()) << a;
  EXPECT_TRUE(h.Take("2001:db8:1:2:1234:5678:9abc:def0", false).empty()) << "a fourth address of the same /64";
  EXPECT_FALSE(h.Take("2001:db8:1:3::1", false).empty()) << "the next /64 is another client";
  // Its waiting connections give way to its own new ones, under the one key.
  Holder w({100, 2, 0});
  const std::string first = w.Take("2001:db8:1:2::1", true);
  w.Take("2001:db8:1:2::2", false);
  EXPECT_FALSE(w.Take("2001:db8:1:2::3", false).empty());
  EXPECT_EQ(w.closed(), std::vector<std::string>{first});
}

TEST(AdmissionTest, BudgetAndKeepAliveFollowTheirFigures) {
  struct Budget {
    size_t limit, spare, console_reserve;
  };
  for (const Budget& c : {Budget{512, 64, 64}, Budget{1024, 64, 102}, Budget{20000, 1250, 2000}}) {
    SCOPED_TRACE(c.limit);
    const DescriptorBudget b = BudgetFor(c.limit);
    EXPECT_EQ(b.spare, c.spare);
    EXPECT_EQ(b.console_reserve, c.console_reserve);
    EXPECT_EQ(b.ordinary(), c.limit - c.spare - c.console_reserve);
  }
  struct KeepAlive {
    size_t open;
    std::chrono::milliseconds want;
  };
  // 120 s at half of 1000, 5 s from the mark (875) on, straight between.
  for (const KeepAlive& c : {KeepAlive{0, 120s}, KeepAlive{500, 120s}, KeepAlive{575, 97s}, KeepAlive{875, 5s},
                             KeepAlive{1000, 5s}}) {
    SCOPED_TRACE(c.open);
    EXPECT_EQ(KeepAliveAt(120s, c.open, 1000), c.want);
  }
  EXPECT_EQ(KeepAliveAt(2s, 900, 1000), 2s) << "a keep-alive shorter than the shortest stays";
}

TEST(LogLimiterTest, OneLinePerKeyPerIntervalWithTheCountOfTheRest) {
  LogLimiter limiter(1min, 2);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  uint64_t held = 99;
  ASSERT_TRUE(limiter.Allow("a", held, t0));
  EXPECT_EQ(held, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.Allow("a", held, t0 + 10s));
  EXPECT_TRUE(limiter.Allow("b", held, t0 + 10s)) << "another key has its own line";
  EXPECT_TRUE(limiter.Allow("a", held, t0 + 61s));
  EXPECT_EQ(held, 5u);
  // The table is full (a, b) and no interval has passed: newcomers share one line.
  EXPECT_TRUE(limiter.Allow("c", held, t0 + 65s));
  EXPECT_FALSE(limiter.Allow("d", held, t0 + 65s));
}

// Past its table the limiter still limits: a peer with thousands of
// addresses gets one shared line per interval, takes no line from an
// address already known, and what is held back is counted, never lost.
TEST(LogLimiterTest, AFullTableStillLimitsAndTakesNoKnownAddressesLine) {
  LogLimiter limiter(1min, 4);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  for (const char* k : {"known", "a1", "a2", "a3"}) ASSERT_TRUE(limiter.Check(k, t0).write);
  // A thousand newcomers within the interval: one line, theirs together.
  int written = 0;
  for (int i = 0; i < 1000; ++i) {
    const LogLimiter::Verdict v = limiter.Check("n" + std::to_string(i), t0 + 1s);
    EXPECT_TRUE(v.shared);
    written += v.write;
  }
  EXPECT_EQ(written, 1);
  // The known address keeps its own line and count meanwhile.
  EXPECT_FALSE(limiter.Check("known", t0 + 2s).write);
  const LogLimiter::Verdict known = limiter.Check("known", t0 + 61s);
  EXPECT_TRUE(known.write);
  EXPECT_FALSE(known.shared);
  EXPECT_EQ(known.held_back, 1u);
  // The attacker's addresses stay young; the next shared line counts every
  // newcomer held back, and what an address forgotten meanwhile held.
  for (const char* k : {"a1", "a2"}) limiter.Check(k, t0 + 61s);
  EXPECT_FALSE(limiter.Check("a3", t0 + 30s).write);  // held, then forgotten with a3
  const LogLimiter::Verdict next = limiter.Check("n-late", t0 + 62s);
  ASSERT_FALSE(next.shared) << "a3's interval passed: its place is the newcomer's";
  const LogLimiter::Verdict shared = limiter.Check("n-later", t0 + 63s);
  EXPECT_TRUE(shared.shared);
  EXPECT_TRUE(shared.write);
  EXPECT_EQ(shared.held_back, 999u + 1u) << "the newcomers' and a3's held lines";
}

TEST(LogLimiterTest, AtMostOneLinePerKeptKeyAndOneSharedPerInterval) {
  // New addresses every second for ten intervals, and the same few again
  // and again: whatever the mix, no interval has more than keys + 1 lines.
  constexpr size_t kKeys = 8;
  LogLimiter limiter(1min, kKeys);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  std::vector<int> per_interval(10, 0);
  int fresh = 0;
  for (int second = 0; second < 600; ++second) {
    const auto now = t0 + std::chrono::seconds(second);
    for (int i = 0; i < 30; ++i) per_interval[second / 60] += limiter.Check("new" + std::to_string(++fresh), now).write;
    for (int i = 0; i < 4; ++i) per_interval[second / 60] += limiter.Check("old" + std::to_string(i), now).write;
  }
  for (size_t i = 0; i < per_interval.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(per_interval[i], 1);
    EXPECT_LE(per_interval[i], static_cast<int>(kKeys + 1));
  }
}

}  // namespace
}  // namespace nv::base
