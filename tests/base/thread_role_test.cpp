// Every pool tags its threads, and in the checked build a broken rule ends
// the process with a message: an outbound fetch on a network, handler or
// blocking thread, and a hand-over to a pool from a handler thread.
#include "base/core/thread_role.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "base/io/runtime.h"
#include "base/outbound/http_client.h"

namespace nv::base {
namespace {

// The role of the thread that runs a job posted to `where`.
template <class Executor>
ThreadRole RoleOn(Executor& where) {
  std::future<ThreadRole> got = asio::post(where, asio::use_future([] { return CurrentThreadRole(); }));
  EXPECT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return got.get();
}

TEST(ThreadRoleTest, EachPoolTagsTheThreadsItStarts) {
  StartIoThreads();
  EXPECT_EQ(CurrentThreadRole(), ThreadRole::kOther);
  EXPECT_EQ(RoleOn(IoContext()), ThreadRole::kNetwork);
  EXPECT_EQ(RoleOn(NextIoContext()), ThreadRole::kNetwork);
  EXPECT_EQ(RoleOn(HandlerPool()), ThreadRole::kHandler);
  EXPECT_EQ(RoleOn(BlockingPool()), ThreadRole::kBlocking);
  EXPECT_EQ(RoleOn(ControlPool()), ThreadRole::kControl);
  EXPECT_EQ(RoleOn(BulkPool()), ThreadRole::kBulk);
  ThreadPool untagged(1);
  EXPECT_EQ(RoleOn(untagged), ThreadRole::kOther);
}

#ifdef NV_THREAD_ROLE_CHECKS

// A fetch of a closed local port: quick to fail where it may run at all.
HttpResponse FetchNothing() { return Fetch(Get("http://127.0.0.1:9/")); }

template <class Executor>
void FetchOn(Executor& where) {
  asio::post(where, asio::use_future([] { return FetchNothing(); })).get();
}

TEST(ThreadRoleDeathTest, AnOutboundFetchOffTheOutboundExecutorsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StartIoThreads();
  EXPECT_DEATH(FetchOn(HandlerPool()), "thread role: an outbound fetch on a handler thread");
  EXPECT_DEATH(FetchOn(BlockingPool()), "thread role: an outbound fetch on a blocking thread");
  EXPECT_DEATH(FetchOn(IoContext()), "thread role: an outbound fetch on a network thread");
  // Where it belongs it runs and answers its failure.
  std::future<HttpResponse> control = asio::post(ControlPool(), asio::use_future([] { return FetchNothing(); }));
  EXPECT_FALSE(control.get().ok());
}

TEST(ThreadRoleDeathTest, AHandOverToAPoolFromAHandlerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StartIoThreads();  // the death test's own process runs this body afresh
  auto handOver = []() -> awaitable<int> {
    auto job = [] { return 7; };
    co_return co_await RunBlocking(std::move(job));
  };
  // From a network thread it is what RunBlocking is for.
  EXPECT_EQ(asio::co_spawn(IoContext(), handOver(), asio::use_future).get(), 7);
  EXPECT_DEATH(asio::co_spawn(HandlerPool(), handOver(), asio::use_future).get(),
               "thread role: a wait on a pool on a handler thread");
}

#endif

}  // namespace
}  // namespace nv::base
