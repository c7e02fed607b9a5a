// The outbound places shared between accounts: the budget's rules as a table,
// then through the HTTP layer with real sockets: an account's silent calls
// leave places for others and for the administrator's upgrade, and a client
// that goes ends the call it started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/router.h"
#include "base/http/server.h"
#include "base/io/runtime.h"
#include "base/outbound/http_client.h"
#include "base/outbound/outbound_places.h"
#include "loopback.h"
#include "wait_until.h"

namespace nv::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nvtest::WaitUntil;

class IoThreadsEnv : public ::testing::Environment {
 public:
  void TearDown() override { StopIoThreads(); }
};
const auto* const kIoThreadsEnv = ::testing::AddGlobalTestEnvironment(new IoThreadsEnv);

// Takes a place at once or not at all (the deadline has passed already).
std::optional<PlaceBudget::Place> TakeNow(PlaceBudget& b, const Requester& who, Status* why) {
  return b.Take(who, Clock::now(), why);
}

TEST(PlaceBudgetTest, SharesReserveAndWaitingBounds) {
  struct Take {
    const char* account;
    bool reserved;
    bool granted;
  };
  struct Case {
    const char* name;
    std::vector<Take> takes;  // in order, each holding its place to the end of the case
  };
  // 6 places, 2 of them reserved, 2 per account.
  const PlaceRules rules{6, 2, 2, 16, 512};
  for (const Case& c : {
           Case{"an account stops at its share", {{"a", false, true}, {"a", false, true}, {"a", false, false}}},
           Case{"others still get theirs",
                {{"a", false, true}, {"a", false, true}, {"b", false, true}, {"b", false, true}, {"c", false, false}}},
           Case{"the reserve is only for reserved calls",
                {{"a", false, true}, {"a", false, true}, {"b", false, true}, {"b", false, true},
                 {"admin", true, true}, {"admin", true, true}, {"admin", true, false}}},
           Case{"a reserved call passes its account's share",
                {{"admin", true, true}, {"admin", true, true}, {"admin", true, true}}},
           Case{"the process's own calls use all but the reserve",
                {{"", false, true}, {"", false, true}, {"", false, true}, {"", false, true}, {"", false, false},
                 {"admin", true, true}}},
       }) {
    SCOPED_TRACE(c.name);
    PlaceBudget budget(rules);
    std::vector<PlaceBudget::Place> held;
    for (size_t i = 0; i < c.takes.size(); ++i) {
      SCOPED_TRACE(i);
      Status why;
      std::optional<PlaceBudget::Place> p = TakeNow(budget, {c.takes[i].account, c.takes[i].reserved}, &why);
      EXPECT_EQ(p.has_value(), c.takes[i].granted) << why.text;
      if (p) {
        held.push_back(std::move(*p));
      } else {
        EXPECT_EQ(why.text, kNoPlaceInTime);
      }
    }
    EXPECT_EQ(budget.waiting(), 0);
    held.clear();
    EXPECT_EQ(budget.held(), 0);
  }
}

