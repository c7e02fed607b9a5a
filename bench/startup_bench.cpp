// Start-up benchmark, run by hand against a Release build:
//   bench_startup [path/to/norvane-service] [rounds, default 5]
// Each round starts, in a fresh folder with ports of its own and each in
// PID and network namespaces of its own (unshare --pid --net --fork
// --kill-child --mount-proc, loopback brought up first),
//   - a copy of norvane-service, and
//   - nginx with one worker serving one folder (the peer),
// and measures the time from the spawn to the first byte of an answer to a
// GET on the port (the console port; for norvane, a written configuration
// file when no console answers), probing from inside the namespace; a
// second start of each only waits for the port and serves nothing; the CPU
// time its processes have run by that answer is printed beside it (the
// scheduler's count, steadier than the time on a busy machine). After a
// few seconds of idling it reads each process's /proc/<pid>/smaps_rollup
// (the idle figures come from the second start; Private_Dirty also from the
// first, as what serving one page leaves behind):
// Private_Dirty (the pages this process alone has written: heap, arenas,
// touched thread stacks, relocated library data), Rss, anonymous memory, the
// other private pages (its own file pages, such as the executable's code),
// the pages shared with other processes (libraries), and how many shared
// libraries it has mapped (each one loaded and relocated at start). nginx's
// figures are its master and worker together, its libraries those of the
// master. The largest private dirty mappings of norvane's last round follow,
// to show where the pages come from.
// Printed as min / median / max over the rounds, lower is better, with the
// ratio of the medians (goals: start <= 3x nginx's, Private_Dirty <= 2 MB).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kStartGoal = 3.0;   // norvane's start / nginx's start
constexpr double kDirtyGoalMb = 2.0;  // norvane's idle Private_Dirty, MB (10^6 bytes)
constexpr size_t kTopMappings = 16;  // mappings listed by their private dirty pages
constexpr auto kIdleBeforeMemory = std::chrono::seconds(3);
constexpr auto kPortGrace = std::chrono::seconds(3);  // after the configuration, how long to wait for the console
constexpr auto kStartLimit = std::chrono::seconds(20);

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

// The network namespace of the service under unshare: its process, once it
// exists (the first process in it that is not unshare itself), else -1.
int NetNamespace(pid_t ns);

// True once the port in the namespace of `ns` takes a connection and, with
// `ask`, a GET on it has answered a byte.
bool Answers(pid_t ns, uint16_t port, bool ask) {
  static const int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int net = NetNamespace(ns);
  if (net < 0) return false;
  // Only this thread changes namespace, and only for the probe's socket.
  const bool entered = setns(net, CLONE_NEWNET) == 0;
  close(net);
  if (!entered) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setns(self, CLONE_NEWNET);
  if (fd < 0) return false;
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static constexpr char kGet[] = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  char byte;
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  (!ask || (send(fd, kGet, sizeof kGet - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kGet - 1) &&
                            recv(fd, &byte, 1, 0) == 1));
  close(fd);
  return ok;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The host pids of a process's children.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(Slurp(task.path() / "children"));
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
}

// Every process below `pid` (the namespace's processes below unshare).
std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> out;
  for (pid_t c : Children(pid)) {
    out.push_back(c);
    for (pid_t d : Descendants(c)) out.push_back(d);
  }
  return out;
}

// CPU milliseconds run so far by every thread of the processes below `ns`
// (the scheduler's own count, /proc/<pid>/task/<tid>/schedstat): less at the
// mercy of a busy machine than the time to the answer.
double CpuMs(pid_t ns) {
  double ns_total = 0;
  for (pid_t p : Descendants(ns)) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec))
      ns_total += std::strtod(Slurp(task.path() / "schedstat").c_str(), nullptr);
  }
  return ns_total / 1e6;
}

struct Memory {
  double dirty = 0, rss = 0;                      // MB (10^6 bytes)
  double anon = 0, otherPrivate = 0, shared = 0;  // MiB
  void Add(const Memory& m) {
    dirty += m.dirty;
    rss += m.rss;
    anon += m.anon;
    otherPrivate += m.otherPrivate;
    shared += m.shared;
  }
};

