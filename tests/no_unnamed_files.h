// Runs code as on a file system without unnamed files: on a thread of its
// own whose open with O_TMPFILE the kernel answers EOPNOTSUPP (a seccomp
// filter, which holds for that thread and what it forks, and goes with it).
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <thread>

#include <gtest/gtest.h>

namespace nvtest {

// Sets the filter on the calling thread; false where it cannot be set.
inline bool RefuseUnnamedFilesHere() {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // O_TMPFILE is one bit of its own together with O_DIRECTORY.
  constexpr unsigned kTmpfileBit = O_TMPFILE & ~O_DIRECTORY;
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The flags' low half (little endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpfileBit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Runs `f` on a new thread that has no unnamed files, and waits for it.
template <class F>
void WithoutUnnamedFiles(F&& f) {
  std::thread t([&f] {
    ASSERT_TRUE(RefuseUnnamedFilesHere()) << "seccomp: " << errno;
    ASSERT_EQ(open("/tmp", O_TMPFILE | O_WRONLY, 0600), -1);
    ASSERT_EQ(errno, EOPNOTSUPP);
    f();
  });
  t.join();
}

}  // namespace nvtest