// A freed place goes to the account that holds the fewest, whatever came
// first; an account's waiting calls are bounded; a gone requester's wait ends.
TEST(PlaceBudgetTest, FreedPlacesGoFairlyAndWaitsEnd) {
  PlaceBudget budget(PlaceRules{3, 0, 3, 2, 512});
  std::vector<PlaceBudget::Place> a;
  Status why;
  for (int i = 0; i < 3; ++i) a.push_back(*TakeNow(budget, {"a"}, &why));

  std::atomic<bool> b_gone{false};
  Requester gone_b{"b", false, [&b_gone] { return b_gone.load(); }};
  using Outcome = std::pair<std::optional<PlaceBudget::Place>, std::string>;  // the place stays held
  auto wait_for = [&budget](Requester who) {
    return std::async(std::launch::async, [&budget, who] {
      Status st;
      std::optional<PlaceBudget::Place> p = budget.Take(who, Clock::now() + 10min, &st);
      return Outcome(std::move(p), st.text);
    });
  };
  auto a1 = wait_for({"a"});
  auto a2 = wait_for({"a"});
  ASSERT_TRUE(WaitUntil([&] { return budget.waiting() == 2; }));
  // a's third waiting call is one past its bound.
  Status refused;
  EXPECT_FALSE(budget.Take({"a"}, Clock::now() + 10min, &refused).has_value());
  EXPECT_EQ(refused.text, kTooManyCalls);
  auto c = wait_for({"c"});
  ASSERT_TRUE(WaitUntil([&] { return budget.waiting() == 3; }));
  auto b = wait_for(gone_b);
  ASSERT_TRUE(WaitUntil([&] { return budget.waiting() == 4; }));

  a.pop_back();  // one place: c holds none and asked before b; a holds two
  Outcome got_c = c.get();
  EXPECT_TRUE(got_c.first.has_value()) << got_c.second;
  EXPECT_EQ(budget.held_by("c"), 1);
  b_gone = true;
  Outcome got_b = b.get();
  EXPECT_FALSE(got_b.first.has_value());
  EXPECT_EQ(got_b.second, kRequesterGone);
  EXPECT_EQ(budget.held_by("b"), 0);
  a.clear();  // two places for a's two waiting calls
  Outcome got_a1 = a1.get(), got_a2 = a2.get();
  EXPECT_TRUE(got_a1.first.has_value());
  EXPECT_TRUE(got_a2.first.has_value());
  EXPECT_EQ(budget.held(), 3);
  EXPECT_EQ(budget.waiting(), 0);
}

TEST(PlaceBudgetTest, CoroutinesWaitWithoutAThread) {
  PlaceBudget budget(PlaceRules{1, 0, 1, 4, 512});
  Status why;
  std::optional<PlaceBudget::Place> first = TakeNow(budget, {"a"}, &why);
  ASSERT_TRUE(first);
  asio::io_context ioc;  // one thread: the waiting coroutine must not hold it
  std::optional<bool> got;
  auto wait = [](PlaceBudget& b, std::optional<bool>& out) -> awaitable<void> {
    Status st;
    Requester who{"b"};
    std::optional<PlaceBudget::Place> p = co_await b.TakeAsync(std::move(who), Clock::now() + 10min, &st);
    out = p.has_value();
  };
  asio::co_spawn(ioc, wait(budget, got), asio::detached);
  bool other_ran = false;
  asio::post(ioc, [&] { other_ran = true; });
  std::thread runner([&ioc] { ioc.run(); });
  EXPECT_TRUE(WaitUntil([&] { return budget.waiting() == 1; }));
  first.reset();
  runner.join();
  EXPECT_TRUE(other_ran);
  EXPECT_EQ(got, true);
  EXPECT_EQ(budget.held(), 0);
}

// The console's conventions in small: a route that fetches the URL its
// query names as a bulk transfer, for the account a header names.
class OutboundRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartIoThreads();
    silent_ = nvtest::ListenLoopback(&silent_port_, 128);  // takes connections, never answers
    ASSERT_GE(silent_, 0);
    auto who = [](http::Request& req) {
      return Requester{std::string(req.Header("X-Account")), req.Header("X-Reserved") == "1"};
    };
    auto save = [](http::Request& req, http::Response& res) {
      HttpRequest get = Get(req.Query("url"));
      get.bulk = true;
      get.timeout = 10min;
      if (req.Query("curl") == "1") get.headers = {{"X-Through", "curl"}};
      HttpResponse got = Fetch(get);
      if (!got.ok()) return res.Send(502, got.error.text);
      res.Send(200, got.body);
    };
    router_.Get("save", http::OnOutbound(true, who, save));
    router_.Get("doc", [](http::Request&, http::Response& res) { res.Send(200, "the document"); });
    server_ = std::make_unique<http::Server>(IoContext(), [this](http::Request& q, http::Response& r) {
      router_.Dispatch(q, r);
    });
    http::ServerOptions opt;
    opt.address = "127.0.0.1";
    opt.port = 0;
    ASSERT_TRUE(server_->Start(opt).ok());
  }
  void TearDown() override {
    clients_.clear();
    EXPECT_TRUE(WaitUntil([] { return BulkPlaces().held() == 0 && BulkPlaces().waiting() == 0; }));
    server_->StopBlocking();
    ::close(silent_);
  }
  std::string Url(uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // Sends a save request for `account` and keeps its connection open.
  asio::ip::tcp::socket& Ask(const std::string& account, const std::string& url, bool reserved = false,
                             bool curl = false) {
    auto s = std::make_unique<asio::ip::tcp::socket>(client_ioc_);
    s->connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    const std::string head = "GET /save?url=" + url + (curl ? "&curl=1" : "") + " HTTP/1.1\r\nHost: h\r\nX-Account: " +
                             account + (reserved ? "\r\nX-Reserved: 1" : "") + "\r\nConnection: close\r\n\r\n";
    asio::write(*s, asio::buffer(head));
    clients_.push_back(std::move(s));
    return *clients_.back();
  }
  // The whole answer, read within the tests' wait bound.
  static std::string Answer(asio::ip::tcp::socket& s) {
    auto read = std::async(std::launch::async, [&s] {
      std::string got;
      char buf[4096];
      boost::system::error_code ec;
      for (;;) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return got;
        got.append(buf, n);
      }
    });
    if (read.wait_for(nvtest::kWaitLimit) != std::future_status::ready) {
      s.close();
      return "<no answer>";
    }
    return read.get();
  }

  int silent_ = -1;
  uint16_t silent_port_ = 0;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  asio::io_context client_ioc_;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> clients_;
};