Memory MemoryOf(pid_t pid) {
  std::map<std::string, double> kb;
  std::istringstream in(Slurp("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.find(" kB") == std::string::npos) continue;
    kb[line.substr(0, colon)] = std::strtod(line.c_str() + colon + 1, nullptr);
  }
  Memory m;
  m.dirty = kb["Private_Dirty"] * 1024 / 1e6;
  m.rss = kb["Rss"] * 1024 / 1e6;
  m.anon = kb["Anonymous"] / 1024;
  // Anonymous pages shared after a fork (nginx's master and worker) count as
  // anonymous in each and as shared, not private: file pages are what is left.
  m.otherPrivate = std::max(0.0, kb["Private_Clean"] + kb["Private_Dirty"] - kb["Anonymous"]) / 1024;
  m.shared = (kb["Shared_Clean"] + kb["Shared_Dirty"]) / 1024;
  return m;
}

struct Run {
  double ms = -1;
  double cpuMs = 0;  // CPU time of its processes up to the first answer (live threads)
  bool port = false;
  Memory mem;
  int threads = 0;
  int libraries = 0;
  std::vector<std::pair<double, std::string>> dirtyMappings;  // of the first process
  Memory answered;  // idle after the start that answered a GET
};

// Two starts: one timed to the first answer of a GET, whose memory after it
// is `answered` (what serving one page leaves behind), and one that serves
// nothing, whose memory is the idle process's own.
template <typename Start>
Run Both(Start start, const fs::path& dir) {
  Run timed = start(dir / "answered", true);
  if (timed.ms < 0) return timed;
  Run quiet = start(dir / "quiet", false);
  if (quiet.ms < 0) return quiet;
  quiet.ms = timed.ms;
  quiet.cpuMs = timed.cpuMs;
  quiet.port = timed.port;
  quiet.answered = timed.mem;
  return quiet;
}

// The shared libraries a process has mapped (distinct files named *.so*).
int Libraries(pid_t pid) {
  std::istringstream in(Slurp("/proc/" + std::to_string(pid) + "/maps"));
  std::set<std::string> files;
  for (std::string line; std::getline(in, line);) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string file = line.substr(slash);
    const size_t base = file.rfind('/');
    if (file.find(".so", base) != std::string::npos) files.insert(file);
  }
  return static_cast<int>(files.size());
}

int Threads(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// The mappings with the most private dirty pages: "kB name" lines, largest
// first (anonymous mappings named by their size, as thread stacks and
// arenas are told apart by it).
std::vector<std::pair<double, std::string>> DirtyMappings(pid_t pid) {
  std::istringstream in(Slurp("/proc/" + std::to_string(pid) + "/smaps"));
  std::map<std::string, double> kb;
  std::string name;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream f(line);
      std::string range, perms, off, dev, inode;
      f >> range >> perms >> off >> dev >> inode;
      name.clear();
      std::getline(f >> std::ws, name);
      if (name.empty()) {
        const size_t dash = range.find('-');
        const unsigned long long size =
            std::stoull(range.substr(dash + 1), nullptr, 16) - std::stoull(range.substr(0, dash), nullptr, 16);
        name = "[anon " + std::to_string(size >> 10) + " kB " + perms + "]";
      } else {
        name += " " + perms;
      }
    } else if (line.starts_with("Private_Dirty:")) {
      kb[name] += std::strtod(line.c_str() + 14, nullptr);
    }
  }
  std::vector<std::pair<double, std::string>> out;
  for (auto& [n, k] : kb)
    if (k > 0) out.emplace_back(k, n);
  std::sort(out.rbegin(), out.rend());
  return out;
}

