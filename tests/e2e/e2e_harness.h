// The end-to-end harness every suite shares: a copy of the real
// norvane-service in a folder of its own with its own configuration and free
// ports, driven by curl over loopback, its output and program log read back.
//
// Including this header moves the test program into a network namespace of
// its own with only the loopback interface (where the machine allows it),
// before main and before any thread starts: every port is then the test's,
// so fixed ports (the console's 8866, the build's service addresses) and
// ports picked by FreePort() cannot be taken by another test running at the
// same time. The process also becomes the reaper of its orphans, so that a
// copy the service restarts itself comes back to the test to end.
//
// Readiness is always polled with a generous limit (kReady), never slept
// for: a busy 2-core machine may take many seconds to start a sanitized copy.
// Header-only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "wait_until.h"

namespace e2e {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// How long a start, a listener or a fixture may take to become ready.
inline constexpr std::chrono::seconds kReady = nvtest::kWaitLimit;

// ---- Files, text, digests --------------------------------------------------

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A shell word.
inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string Md5(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

inline int CountOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = 0; (p = hay.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

// Runs a shell command: its exit status (as pclose gives it) and its output.
inline std::pair<int, std::string> RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return {pclose(p), out};
}

// `s` with every byte but a URL's unreserved characters as %XX.
inline std::string UrlEncode(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// The administrator's password of the build (NV_DEFAULT_ADMIN_PASSWORD), "" when unset.
inline std::string AdminPassword() {
  const char* p = std::getenv("NV_DEFAULT_ADMIN_PASSWORD");
  return p ? p : "";
}

// ---- Waiting ---------------------------------------------------------------

using nvtest::WaitUntil;

// ---- Network ---------------------------------------------------------------

// A port that was free a moment ago (at 0.0.0.0), and never one this process
// was given before: ports picked in a row are bound only later, so the
// system could offer one of them twice.
inline int FreePort() {
  static std::mutex mu;
  static std::set<int> given;
  for (;;) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    close(s);
    std::lock_guard lock(mu);
    if (given.insert(port).second) return port;
  }
}

// A TCP connect to 127.0.0.1:port succeeds.
inline bool Reachable(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Moves this process into a network namespace of its own with the loopback
// interface up; true when that worked (then every port is ours). Only the
// calling thread moves, with the threads it starts later: call it before any
// thread exists (the header does so before main).
inline bool EnterOwnNetwork() {
  static const bool own = [] {
    if (std::getenv("NV_E2E_SHARED_NETWORK") != nullptr) return false;
    if (unshare(CLONE_NEWNET) != 0) return false;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (up) {
      ifr.ifr_flags |= IFF_UP;
      up = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(s);
    return up;
  }();
  return own;
}

// Orphans of the processes this one starts (a copy the service restarts
// detached) come back to it, so it can end and reap them.
inline void AdoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

inline const bool kIsolated = [] {
  AdoptOrphans();
  return EnterOwnNetwork();
}();

// Holds a TCP port at 0.0.0.0 as another program would.
class PortBlocker {
 public:
  explicit PortBlocker(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
  }
  ~PortBlocker() { close(fd_); }
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// ---- Processes -------------------------------------------------------------

// Starts argv in `cwd` as the leader of a process group of its own, output
// and errors appended to `out`, with `env` added to the environment. A
// `descriptors` above zero is the child's descriptor limit, soft and hard
// (lowered in the child only: raising a hard limit back needs a right that
// test machines may not give).
inline pid_t Spawn(const std::string& cwd, const std::string& out, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env = {}, rlim_t descriptors = 0) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    if (descriptors > 0) {
      const rlimit rl{descriptors, descriptors};
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(127);
    }
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

// Kills the group `pid` leads and reaps its members.
inline void KillGroup(pid_t& pid) {
  if (pid > 0) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(-pid, nullptr, 0) > 0) {
    }
    waitpid(pid, nullptr, WNOHANG);
    pid = -1;
  }
}

// Kills every process whose executable is `exe` (copies the program started
// itself) and reaps those that are ours.
inline void KillByExe(const fs::path& exe) {
  const std::string want = exe.string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    const std::string t = fs::read_symlink(e.path() / "exe", lec).string();
    if (lec || (t != want && t != want + " (deleted)")) continue;
    const pid_t pid = std::stoi(name);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// A fixture program (a stand-in server) that prints a line starting with
// "ready" once it listens; the rest of that line is its answer (the ports it
// bound). Started in a group of its own, ended by the destructor.
class Fixture {
 public:
  Fixture() = default;
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  ~Fixture() { Stop(); }

  // Starts argv in `cwd` with its output in `log`; true once the ready line
  // came within `limit` (false when the program ended first).
  bool Start(const std::string& cwd, const std::string& log, const std::vector<std::string>& argv,
             std::chrono::milliseconds limit = kReady) {
    Stop();
    log_ = log;
    pid_ = Spawn(cwd, log, argv);
    bool ended = false;
    const bool ready = WaitUntil(
        [&] {
          if (ReadyLine()) return true;
          int st = 0;
          ended = waitpid(pid_, &st, WNOHANG) == pid_;
          return ended;
        },
        limit);
    if (ended) pid_ = -1;
    return ready && !ended && ReadyLine();
  }
  void Stop() { KillGroup(pid_); }
  bool Running() const { return pid_ > 0; }
  // The words after "ready" on the ready line.
  std::vector<std::string> Words() const {
    std::vector<std::string> out;
    if (auto line = ReadyLine()) {
      std::istringstream in(line->substr(5));
      for (std::string w; in >> w;) out.push_back(w);
    }
    return out;
  }
  // The n-th word after "ready" as a port number; 0 when absent.
  int Port(size_t n) const {
    auto w = Words();
    return n < w.size() ? std::atoi(w[n].c_str()) : 0;
  }
  std::string Output() const { return ReadText(log_); }

 private:
  std::optional<std::string> ReadyLine() const {
    std::istringstream in(ReadText(log_));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ready", 0) == 0) return line;
    }
    return std::nullopt;
  }
  std::string log_;
  pid_t pid_ = -1;
};

// ---- iperf3 ----------------------------------------------------------------

// iperf3's server closes its listener after every test, also after a
// connection that was no test, and opens it again: a call in between is
// refused. Through a forward that refusal reaches no client (the frames have
// no word for it), which then waits for an answer that never comes. Its log
// (written with --forceflush) ends in the banner "Server listening on ..."
// while it listens.
inline bool IperfServerListening(const fs::path& log) {
  const std::string t = ReadText(log);
  const size_t at = t.rfind("Server listening on");
  if (at == std::string::npos) return false;
  const size_t eol = t.find('\n', at);
  return eol == std::string::npos || t.find_first_not_of("-\r\n ", eol) == std::string::npos;
}

// A client run of 2 s towards 127.0.0.1:port (-R: the data the other way),
// bounded, so that a stalled run ends with its own output.
inline std::string IperfClient(int port, bool reverse) {
  return "timeout 120 iperf3 -c 127.0.0.1 -p " + std::to_string(port) + " -t 2 -J --connect-timeout 30000" +
         (reverse ? " -R --rcv-timeout 30000" : "") + " 2>&1";
}

// The bytes a client run reports received, or a negative number with the
// reason in `why` (iperf3's error, or output that is no result).
inline double IperfReceivedBytes(const std::string& out, std::string& why) {
  const json j = json::parse(out, nullptr, false);
  if (!j.is_object()) {
    why = "iperf3 printed no JSON object";
    return -1;
  }
  if (j.contains("error")) {
    why = "iperf3 failed: " + j["error"].dump();
    return -1;
  }
  const json* bytes = nullptr;
  if (j.contains("end") && j["end"].contains("sum_received") && j["end"]["sum_received"].contains("bytes")) {
    bytes = &j["end"]["sum_received"]["bytes"];
  }
  if (bytes == nullptr || !bytes->is_number()) {
    why = "iperf3 reported no received bytes";
    return -1;
  }
  return bytes->get<double>();
}

// ---- HTTP over curl --------------------------------------------------------

struct Reply {
  int status = 0;
  std::string headers;  // the raw header block of the answers
  std::string body;
  json Json() const { return json::parse(body, nullptr, false); }
  bool IsJson() const { return Json().is_object(); }
  // Every value of header `name` (case-insensitive), in order.
  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < headers.size()) {
      size_t eol = headers.find('\n', pos);
      if (eol == std::string::npos) eol = headers.size();
      std::string line = headers.substr(pos, eol - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == name.size() && strncasecmp(line.c_str(), name.data(), name.size()) == 0) {
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        out.push_back(line.substr(v));
      }
      pos = eol + 1;
    }
    return out;
  }
  std::string Header(std::string_view name) const {
    auto all = All(name);
    return all.empty() ? std::string() : all.front();
  }
  bool Has(std::string_view name) const { return !All(name).empty(); }
};

// Runs curl with `args` (quoted already), the answer's files kept in `dir`.
// `from` is the source address ("" lets curl choose: 127.0.0.1, the loopback
// login). A request that hangs gives up after two minutes unless `args` says
// otherwise (a later --max-time wins).
inline Reply Curl(const std::string& dir, const std::string& args, const std::string& from = "") {
  static std::atomic<int> serial{0};
  const std::string stem = dir + "/answer-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  const std::string body = stem + ".body", head = stem + ".head";
  std::string cmd = "curl -s --max-time 120 -o " + Quote(body) + " -D " + Quote(head) + " -w '%{http_code}' ";
  if (!from.empty()) cmd += "--interface " + from + " ";
  cmd += args;
  Reply r;
  r.status = std::atoi(RunCommand(cmd).second.c_str());
  r.body = ReadText(body);
  r.headers = ReadText(head);
  std::error_code ec;
  fs::remove(body, ec);
  fs::remove(head, ec);
  return r;
}

// ---- The service -----------------------------------------------------------

// The configuration of a copy with a free port for every listener, the given
// console port, the loopback login off and the program log on standard
// output, so that Output() holds it.
inline json BaseConfig(int web_port) {
  return {
      {"admin", {{"webPort", web_port}, {"loAuthLogin", false}}},
      {"nvs", {{"port", FreePort()}}},
      {"log", {{"ouput", "console"}, {"level", "debug"}}},
      {"proxy", {{"port", FreePort()}, {"switch", false}}},
      {"socks5", {{"port", FreePort()}, {"switch", false}}},
      {"dav", {{"port", FreePort()}, {"flag", false}}},
      {"BRServer", {{"port", FreePort()}, {"status", false}}},
      {"p2pServer", {{"serverListenPort", FreePort()}, {"serverStatus", false}}},
  };
}

// One copy of the program in <tmp>/<folder>, a copy of the binary (the
// program finds its folder through /proc/self/exe, which resolves links).
class Instance {
 public:
  // `prefix` names the temporary folder; `folder` the installation folder in it.
  explicit Instance(const std::string& prefix = "nv-e2e", const std::string& folder = "norvane") {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    folder_ = folder;
    fs::create_directories(Svc() / "conf");
    const char* bin = std::getenv("NV_BINARY");
    if (bin == nullptr) std::abort();
    // A hard link where the build tree shares the file system: the program
    // is some hundred megabytes, and a copy per start costs seconds of disk
    // on a busy machine. An upgrade renames it aside, never writes into it.
    std::error_code ec;
    fs::create_hard_link(bin, Exe(), ec);
    if (ec) fs::copy_file(bin, Exe());
  }
  ~Instance() {
    Stop();
    if (std::getenv("NV_KEEP_TEST_DIR") == nullptr) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  void WriteConfig(const json& cfg) const { WriteText(ConfigPath(), cfg.dump(2)); }
  json Config() const { return json::parse(ReadText(ConfigPath()), nullptr, false); }

  // Starts the copy with `env` added to its environment; with `wait_port`
  // waits until that port answers or the copy ends (see Running()).
  // `truncate` starts the output file afresh.
  void Start(int wait_port = 0, const std::vector<std::string>& env = {}, bool truncate = false) {
    Stop();
    exit_.reset();
    if (truncate) WriteText(Out(), "");
    env_ = env;
    pid_ = Spawn(Svc().string(), Out().string(), {Exe().string()}, env_, descriptors_);
    port_ = wait_port;
    if (wait_port > 0) WaitUntil([&] { return Reachable(wait_port) || !Running(); });
  }
  // Ends the copy and every copy it started.
  void Stop() {
    if (pid_ > 0) KillGroup(pid_);
    KillByExe(Exe());
  }
  // The copy started last still runs (its exit status is kept once it ended).
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // The exit status once the copy has ended by itself within `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = kReady) {
    WaitUntil([&] { return !Running(); }, limit);
    return exit_;
  }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  void set_port(int port) { port_ = port; }
  // The descriptor limit of the copies started from now on (0: this
  // process's own).
  void set_descriptor_limit(rlim_t n) { descriptors_ = n; }

