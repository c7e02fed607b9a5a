// End-to-end harness of the console: a copy of the real norvane-service in a
// folder of its own with its own conf/norvane.cfg, driven by curl over
// loopback. The tests run in a network namespace of their own where the
// machine allows it (NetNamespace), so that the console's default port 8866
// is theirs; elsewhere only free ports are used. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

namespace contest {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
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

inline int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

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
// interface up; true when that worked (then every port is ours).
inline bool EnterOwnNetwork() {
  static const bool own = [] {
    if (unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up >/dev/null 2>&1") == 0;
  }();
  return own;
}

inline bool WaitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

inline int CountOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = 0; (p = hay.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

struct Reply {
  int status = 0;
  std::string headers;  // the raw header block of the (last) answer
  std::string body;
  json Json() const { return json::parse(body, nullptr, false); }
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

// One copy of the program in <tmp>/norvane with its own configuration.
class Service {
 public:
  Service() {
    char tmpl[] = "/tmp/nvconsole-e2e-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    fs::create_directories(Svc() / "conf");
    const char* bin = std::getenv("NV_BINARY");
    if (bin == nullptr) std::abort();
    fs::copy_file(bin, Svc() / "norvane-service");
  }
  ~Service() {
    Stop();
    if (std::getenv("NV_KEEP_TEST_DIR") == nullptr) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A configuration with free ports for every listener and the program log
  // on standard output; `adjust` edits it before it is written.
  json BaseConfig(int web_port) const {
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
  void WriteConfig(const json& cfg) const { WriteText(ConfigPath(), cfg.dump(2)); }

  // Starts the copy; with `wait_port` waits until that port answers.
  void Start(int wait_port = 0) {
    Stop();
    exit_.reset();
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(Svc().c_str()) != 0) _exit(127);
      int fd = open(Out().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      const std::string exe = (Svc() / "norvane-service").string();
      execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (wait_port > 0) WaitUntil([&] { return Reachable(wait_port) || !Running(); }, 60s);
    port_ = wait_port;
  }
  // Writes BaseConfig(free port) edited by `adjust`, starts and waits.
  template <class F>
  void StartWith(F&& adjust) {
    int port = FreePort();
    json cfg = BaseConfig(port);
    adjust(cfg);
    port = cfg["admin"]["webPort"].get<int>();
    WriteConfig(cfg);
    Start(port);
  }
  void StartDefault() {
    StartWith([](json&) {});
  }
  // The exit status once the copy has ended by itself within `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    WaitUntil([&] { return !Running(); }, limit);
    return exit_;
  }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    KillStrays();
  }
  // Copies started by the program itself (a restart) run the binary of this
  // folder; they are ours to end too.
  void KillStrays() const {
    const std::string exe = (Svc() / "norvane-service").string();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code lec;
      fs::path target = fs::read_symlink(e.path() / "exe", lec);
      if (lec) continue;
      std::string t = target.string();
      if (t == exe || t == exe + " (deleted)") {
        pid_t pid = std::stoi(name);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }
  pid_t pid() const { return pid_; }
  void set_port(int port) { port_ = port; }

  fs::path Dir() const { return dir_; }
  fs::path Svc() const { return fs::path(dir_) / "norvane"; }
  fs::path ConfigPath() const { return Svc() / "conf" / "norvane.cfg"; }
  fs::path Out() const { return Svc() / "stdout.txt"; }
  std::string Output() const { return ReadText(Out()); }
  json Config() const { return json::parse(ReadText(ConfigPath()), nullptr, false); }
  int port() const { return port_; }
  std::string Url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The program log (and user-action log) line of an entry of `user`.
  bool Logged(const std::string& user, const std::string& text) const {
    return Output().find("username:" + user + ", content:" + text) != std::string::npos;
  }

  // curl with `args` (quoted already) from the source address `from`
  // ("127.0.0.2" is no loopback login; "" lets curl choose).
  Reply Curl(const std::string& args, const std::string& from = "127.0.0.2") const {
    const std::string body = dir_ + "/answer.body", head = dir_ + "/answer.head";
    std::string cmd = "curl -s -o " + Quote(body) + " -D " + Quote(head) + " -w '%{http_code}' ";
    if (!from.empty()) cmd += "--interface " + from + " ";
    cmd += args;
    Reply r;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[32] = {0};
    if (p != nullptr) {
      buf[fread(buf, 1, sizeof buf - 1, p)] = 0;
      pclose(p);
    }
    r.status = std::atoi(buf);
    r.body = ReadText(body);
    r.headers = ReadText(head);
    std::error_code ec;
    fs::remove(body, ec);
    fs::remove(head, ec);
    return r;
  }
  Reply Get(const std::string& path, const std::string& more = "") const {
    return Curl(more + " " + Quote(Url(path)));
  }
  std::string Jar(const std::string& user) const { return dir_ + "/jar-" + user; }
  // A form login; the cookie goes into the user's jar.
  Reply Login(const std::string& user, const std::string& password, const std::string& more = "") const {
    return Curl("-c " + Quote(Jar(user)) + " --data-urlencode " + Quote("username=" + user) +
                " -d password=" + Md5(password) + " " + more + " " + Quote(Url("/login")));
  }
  Reply As(const std::string& user, const std::string& path, const std::string& more = "") const {
    return Curl("-b " + Quote(Jar(user)) + " -c " + Quote(Jar(user)) + " " + more + " " + Quote(Url(path)));
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_;  // once the copy has ended
  int port_ = 0;
};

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

}  // namespace contest
