// Start-up benchmark: starts a copy of norvane-service in a fresh folder (with
// its own ports) several times and prints, as minimum / median / maximum,
//   - the time from the start to a listening console port, or to a written
//     configuration file when no console answers,
//   - the resident memory after a few seconds of idling, against the 16 MB target.
// Usage: bench_startup [path/to/norvane-service] [runs]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kRssTargetMb = 16.0;
constexpr auto kIdleBeforeRss = std::chrono::seconds(3);
constexpr auto kPortGrace = std::chrono::seconds(3);  // after the configuration, how long to wait for the console

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Listening(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double RssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

struct Run {
  double ms = -1;
  bool port = false;
  double rss = -1;
};

Run Once(const std::string& binary, int index) {
  Run r;
  fs::path dir = fs::temp_directory_path() / ("nv_bench_startup_" + std::to_string(getpid()) + "_" + std::to_string(index));
  fs::remove_all(dir);
  fs::create_directories(dir / "conf");
  fs::copy_file(binary, dir / "norvane-service");
  const uint16_t web = FreePort();
  std::ofstream(dir / "conf" / "norvane.cfg")
      << "{\"admin\": {\"webPort\": " << web << "}, \"nvs\": {\"port\": " << FreePort() << "}, \"dav\": {\"port\": "
      << FreePort() << "}, \"BRServer\": {\"port\": " << FreePort() << "}, \"p2pServer\": {\"serverListenPort\": "
      << FreePort() << "}}";
  const fs::path cfg = dir / "conf" / "norvane.cfg";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::string exe = (dir / "norvane-service").string();
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = 0;
  const auto t0 = Clock::now();
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  std::optional<Clock::time_point> cfgAt;
  while (Clock::now() - t0 < std::chrono::seconds(20)) {
    if (Listening(web)) {
      r.port = true;
      r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    // The written file is indented and ends with "  }"; the stub above is not.
    if (!cfgAt && Slurp(cfg).ends_with("\n  }")) cfgAt = Clock::now();
    if (cfgAt && Clock::now() - *cfgAt > kPortGrace) {
      r.ms = std::chrono::duration<double, std::milli>(*cfgAt - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::this_thread::sleep_for(kIdleBeforeRss);
  r.rss = RssMb(pid);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
  return r;
}

void Print(const char* what, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("%-34s min %8.1f  median %8.1f  max %8.1f %s\n", what, v.front(), v[v.size() / 2], v.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : NV_DEFAULT_BINARY;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::vector<double> times, rss;
  bool port = true;
  for (int i = 0; i < runs; ++i) {
    Run r = Once(binary, i);
    if (r.ms < 0) {
      std::fprintf(stderr, "run %d: no start\n", i);
      return 1;
    }
    times.push_back(r.ms);
    rss.push_back(r.rss);
    port = port && r.port;
  }
  std::printf("norvane-service start-up, %d runs (%s)\n", runs, binary.c_str());
  Print(port ? "start to listening console port" : "start to written configuration", times, "ms");
  Print("idle resident memory", rss, "MB");
  std::sort(rss.begin(), rss.end());
  std::printf("%-34s %.2f (target below 1.00)\n", "median idle RSS / 16 MB target", rss[rss.size() / 2] / kRssTargetMb);
  return 0;
}