TEST_F(OutboundRouteTest, OneAccountsSilentSavesLeavePlacesForOthersAndTheUpgrade) {
  const std::string silent = Url(silent_port_, "/doc");
  const std::string doc = Url(server_->port(), "/doc");
  for (int i = 0; i < 16; ++i) Ask("user:alice", silent);
  ASSERT_TRUE(WaitUntil([] { return BulkPlaces().held_by("user:alice") == kAccountShare; }));
  ASSERT_TRUE(WaitUntil([] { return BulkPlaces().waiting() == 16 - kAccountShare; }));
  // Past its waiting calls, one more of alice's is refused at once.
  for (int i = 16 - kAccountShare; i < kAccountWaiting; ++i) Ask("user:alice", silent);
  ASSERT_TRUE(WaitUntil([] { return BulkPlaces().waiting() == kAccountWaiting; }));
  std::string refused = Answer(Ask("user:alice", doc));
  EXPECT_NE(refused.find(" 503 "), std::string::npos) << refused;
  EXPECT_NE(refused.find(kTooManyCalls), std::string::npos) << refused;

  struct Case {
    const char* name;
    const char* account;
    bool reserved;
  };
  for (const Case& c : {Case{"the administrator's save", "user:admin", false},
                        Case{"another user's save", "user:bob", false},
                        Case{"the upgrade download", "user:admin", true}}) {
    SCOPED_TRACE(c.name);
    std::string got = Answer(Ask(c.account, doc, c.reserved));
    EXPECT_NE(got.find(" 200 "), std::string::npos) << got;
    EXPECT_NE(got.find("the document"), std::string::npos) << got;
  }
  EXPECT_EQ(BulkPlaces().held_by("user:alice"), kAccountShare);  // still waiting on the silent address
}

// The client that asked closes its connection: the transfer it started (and
// the calls still waiting for a place) end long before their time-out.
TEST_F(OutboundRouteTest, ARequesterThatGoesEndsItsTransfer) {
  const std::string silent = Url(silent_port_, "/doc");
  for (bool curl : {false, true}) {
    SCOPED_TRACE(curl ? "through libcurl" : "plain transport");
    for (int i = 0; i < kAccountShare + 2; ++i) Ask("user:carol", silent, false, curl);
    ASSERT_TRUE(WaitUntil([] { return BulkPlaces().held_by("user:carol") == kAccountShare; }));
    ASSERT_TRUE(WaitUntil([] { return BulkPlaces().waiting() == 2; }));
    clients_.clear();  // every client goes
    EXPECT_TRUE(WaitUntil([] { return BulkPlaces().held() == 0 && BulkPlaces().waiting() == 0; }));
  }
}

}  // namespace
}  // namespace nv::base
