// End-to-end harness of the console's administration routes: a copy of the
// real norvane-service in a folder named "norvane" (the upgrade insists on
// it) with its own ports, driven by curl over loopback, plus the fixture
// version service (127.0.0.1:9950, the service's fixed port) and download
// server (the build's default upgrade host, 127.0.0.1:18002). The service
// finds a stand-in "tar" first on its PATH that waits while Files()/tar.hold
// exists, so that a test can hold an upgrade in its unpacking step.
// Header-only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace admintest {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The fixture services listen on fixed loopback ports (the build's service
// addresses). A network namespace of the test's own keeps two runs on one
// machine apart; without the right to make one the test shares the network.
// Orphans of the started services (a restarted copy) are reaped here too.
inline void IsolateNetwork() {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  close(s);
}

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

inline int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  close(s);
  return port;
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

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Polls `ok` every 50 ms for at most `seconds`.
inline bool Eventually(const std::function<bool()>& ok, double seconds = 15) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

inline bool WaitFor(int port, bool up) {
  return Eventually([&] { return Reachable(port) == up; });
}

inline std::string HtmlUnescape(std::string s) {
  const std::pair<const char*, const char*> table[] = {
      {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#x2F;", "/"}, {"&#x60;", "`"},
      {"&#x3D;", "="}, {"&amp;", "&"}};
  for (const auto& [from, to] : table) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += std::strlen(to)) {
      s.replace(p, std::strlen(from), to);
    }
  }
  return s;
}

struct Answer {
  int status = 0;
  std::string body;
  json Json() const { return json::parse(body, nullptr, false); }
  bool IsJson() const { return Json().is_object(); }
};

// Starts argv in its own process group (a restarted copy joins it), with
// `env` added to the environment.
inline pid_t Spawn(const std::string& cwd, const std::string& out, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(cwd.c_str()) != 0) _exit(127);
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

// Kills the group and reaps its members (a restarted copy comes back to this
// process as an orphan, see IsolateNetwork), so that no dead copy lingers
// under the program's name for the next start's single-instance test.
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

