/*
 * Checks process listing and detached starting against real children of the test. The listing
 * tests fork a child, wait until /proc shows the state they need, then ask for a fresh list. The
 * starting test runs a shell script that reports its own open descriptors through a file.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/io/file_util.h"
#include "wait_until.h"

namespace nv::platform {
namespace {

namespace fs = std::filesystem;

bool Listed(pid_t pid) {
  for (const auto& p : ListProcesses())
    if (p.pid == pid) return true;
  return false;
}

TEST(ProcessTest, ListsLiveProcessesWithTheirNames) {
  std::string self;
  for (const auto& p : ListProcesses())
    if (p.pid == getpid()) self = p.name;
  EXPECT_EQ(self, std::string("platform_test").substr(0, 15));
  // A zombie is left out.
  pid_t child = fork();
  // _exit skips the exit handlers and buffers the child inherited from the test. The child then
  // stays a zombie until the waitpid below, so the listing has to be checked before that.
  if (child == 0) _exit(0);
  nvtest::WaitUntil([&] {
    auto stat = base::ReadFile("/proc/" + std::to_string(child) + "/stat");
    return stat.ok() && stat->find(") Z") != std::string::npos;
  });
  EXPECT_FALSE(Listed(child));
  waitpid(child, nullptr, 0);
}

// A process whose first thread has ended while another runs is still on its
// way out and holds its descriptors (a restarted copy's ports): listed. Its
// first thread then shows as a zombie.
TEST(ProcessTest, AProcessWhoseFirstThreadEndedIsListedWhileAnotherRuns) {
  pid_t child = fork();
  if (child == 0) {
    pthread_t t;
    pthread_create(&t, nullptr, [](void*) -> void* {
      for (;;) pause();
    }, nullptr);
    // The raw system call is needed: _exit or a return would end the whole process, and with it
    // the thread that pauses for ever.
    syscall(SYS_exit, 0);  // this thread only
  }
  ASSERT_GT(child, 0);
  // Before the first thread shows as a zombie the child would be listed as any running process,
  // and the check would prove nothing.
  ASSERT_TRUE(nvtest::WaitUntil([&] {
    auto stat = base::ReadFile("/proc/" + std::to_string(child) + "/stat");
    return stat.ok() && stat->find(") Z") != std::string::npos;
  }));
  EXPECT_TRUE(Listed(child));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(Listed(child));
}

TEST(ProcessTest, StartDetachedClosesInheritedDescriptors) {
  fs::path dir = fs::temp_directory_path() / ("nv_proc_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "probe.sh";
  const fs::path out = dir / "fds";
  std::ofstream(script) << "#!/bin/sh\nls /proc/$$/fd > " << out.string() << ".tmp\nmv " << out.string() << ".tmp "
                        << out.string() << "\n";
  fs::permissions(script, fs::perms::owner_all);
  int leaked = open("/dev/null", O_RDONLY);  // inheritable
  ASSERT_GE(leaked, 0);
  // dup2 leaves the copy without close-on-exec, so 77 too would survive an exec unless it is
  // closed on purpose.
  ASSERT_EQ(dup2(leaked, 77), 77);
  ASSERT_TRUE(StartDetached(script.string()).ok());
  // The probe renames its list into place once written.
  nvtest::WaitUntil([&] { return fs::exists(out); });
  auto fds = base::ReadFile(out.string());
  ASSERT_TRUE(fds.ok());
  EXPECT_EQ(fds->find("77\n"), std::string::npos) << *fds;
  EXPECT_EQ(fds->find(std::to_string(leaked) + "\n"), std::string::npos) << *fds;
  close(77);
  close(leaked);
  EXPECT_FALSE(StartDetached((dir / "missing").string()).ok());
  // The list was written by a shell redirection, which sets no execute bit, so starting it fails
  // at the exec and that error's text must come back.
  EXPECT_EQ(StartDetached((dir / "fds").string()).text, "Permission denied");
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nv::platform
