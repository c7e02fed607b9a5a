// The io threads run for the whole test binary and are joined before exit.
#include <gtest/gtest.h>

#include "base/runtime.h"

namespace {

class IoEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { nv::base::StartIoThreads(); }
  void TearDown() override { nv::base::StopIoThreads(); }
};

const auto* const kIo = ::testing::AddGlobalTestEnvironment(new IoEnvironment);

}  // namespace