// Spawns argv under unshare in `dir`, in PID and network namespaces of its
// own with loopback up, output to out.txt there; 0 on failure.
pid_t Spawn(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> all = {"unshare", "--pid", "--net", "--fork", "--kill-child", "--mount-proc",
                                  "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = (dir / "out.txt").string();
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "unshare", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : 0;
}

int NetNamespace(pid_t ns) {
  const std::vector<pid_t> kids = Children(ns);
  if (kids.empty()) return -1;
  return open(("/proc/" + std::to_string(kids.front()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
}

void Stop(pid_t pid) {
  kill(pid, SIGKILL);  // --kill-child: the namespace goes with it
  waitpid(pid, nullptr, 0);
}

// After the start: idle, then the memory of every process of the namespace.
void Idle(pid_t ns, Run& r) {
  std::this_thread::sleep_for(kIdleBeforeMemory);
  const std::vector<pid_t> all = Descendants(ns);
  for (pid_t p : all) {
    r.mem.Add(MemoryOf(p));
    r.threads += Threads(p);
  }
  if (!all.empty()) {
    r.libraries = Libraries(all.front());
    r.dirtyMappings = DirtyMappings(all.front());
  }
}

Run Norvane(const std::string& binary, const fs::path& dir, bool ask) {
  Run r;
  fs::create_directories(dir / "conf");
  fs::copy_file(binary, dir / "norvane-service");
  // Written back before the start: the page cache's pages of a file not yet
  // on disk are dirty, and mapped they would count as the process's own
  // Private_Dirty (megabytes of code that no installed copy has).
  if (int fd = open((dir / "norvane-service").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    fsync(fd);
    close(fd);
  }
  const uint16_t web = FreePort();
  const fs::path cfg = dir / "conf" / "norvane.cfg";
  std::ofstream(cfg) << "{\"admin\": {\"webPort\": " << web << "}, \"nvs\": {\"port\": " << FreePort()
                     << "}, \"dav\": {\"port\": " << FreePort() << "}, \"BRServer\": {\"port\": " << FreePort()
                     << "}, \"p2pServer\": {\"serverListenPort\": " << FreePort() << "}}";
  const auto t0 = Clock::now();
  const pid_t ns = Spawn(dir, {"./norvane-service"});
  if (ns == 0) return r;
  std::optional<Clock::time_point> cfgAt;
  while (Clock::now() - t0 < kStartLimit) {
    if (Answers(ns, web, ask)) {
      r.port = true;
      r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      r.cpuMs = CpuMs(ns);
      break;
    }
    // The written file is indented and ends with "  }"; the stub above is not.
    if (!cfgAt && Slurp(cfg).ends_with("\n  }")) cfgAt = Clock::now();
    if (cfgAt && Clock::now() - *cfgAt > kPortGrace) {
      r.ms = std::chrono::duration<double, std::milli>(*cfgAt - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (r.ms >= 0) Idle(ns, r);
  Stop(ns);
  return r;
}

Run Nginx(const fs::path& dir, bool ask) {
  Run r;
  fs::create_directories(dir / "logs");
  fs::create_directories(dir / "www");
  const uint16_t port = FreePort();
  const std::string d = dir.string();
  std::ofstream(dir / "nginx.conf")
      << "daemon off; worker_processes 1; pid " << d << "/nginx.pid; error_log " << d << "/logs/error.log;\n"
      << "events { worker_connections 64; }\n"
      << "http { access_log off; client_body_temp_path " << d << "/body; proxy_temp_path " << d
      << "/proxy; fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi; scgi_temp_path " << d
      << "/scgi;\n  server { listen 127.0.0.1:" << port << "; root " << d << "/www; } }\n";
  const auto t0 = Clock::now();
  const pid_t ns = Spawn(dir, {"nginx", "-p", d, "-c", d + "/nginx.conf"});
  if (ns == 0) return r;
  while (Clock::now() - t0 < kStartLimit) {
    if (Answers(ns, port, ask)) {
      r.port = true;
      r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      r.cpuMs = CpuMs(ns);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (r.ms >= 0) Idle(ns, r);
  Stop(ns);
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Print(const char* what, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("  %-30s min %8.1f  median %8.1f  max %8.1f %s\n", what, v.front(), v[v.size() / 2], v.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : NV_DEFAULT_BINARY;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (std::system("command -v nginx >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "nginx is missing (apt-get install nginx)\n");
    return 1;
  }
  std::vector<Run> nv, ng;
  bool port = true;
  for (int i = 0; i < rounds; ++i) {
    const fs::path base = fs::temp_directory_path() / ("nv-bench-startup-" + std::to_string(getpid()) + "-" + std::to_string(i));
    fs::remove_all(base);
    // The order alternates, so that neither always starts on a warmer machine.
    for (int k = 0; k < 2; ++k) {
      if ((i + k) % 2 == 0) {
        Run r = Both([&](const fs::path& d, bool ask) { return Norvane(binary, d, ask); }, base / "norvane");
        if (r.ms < 0) {
          std::fprintf(stderr, "round %d: norvane-service did not start (see %s)\n", i,
                       (base / "norvane").c_str());
          return 1;
        }
        port = port && r.port;
        nv.push_back(r);
      } else {
        Run r = Both(Nginx, base / "nginx");
        if (r.ms < 0) {
          std::fprintf(stderr, "round %d: nginx did not start (see %s)\n", i, (base / "nginx").c_str());
          return 1;
        }
        ng.push_back(r);
      }
    }
    fs::remove_all(base);
  }
  auto col = [](const std::vector<Run>& runs, auto field) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(field(r));
    return v;
  };
  auto ms = [](const Run& r) { return r.ms; };
  auto cpu = [](const Run& r) { return r.cpuMs; };
  auto dirty = [](const Run& r) { return r.mem.dirty; };
  auto rss = [](const Run& r) { return r.mem.rss; };
  auto dirtyAnswered = [](const Run& r) { return r.answered.dirty; };
  auto anon = [](const Run& r) { return r.mem.anon; };
  auto priv = [](const Run& r) { return r.mem.otherPrivate; };
  auto shared = [](const Run& r) { return r.mem.shared; };
  auto threads = [](const Run& r) { return static_cast<double>(r.threads); };
  auto libraries = [](const Run& r) { return static_cast<double>(r.libraries); };
  std::printf("start-up and idle memory, %d rounds (%s); lower is better\n", rounds, binary.c_str());
  std::printf("norvane-service\n");
  Print(port ? "start to first console answer" : "start to written configuration", col(nv, ms), "ms");
  Print("CPU time to that answer", col(nv, cpu), "ms");
  Print("Private_Dirty", col(nv, dirty), "MB");
  Print("Private_Dirty after one answer", col(nv, dirtyAnswered), "MB");
  Print("Rss", col(nv, rss), "MB");
  Print("anonymous memory", col(nv, anon), "MiB");
  Print("private file pages (own code)", col(nv, priv), "MiB");
  Print("shared (libraries)", col(nv, shared), "MiB");
  Print("threads", col(nv, threads), "");
  Print("shared libraries mapped", col(nv, libraries), "");
  std::printf("nginx (master and one worker)\n");
  Print("start to first answer", col(ng, ms), "ms");
  Print("CPU time to that answer", col(ng, cpu), "ms");
  Print("Private_Dirty", col(ng, dirty), "MB");
  Print("Private_Dirty after one answer", col(ng, dirtyAnswered), "MB");
  Print("Rss", col(ng, rss), "MB");
  Print("anonymous memory", col(ng, anon), "MiB");
  Print("private file pages (own code)", col(ng, priv), "MiB");
  Print("shared (libraries)", col(ng, shared), "MiB");
  Print("shared libraries mapped", col(ng, libraries), "");
  // The ratio of each round's pair (rounds alternate which starts first),
  // then min / median / max of those ratios.
  auto ratios = [&](auto field) {
    std::vector<double> v;
    for (size_t i = 0; i < nv.size() && i < ng.size(); ++i) v.push_back(field(nv[i]) / std::max(1e-9, field(ng[i])));
    return v;
  };
  std::printf("norvane / nginx, per round\n");
  Print("start to first answer", ratios(ms), "x");
  Print("CPU time to the first answer", ratios(cpu), "x");
  Print("Private_Dirty", ratios(dirty), "x");
  Print("Private_Dirty after one answer", ratios(dirtyAnswered), "x");
  Print("Rss", ratios(rss), "x");
  Print("shared libraries mapped", ratios(libraries), "x");
  std::printf("largest private dirty mappings of norvane (last round, kB)\n");
  const auto& top = nv.back().dirtyMappings;
  for (size_t i = 0; i < top.size() && i < kTopMappings; ++i) std::printf("  %8.0f  %s\n", top[i].first, top[i].second.c_str());
  const double start = Median(ratios(ms));
  const double dirtyMb = Median(col(nv, dirty));
  std::printf("start norvane/nginx (median)       %.2f (goal <= %.1f: %s)\n", start, kStartGoal,
              start <= kStartGoal ? "met" : "not met");
  std::printf("idle Private_Dirty (median)        %.2f MB (goal <= %.1f MB: %s)\n", dirtyMb, kDirtyGoalMb,
              dirtyMb <= kDirtyGoalMb ? "met" : "not met");
  return 0;
}
