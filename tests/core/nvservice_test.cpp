/*
 * Checks the search for running processes by name against a forked child that gives itself a name
 * of its own.
 */
#include "core/nvservice/nvservice.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nvservice {
namespace {

TEST(ProcessTest, SingleInstanceTestSeesOtherProcessesOfTheName) {
  EXPECT_FALSE(nvservice::IsExeRuning("core_test"));  // only this process bears it
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_NAME, "nv-probe-name");
    char c = 1;
    ssize_t w = write(ready[1], &c, 1);
    (void)w;
    pause();
    _exit(0);
  }
  char c;
  // Blocks until the child has written its byte, which it does only after taking the name.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_TRUE(nvservice::IsExeRuning("nv-probe-name"));
  EXPECT_FALSE(nvservice::IsExeRuning("nv-probe-nam"));
  kill(child, SIGKILL);
  // Reaps the child, which would otherwise stay in the process table as a zombie.
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(nvservice::IsExeRuning("nv-probe-name"));
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace nvservice
