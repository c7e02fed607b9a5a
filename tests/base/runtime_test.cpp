#include "base/io/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace nv::base {
namespace {

// The thread that runs a handler posted to `ioc`.
std::thread::id RunnerOf(asio::io_context& ioc) {
  auto where = std::make_shared<std::promise<std::thread::id>>();
  auto got = where->get_future();
  asio::post(ioc, [where] { where->set_value(std::this_thread::get_id()); });
  if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "a network context does not run";
    return {};
  }
  return got.get();
}

// One round of NextIoContext(): every context once, each run by a thread of
// its own, none of them the caller.
void ExpectOneThreadPerContext() {
  const int n = IoThreadCount();
  std::set<asio::io_context*> contexts;
  std::set<std::thread::id> threads;
  for (int i = 0; i < n; ++i) {
    asio::io_context& ioc = NextIoContext();
    contexts.insert(&ioc);
    threads.insert(RunnerOf(ioc));
  }
  EXPECT_EQ(contexts.size(), static_cast<size_t>(n));
  EXPECT_TRUE(contexts.count(&IoContext()));
  EXPECT_EQ(threads.size(), static_cast<size_t>(n));
  EXPECT_FALSE(threads.count(std::thread::id()));
  EXPECT_FALSE(threads.count(std::this_thread::get_id()));
}

// The network threads run for each test and are joined after it (a thread
// left running at exit would end the program).
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { StartIoThreads(); }
  void TearDown() override { StopIoThreads(); }
};

TEST_F(RuntimeTest, EveryNetworkContextHasAThreadOfItsOwnAgainAfterARestart) {
  ASSERT_GE(IoThreadCount(), 1);
  ASSERT_LE(IoThreadCount(), 4);
  ExpectOneThreadPerContext();
  // Tests and orderly exits stop the threads; a later start serves again.
  StopIoThreads();
  StartIoThreads();
  ExpectOneThreadPerContext();
}

TEST_F(RuntimeTest, BesidesPicksAnotherContextWhenThereIsOne) {
  for (int i = 0; i < 2 * IoThreadCount(); ++i) {
    asio::io_context& home = NextIoContext();
    asio::any_io_executor strand = asio::make_strand(home);
    asio::io_context& other = NextIoContextBesides(strand);
    if (IoThreadCount() > 1)
      EXPECT_NE(&other, &home);
    else
      EXPECT_EQ(&other, &home);
  }
}

}  // namespace
}  // namespace nv::base
