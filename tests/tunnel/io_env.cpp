// The io threads run for the whole test binary and are joined before exit.
// With NV_TEST_ONE_NETWORK_THREAD set, the binary is first held to one of
// its cores, so that the process has one network thread, as on a one-core
// machine: nothing then runs beside a socket's owner on another thread.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>

#include "base/io/runtime.h"

namespace {

void HoldToOneCore() {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    return;
  }
  FAIL() << "no core allowed";
}

class IoEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("NV_TEST_ONE_NETWORK_THREAD") != nullptr) {
      HoldToOneCore();
      // The one context is the only one there is to go to.
      asio::io_context& only = nv::base::IoContext();
      ASSERT_EQ(&nv::base::NextIoContextBesides(only.get_executor()), &only);
    }
    nv::base::StartIoThreads();
  }
  void TearDown() override { nv::base::StopIoThreads(); }
};

const auto* const kIo = ::testing::AddGlobalTestEnvironment(new IoEnvironment);

}  // namespace
