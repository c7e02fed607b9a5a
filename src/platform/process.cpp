#include "platform/process.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "base/core/text.h"
#include "base/io/file_util.h"

namespace nv::platform {

std::string ExePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

// Whether process `pid` has threads besides its first: ended threads other
// than the first leave /proc/<pid>/task at once.
bool OtherThreadsRun(const char* pid) {
  DIR* dir = opendir(("/proc/" + std::string(pid) + "/task").c_str());
  if (!dir) return false;
  bool other = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.' && std::strcmp(e->d_name, pid) != 0) {
      other = true;
      break;
    }
  }
  closedir(dir);
  return other;
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // /proc/<pid>/stat: "pid (comm) state ...". The name may itself hold
    // blanks and parentheses, so the state follows the last ")".
    auto stat = base::ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    if (!stat.ok()) continue;
    const std::string& s = *stat;
    size_t open = s.find('(');
    size_t close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= s.size()) continue;
    char state = s[close + 2];
    if (state == 'X' || state == 'x') continue;
    // A first thread that has ended shows as a zombie while the process's
    // other threads still run (a process on its way out holds its
    // descriptors, its ports among them, until the last one has ended).
    if (state == 'Z' && !OtherThreadsRun(e->d_name)) continue;
    out.push_back({static_cast<pid_t>(pid), s.substr(open + 1, close - open - 1)});
  }
  closedir(dir);
  return out;
}

base::Status StartDetached(const std::string& path) {
  // The child reports a failed exec through this pipe; a successful exec
  // closes it (O_CLOEXEC) and the parent reads end-of-file.
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return base::Status::Fail(nv::base::ErrnoText(errno));
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    close(pipefd[0]);
    close(pipefd[1]);
    return base::Status::Fail(nv::base::ErrnoText(err));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on. Every inherited descriptor
    // but 0, 1, 2 and the report pipe goes, or the new copy would find its
    // own ports held by the listeners of the old one.
    int keep = pipefd[1];
    if (keep > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
    // A restart is asked for on a pool thread, whose signals Asio blocks; the
    // new copy must start with none blocked, or it could not be stopped.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(path.c_str(), argv);
    int err = errno;
    ssize_t ignored = write(keep, &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  close(pipefd[1]);
  int err = 0;
  ssize_t n;
  do {
    n = read(pipefd[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    waitpid(child, nullptr, 0);
    return base::Status::Fail(nv::base::ErrnoText(err));
  }
  return base::Status::Ok();
}

}  // namespace nv::platform
