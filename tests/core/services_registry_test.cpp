// The service registry's shapes: a task service that stops its waits and
// starts afresh, and the switch routine's order of steps.
#include "core/nvInit/services.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/io/file_util.h"
#include "base/io/net.h"
#include "base/io/runtime.h"
#include "core/header/config.h"
#include "core/nvInit/nvInit.h"
#include "core/utils/utils.h"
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

#ifdef NV_THREAD_ROLE_CHECKS
// A stop waits for the service's tasks, which run on the network threads: on
// one of them it could wait for itself, so the checked build ends the process.
TEST(ServiceStopDeathTest, AStopOnANetworkThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  base::StartIoThreads();
  TaskService svc("idle", [](TaskService::TasksPtr tasks) -> base::awaitable<void> {
    while (co_await Sleep(*tasks, 1h)) {
    }
  });
  EXPECT_DEATH(asio::post(base::IoContext(), asio::use_future([&svc] { svc.Stop(); })).get(),
               "thread role: a service stop on a network thread");
}
#endif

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
// A service that notes its starts in a shared journal, and fails them when told.
class JournalService final : public Service {
 public:
  JournalService(std::string name, std::vector<std::string>& journal, std::mutex& mu, bool fail = false)
      : name_(std::move(name)), journal_(journal), mu_(mu), fail_(fail) {}
  std::string_view Name() const override { return name_; }
  base::Status Start() override {
    std::lock_guard lock(mu_);
    journal_.push_back("start " + name_);
    running_ = !fail_;
    return fail_ ? base::Status::Fail("refused") : base::Status::Ok();
  }
  void Stop() override { running_ = false; }
  bool Running() const override { return running_; }

 private:
  const std::string name_;
  std::vector<std::string>& journal_;
  std::mutex& mu_;
  const bool fail_;
  std::atomic<bool> running_{false};
};

// The start-up's one pass: every rule's preparation in registration order,
// starts only for services that boot and are switched on, a switched-off
// service's port left as it is, a taken port settled upward and saved before
// the start, a background start on the blocking pool, and a failed start
// that is not fatal passed over.
TEST_F(RegistryTest, StartServicesFollowsEachRule) {
  const std::string dir = ::testing::TempDir() + "nv_boot_" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/conf");  // the configuration's folder, as beside the binary
  const std::string oldConfigPath = std::exchange(header::gConfigPath, dir + "/conf/norvane.cfg");
  std::vector<std::string> journal;
  std::mutex mu;
  auto note = [&](std::string what) {
    return [&journal, &mu, what] {
      std::lock_guard lock(mu);
      journal.push_back(what);
    };
  };
  // A port that is taken: a listener of this test.
  asio::io_context ioc;
  asio::ip::tcp::acceptor taken(ioc, {asio::ip::make_address("0.0.0.0"), 0});
  const int64_t busy = taken.local_endpoint().port();
  static int64_t offPort, onPort;
  offPort = busy;
  onPort = busy;
  PortRule offRule{[]() -> int64_t& { return offPort; }, {}};
  PortRule onRule{[]() -> int64_t& { return onPort; }, {}};

  BootRule a{.boot = true, .prepare = note("prepare boot-a")};
  BootRule b{.boot = false, .prepare = note("prepare boot-b")};
  BootRule c{.boot = true, .switched_on = [] { return false; }, .port = offRule};
  BootRule d{.boot = true, .prepare = note("prepare boot-d"), .switched_on = [] { return true; }, .port = onRule};
  BootRule e{.boot = true, .background = true};
  BootRule f{.boot = true};
  BootRule g{.boot = true, .prepare = note("prepare boot-g")};
  RegisterService(std::make_shared<JournalService>("boot-a", journal, mu), a);
  RegisterService(std::make_shared<JournalService>("boot-b", journal, mu), b);
  RegisterService(std::make_shared<JournalService>("boot-c", journal, mu), c);
  RegisterService(std::make_shared<JournalService>("boot-d", journal, mu), d);
  RegisterService(std::make_shared<JournalService>("boot-e", journal, mu), e);
  RegisterService(std::make_shared<JournalService>("boot-f", journal, mu, true), f);  // fails, not fatal
  RegisterService(std::make_shared<JournalService>("boot-g", journal, mu), g);
  StartServices();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return std::find(journal.begin(), journal.end(), "start boot-e") != journal.end();
  }));
  std::vector<std::string> got;
  {
    std::lock_guard lock(mu);
    got = journal;
  }
  // The background start may come anywhere after its turn.
  std::erase(got, std::string("start boot-e"));
  const std::vector<std::string> want = {"prepare boot-a", "start boot-a", "prepare boot-b", "prepare boot-d",
                                         "start boot-d",   "start boot-f", "prepare boot-g", "start boot-g"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(offPort, busy);  // switched off: not settled
  EXPECT_GT(onPort, busy);   // taken: moved up to a free one
  EXPECT_FALSE(utils::PortUse(onPort));
  // The moved port was saved.
  auto saved = base::ReadFile(header::gConfigPath);
  EXPECT_TRUE(saved.ok()) << saved.status().text;
  for (const char* name : {"boot-a", "boot-b", "boot-c", "boot-d", "boot-e", "boot-f", "boot-g"}) {
    auto s = FindService(name);
    ASSERT_TRUE(s);
    s->Stop();
  }
  std::filesystem::remove_all(dir);
  header::gConfigPath = oldConfigPath;
}

// A start that fails under a fatal rule ends the process with status 1, once
// the rule has said why.
TEST(StartServicesDeathTest, AFatalFailureEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    std::vector<std::string> journal;
    std::mutex mu;
    BootRule rule{.boot = true, .fatal = true, .on_fatal = [](const base::Status& st) {
                    std::fprintf(stderr, "fatal start: %s\n", st.text.c_str());
                  }};
    RegisterService(std::make_shared<JournalService>("boot-fatal", journal, mu, true), rule);
    StartServices();
    std::fprintf(stderr, "went on\n");
    std::exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "fatal start: refused");
}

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
