// The shared call: one run at a time for every asker, its outcome reused for
// a while, and each asker's wait bounded.
#include "base/io/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "base/io/runtime.h"

namespace {

using namespace std::chrono_literals;
using nv::base::SharedCall;
using nv::base::Status;

// A call that waits until the test opens it, and counts how often it began.
class Gate {
 public:
  Status Run() {
    std::unique_lock lock(mu_);
    ++began_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    return Status::Fail("answer " + std::to_string(began_));
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitBegan(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return began_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int began_ = 0;  // guarded by mu_
  bool open_ = false;
};

class SharedCallTest : public ::testing::Test {
 protected:
  void SetUp() override { nv::base::StartIoThreads(); }
  void TearDown() override {
    pool_.Join();
    nv::base::StopIoThreads();
  }
  // Asks from a coroutine on a strand of its own; the future gets the outcome.
  std::future<Status> Ask(SharedCall& call) {
    auto done = std::make_shared<std::promise<Status>>();
    auto fut = done->get_future();
    auto task = [](SharedCall& c, std::shared_ptr<std::promise<Status>> out) -> nv::base::awaitable<void> {
      out->set_value(co_await c.Get());
    };
    asio::co_spawn(asio::make_strand(nv::base::NextIoContext()), task(call, done), asio::detached);
    return fut;
  }
  nv::base::ThreadPool pool_{2};
};

TEST_F(SharedCallTest, AskersWhileARunIsUnderWayShareItsOutcomeWhichIsKeptForAWhile) {
  Gate gate;
  SharedCall call([&] { return gate.Run(); }, pool_, 1h, 1h, Status::Fail("late"));
  std::vector<std::future<Status>> askers;
  for (int i = 0; i < 10; ++i) askers.push_back(Ask(call));
  ASSERT_TRUE(gate.WaitBegan(1));
  gate.Open();
  for (auto& f : askers) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(f.get().text, "answer 1");
  }
  // Within the keep time the outcome is answered again without a run.
  auto again = Ask(call);
  ASSERT_EQ(again.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(again.get().text, "answer 1");
  EXPECT_EQ(call.runs(), 1u);
}

TEST_F(SharedCallTest, AnAskerStopsWaitingAtTheDeadlineAndTheNextAskAfterTheKeepTimeRunsAgain) {
  Gate gate;
  SharedCall call([&] { return gate.Run(); }, pool_, 0s, 1s, Status::Fail("late"));
  auto first = Ask(call);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first.get().text, "late") << "the run is still held at the gate";
  EXPECT_EQ(call.runs(), 1u);
  gate.Open();
  // Once the held run has ended, an ask with nothing kept starts a new one.
  // Asks that still join the held run as it ends get its own outcome.
  Status st;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    auto f = Ask(call);
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    st = f.get();
    if (st.text != "late" && st.text != "answer 1") break;
  }
  EXPECT_EQ(st.text, "answer 2");
  EXPECT_EQ(call.runs(), 2u);
}

}  // namespace