  fs::path Dir() const { return dir_; }
  fs::path Svc() const { return fs::path(dir_) / folder_; }
  fs::path Exe() const { return Svc() / "norvane-service"; }
  fs::path ConfigPath() const { return Svc() / "conf" / "norvane.cfg"; }
  fs::path Out() const { return Svc() / "stdout.txt"; }
  // Everything the copy printed: its program log when it goes to the console.
  std::string Output() const { return ReadText(Out()); }
  // The user-action log line of an entry of `user`, in the program log.
  // Whether the output holds a user-action line. The service writes its log
  // from a thread of its own, so the line of an answer just received may come
  // a moment later: Logged waits for it (30 s at most), LoggedNow does not
  // (for lines that must be absent).
  bool Logged(const std::string& user, const std::string& text) const {
    return WaitUntil([&] { return LoggedNow(user, text); }, std::chrono::seconds(30));
  }
  bool LoggedNow(const std::string& user, const std::string& text) const {
    return Output().find("username:" + user + ", content:" + text) != std::string::npos;
  }
  // Waits until the output holds `text`.
  bool WaitLogged(const std::string& text, std::chrono::milliseconds limit = kReady) const {
    return WaitUntil([&] { return Output().find(text) != std::string::npos; }, limit);
  }

  std::string Url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  Reply Curl(const std::string& args, const std::string& from = "127.0.0.2") const {
    return e2e::Curl(dir_, args, from);
  }
  std::string Jar(const std::string& user) const { return dir_ + "/jar-" + user; }

 private:
  std::string dir_, folder_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  std::optional<int> exit_;
  int port_ = 0;
  rlim_t descriptors_ = 0;
};

}  // namespace e2e