inline std::string Md5(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

// The upgrade status as the about page shows it.
struct AboutState {
  std::string msg;        // the status text
  bool link = false;      // the upgrade link is offered
  bool newer = false;     // the new-version line is shown
};

class Console {
 public:
  static constexpr int kVersionPort = 9950;
  static constexpr int kDownloadPort = 18002;

  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // `adjust` edits the configuration before the start; `folder` is the name
  // of the installation folder.
  void Start(const std::function<void(json&)>& adjust = {}, const std::string& folder = "norvane") {
    char tmpl[] = "/tmp/nvadmin-e2e-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    folder_ = folder;
    fs::create_directories(Svc() / "conf");
    fs::create_directories(Files() / "bin");
    const char* bin = std::getenv("NV_BINARY");
    if (bin == nullptr) std::abort();
    fs::copy_file(bin, Svc() / "norvane-service");
    port_ = FreePort();
    json cfg = {
        {"admin", {{"webPort", port_}, {"loAuthLogin", false}, {"password", Md5("admin123")}}},
        {"nvs", {{"port", FreePort()}}},
        {"log", {{"ouput", "console"}, {"level", "debug"}}},
        {"proxy", {{"port", FreePort()}, {"switch", false}}},
        {"socks5", {{"port", FreePort()}, {"switch", false}}},
        {"dav", {{"port", FreePort()}, {"flag", false}}},
        {"BRServer", {{"port", FreePort()}, {"status", false}}},
        {"p2pServer", {{"serverListenPort", FreePort()}, {"serverStatus", false}}},
        {"user", json::array()},
    };
    if (adjust) adjust(cfg);
    WriteText(Svc() / "conf" / "norvane.cfg", cfg.dump(2));
    WriteText(Files() / "version.txt", "");
    WriteText(Files() / "bin" / "tar",
              "#!/bin/sh\nn=0\nwhile [ -e " + Quote((Files() / "tar.hold").string()) +
                  " ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done\nexec /usr/bin/tar \"$@\"\n");
    fs::permissions(Files() / "bin" / "tar", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    const char* src = std::getenv("NV_SOURCE_DIR");
    source_ = src ? src : ".";
    fixture_ = Spawn(Files().string(), (Files() / "fixture.log").string(),
                     {"python3", source_ + "/tests/e2e/admin_fixture_server.py", std::to_string(kVersionPort),
                      std::to_string(kDownloadPort), Files().string(), (Files() / "version.txt").string()});
    WaitFor(kDownloadPort, true);
    StartService();
  }
  // Starts the service (again, after Kill) in its folder.
  void StartService() {
    const char* path = std::getenv("PATH");
    path_env_ = "PATH=" + (Files() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    service_ = Spawn(Svc().string(), (Svc() / "stdout.txt").string(), {(Svc() / "norvane-service").string()},
                     {path_env_});
    WaitFor(port_, true);
  }
  void Stop() {
    KillGroup(service_);
    KillGroup(fixture_);
    if (!dir_.empty() && std::getenv("NV_KEEP_TEST_DIR") == nullptr) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
    dir_.clear();
  }
  ~Console() { Stop(); }
  bool Running() const { return service_ > 0 && kill(service_, 0) == 0; }

  fs::path Dir() const { return dir_; }
  fs::path Svc() const { return fs::path(dir_) / folder_; }
  fs::path Files() const { return fs::path(dir_) / "files"; }
  const std::string& Source() const { return source_; }
  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Output() const { return ReadText(Svc() / "stdout.txt"); }
  // A user-log entry in the program log: level 1 is written as an info line,
  // 2 as a warning, 3 as an error; the text ends the line.
  bool Logged(int level, const std::string& user, const std::string& text) const {
    const char* tag = level == 1 ? "[I] " : level == 2 ? "[W] " : "[E] ";
    const std::string want = "username:" + user + ", content:" + text;
    std::istringstream in(Output());
    for (std::string line; std::getline(in, line);) {
      if (line.size() >= want.size() && line.compare(line.size() - want.size(), want.size(), want) == 0 &&
          line.find(tag) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  json Config() const { return json::parse(ReadText(Svc() / "conf" / "norvane.cfg"), nullptr, false); }
  // Changes whenever the configuration file is written anew.
  std::string ConfigStamp() const {
    struct stat st {};
    ::stat((Svc() / "conf" / "norvane.cfg").c_str(), &st);
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  }

  // curl with `args` (quoted already), from 127.0.0.2 unless said otherwise,
  // so that no loopback login applies.
  Answer Curl(const std::string& args, const std::string& from = "127.0.0.2") const {
    const std::string body = dir_ + "/answer.body";
    std::string cmd = "curl -s --max-time 20 --interface " + from + " -o " + Quote(body) + " -w '%{http_code}' " + args;
    Answer a;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[32] = {0};
    if (p != nullptr) {
      buf[fread(buf, 1, sizeof buf - 1, p)] = 0;
      pclose(p);
    }
    a.status = std::atoi(buf);
    a.body = ReadText(body);
    fs::remove(body);
    return a;
  }
  Answer Get(const std::string& path) const { return Curl(Quote(Url(path))); }
  std::string Jar(const std::string& user) const { return dir_ + "/jar-" + user; }
  Answer LoginAnswer(const std::string& user, const std::string& password) const {
    return Curl("-c " + Quote(Jar(user)) + " --data-urlencode " + Quote("username=" + user) +
                " -d password=" + Md5(password) + " " + Quote(Url("/login")));
  }
  bool Login(const std::string& user, const std::string& password) const {
    json j = LoginAnswer(user, password).Json();
    return j.is_object() && j.value("errCode", -1) == 0;
  }
  // A request as a logged-in user.
  Answer As(const std::string& user, const std::string& args) const {
    return Curl("-b " + Quote(Jar(user)) + " " + args);
  }
  Answer GetAs(const std::string& user, const std::string& path) const { return As(user, Quote(Url(path))); }

  AboutState About(const std::string& user) const {
    AboutState s;
    const std::string body = GetAs(user, "/about").body;
    const std::string key = "id=\"upgrade-msg\" value=\"";
    size_t p = body.find(key);
    if (p != std::string::npos) {
      p += key.size();
      s.msg = HtmlUnescape(body.substr(p, body.find('"', p) - p));
    }
    s.link = body.find("id=\"upgrade\"") != std::string::npos;
    s.newer = body.find("新版本 <span") != std::string::npos;
    return s;
  }

  // A release archive `name` in the fixture's download folder, signed with the
  // build's development key unless `sign` is false.
  void Release(const std::string& name, const std::vector<std::string>& members, bool sign = true,
               long filler = 1300 << 10) const {
    const std::string out = (Files() / name).string();
    std::string cmd = "python3 " + Quote(source_ + "/tests/e2e/admin_make_release.py") + " " + Quote(out);
    if (filler > 0) cmd += " --filler " + std::to_string(filler);
    for (const auto& m : members) cmd += " " + Quote(m);
    if (std::system(cmd.c_str()) != 0) std::abort();
    fs::remove(out + ".sig");
    if (sign) Sign(out, out + ".sig");
  }
  static void Sign(const std::string& file, const std::string& sig) {
    const char* key = std::getenv("NV_UPGRADE_SIGNING_KEY");
    if (key == nullptr || *key == 0) std::abort();
    const std::string cmd = "openssl pkeyutl -sign -rawin -inkey " + Quote(key) + " -in " + Quote(file) +
                            " -out " + Quote(sig);
    if (std::system(cmd.c_str()) != 0) std::abort();
  }

  // Stops the fixture services: the version service and the download server.
  void KillFixture() { KillGroup(fixture_); }

 private:
  std::string dir_, folder_, source_, path_env_;
  int port_ = 0;
  pid_t service_ = -1, fixture_ = -1;
};

}  // namespace admintest
