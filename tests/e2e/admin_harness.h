// End-to-end harness of the console's administration routes: a copy of the
// real norvane-service in a folder named "norvane" (the upgrade insists on
// it) with its own ports, driven by curl over loopback, plus the fixture
// version service (127.0.0.1:9950, the service's fixed port) and download
// server (the build's default upgrade host, 127.0.0.1:18002). Header-only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace admintest {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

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

inline bool WaitFor(int port, bool up) {
  for (int i = 0; i < 300; ++i) {
    if (Reachable(port) == up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Answer {
  int status = 0;
  std::string body;
  json Json() const { return json::parse(body, nullptr, false); }
};

inline pid_t Spawn(const std::string& cwd, const std::string& out, const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

inline void Kill(pid_t& pid) {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

class Console {
 public:
  static constexpr int kVersionPort = 9950;
  static constexpr int kDownloadPort = 18002;

  // `adjust` edits the configuration before the start.
  template <class F>
  void Start(F&& adjust) {
    char tmpl[] = "/tmp/nvadmin-e2e-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    fs::create_directories(Svc() / "conf");
    fs::create_directories(Files());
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
    adjust(cfg);
    WriteText(Svc() / "conf" / "norvane.cfg", cfg.dump(2));
    WriteText(Files() / "version.txt", "");
    const char* src = std::getenv("NV_SOURCE_DIR");
    fixture_ = Spawn(Files().string(), (Files() / "fixture.log").string(),
                     {"python3", std::string(src ? src : ".") + "/tests/e2e/admin_fixture_server.py",
                      std::to_string(kVersionPort), std::to_string(kDownloadPort), Files().string(),
                      (Files() / "version.txt").string()});
    WaitFor(kDownloadPort, true);
    service_ = Spawn(Svc().string(), (Svc() / "stdout.txt").string(), {(Svc() / "norvane-service").string()});
    WaitFor(port_, true);
  }
  void Stop() {
    Kill(service_);
    Kill(fixture_);
    if (!dir_.empty() && std::getenv("NV_KEEP_TEST_DIR") == nullptr) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  ~Console() { Stop(); }
  bool Running() const { return service_ > 0 && kill(service_, 0) == 0; }

  static std::string Md5(const std::string& s);
  fs::path Dir() const { return dir_; }
  fs::path Svc() const { return fs::path(dir_) / "norvane"; }
  fs::path Files() const { return fs::path(dir_) / "files"; }
  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Output() const { return ReadText(Svc() / "stdout.txt"); }
  bool Logged(const std::string& user, const std::string& text) const {
    return Output().find("username:" + user + ", content:" + text) != std::string::npos;
  }
  json Config() const { return json::parse(ReadText(Svc() / "conf" / "norvane.cfg"), nullptr, false); }

  // curl with `args` (quoted already), from 127.0.0.2 so that no loopback login applies.
  Answer Curl(const std::string& args) const {
    const std::string body = dir_ + "/answer.body";
    std::string cmd = "curl -s --interface 127.0.0.2 -o " + Quote(body) + " -w '%{http_code}' " + args;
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
  std::string Jar(const std::string& user) const { return dir_ + "/jar-" + user; }
  bool Login(const std::string& user, const std::string& password) const {
    Answer a = Curl("-c " + Quote(Jar(user)) + " --data-urlencode " + Quote("username=" + user) + " -d password=" + Md5(password) + " " +
                    Quote(Url("/login")));
    json j = a.Json();
    return j.is_object() && j.value("errCode", -1) == 0;
  }
  // A request as a logged-in user.
  Answer As(const std::string& user, const std::string& args) const {
    return Curl("-b " + Quote(Jar(user)) + " " + args);
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t service_ = -1, fixture_ = -1;
};

inline std::string Console::Md5(const std::string& s) {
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

}  // namespace admintest
