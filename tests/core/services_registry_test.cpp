// The service registry's shapes: a task service that stops its waits and
// starts afresh, and the switch routine's order of steps.
#include "core/nvInit/services.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/runtime.h"
#include "core/nvInit/nvInit.h"
#include "wait_until.h"

namespace nvInit {
namespace {

using namespace std::chrono_literals;

class RegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { base::StartIoThreads(); }
  static void TearDownTestSuite() { base::StopIoThreads(); }  // joined before exit
};

using nv::base::Sleep;
using nvtest::WaitUntil;

TEST_F(RegistryTest, TaskServiceStopsItsWaitsAndStartsAfresh) {
  std::atomic<int> runs{0}, ends{0};
  TaskService svc("loop", [&](TaskService::TasksPtr tasks) -> base::awaitable<void> {
    ++runs;
    while (co_await Sleep(*tasks, 1h)) {
    }
    ++ends;
  });
  EXPECT_FALSE(svc.Running());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(svc.Start().ok());
    ASSERT_TRUE(WaitUntil([&] { return runs == round; }));
    EXPECT_TRUE(svc.Running());
    const auto t0 = std::chrono::steady_clock::now();
    svc.Stop();  // ends the hour's wait and waits for the task
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    EXPECT_EQ(ends, round);
    EXPECT_FALSE(svc.Running());
    svc.Stop();  // harmless when stopped
  }
  // A start of a running service ends the old run first.
  ASSERT_TRUE(svc.Start().ok());
  ASSERT_TRUE(svc.Start().ok());
  ASSERT_TRUE(WaitUntil([&] { return runs == 4; }));
  EXPECT_EQ(ends, 3);
  svc.Stop();
  // A body that ends by itself leaves the service stopped.
  TaskService once("once", [](TaskService::TasksPtr) -> base::awaitable<void> { co_return; });
  ASSERT_TRUE(once.Start().ok());
  EXPECT_TRUE(WaitUntil([&] { return !once.Running(); }));
}

// A service whose start succeeds or fails as told, recording the calls.
class Recorder : public Service {
 public:
  std::string_view Name() const override { return "recorder"; }
  base::Status Start() override {
    log.push_back("start");
    running = start_ok;
    return start_ok ? base::Status::Ok() : base::Status::Fail("bind failed");
  }
  void Stop() override {
    log.push_back("stop");
    running = !stop_ok;
  }
  bool Running() const override { return running; }
  std::vector<std::string> log;
  bool running = false, start_ok = true, stop_ok = true;
};

TEST_F(RegistryTest, SwitchRunsItsStepsInOrderAndEndsAtTheFirstAnswer) {
  struct Case {
    const char* what;
    bool running, start, start_ok, stop_ok;
    const char* refuse;  // the step that answers: "validate", "apply", or ""
    std::vector<std::string> want;
    int code;
  };
  const Case cases[] = {
      {"start", false, true, true, true, "", {"validate", "apply", "start", "store"}, 0},
      {"restart", true, true, true, true, "", {"validate", "stop", "apply", "start", "store"}, 0},
      {"refused form", true, true, true, true, "validate", {"validate"}, 7},
      {"port taken after the stop", true, true, true, true, "apply", {"validate", "stop", "apply"}, 7},
      {"start fails", true, true, false, true, "", {"validate", "stop", "apply", "start", "undo"}, 1},
      {"stop", true, false, true, true, "", {"validate", "stop", "apply", "store"}, 0},
      {"stop fails", true, false, true, false, "", {"validate", "stop", "apply"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder svc;
    svc.running = c.running;
    svc.start_ok = c.start_ok;
    svc.stop_ok = c.stop_ok;
    SwitchSteps steps;
    auto step = [&](const char* name) -> std::optional<base::Status> {
      svc.log.push_back(name);
      if (c.refuse == std::string(name)) return base::Status::Fail("refused", 7);
      return std::nullopt;
    };
    steps.validate = [&] { return step("validate"); };
    steps.apply = [&] { return step("apply"); };
    steps.undo = [&] { svc.log.push_back("undo"); };
    steps.start = c.start;
    steps.store = [&] {
      svc.log.push_back("store");
      return false;
    };
    base::Status st = SwitchService(svc, steps);
    EXPECT_EQ(st.code, c.code) << st.text;
    EXPECT_EQ(svc.log, c.want);
    if (c.code == 1) {
      EXPECT_EQ(st.text, "failed");
    }
  }
}

// A service whose Stop runs `on_stop`.
class OnStop : public Service {
 public:
  explicit OnStop(std::function<void()> fn) : fn_(std::move(fn)) {}
  std::string_view Name() const override { return "onStop"; }
  base::Status Start() override { return {}; }
  void Stop() override { fn_(); }
  bool Running() const override { return false; }

 private:
  std::function<void()> fn_;
};

// The stop signals in a child process of their own: one stops every service
// and exits 0; a second one during the stop ends the process at once.
TEST(StopSignalTest, FirstStopsInOrderSecondEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallStopSignals();
        RegisterService(std::make_shared<OnStop>([] { std::fprintf(stderr, "stopped in order\n"); }));
        raise(SIGTERM);  // waits in the pipe until WaitForStopSignal reads it
        WaitForStopSignal();
      },
      ::testing::ExitedWithCode(0), "stopped in order");
  EXPECT_EXIT(
      {
        InstallStopSignals();
        RegisterService(std::make_shared<OnStop>([] {
          raise(SIGINT);  // the second signal, while this stop still runs
          for (;;) pause();
        }));
        raise(SIGTERM);
        WaitForStopSignal();
      },
      ::testing::ExitedWithCode(128 + SIGINT), "");
}

}  // namespace
}  // namespace nvInit
