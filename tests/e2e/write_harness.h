// End-to-end harness of the file manager's write side: runs a copy of the
// real norvane-service in a folder of its own with its own ports, drives it
// with curl over loopback and reads what it logged. Header-only, for the
// write_* tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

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

namespace writetest {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string Md5Hex(const std::string& s) {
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

// A port that was free a moment ago.
inline int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

inline bool CanConnect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Quotes one argument for /bin/sh.
inline std::string Sh(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a shell command; its exit status (as pclose gives it) and its output.
inline std::pair<int, std::string> RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return {pclose(p), out};
}

struct Reply {
  int status = 0;
  std::string body;
  std::string headers;
  json Json() const { return json::parse(body, nullptr, false); }
};

// The running service and a folder for the test's files.
class Service {
 public:
  // `adjust` changes the configuration before the start.
  template <class F>
  void Start(F&& adjust) {
    char tmpl[] = "/tmp/nvwrite-e2e-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    fs::create_directories(dir_ + "/svc/conf");
    fs::create_directories(dir_ + "/files");
    const char* bin = std::getenv("NV_BINARY");
    if (bin == nullptr) std::abort();
    fs::copy_file(bin, dir_ + "/svc/norvane-service");
    port_ = FreePort();
    json cfg = {
        {"admin", {{"webPort", port_}, {"loAuthLogin", true}, {"FileSwitch", true}}},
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
    WriteText(dir_ + "/svc/conf/norvane.cfg", cfg.dump(2));
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir((dir_ + "/svc").c_str()) != 0) _exit(127);
      int out = open((dir_ + "/svc/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      execl((dir_ + "/svc/norvane-service").c_str(), "norvane-service", nullptr);
      _exit(127);
    }
    for (int i = 0; i < 300 && !CanConnect(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!dir_.empty() && std::getenv("NV_KEEP_TEST_DIR") == nullptr) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  ~Service() { Stop(); }
  bool Running() const { return pid_ > 0 && kill(pid_, 0) == 0 && CanConnect(port_); }

  // The native folder for test files and its Windows-form text.
  std::string Native(const std::string& rel = "") const { return dir_ + "/files" + (rel.empty() ? "" : "/" + rel); }
  std::string Win(const std::string& rel = "") const { return "C:" + Native(rel); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // Everything the service printed (its program log goes to the console).
  std::string Output() const { return ReadText(dir_ + "/svc/stdout.txt"); }
  bool Logged(const std::string& user, const std::string& text) const {
    return Output().find("username:" + user + ", content:" + text) != std::string::npos;
  }

  // Peak resident memory of the service, in KiB.
  long VmHWM() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
  }

  // Runs curl with `args` (already quoted) against the service; `from` is
  // the local address to connect from ("" for 127.0.0.1).
  Reply Curl(const std::string& args, const std::string& from = "") const {
    std::string body = dir_ + "/reply.body", head = dir_ + "/reply.head";
    std::string cmd = "curl -s -o " + Sh(body) + " -D " + Sh(head) + " -w '%{http_code}' " +
                      (from.empty() ? "" : "--interface " + from + " ") + args;
    Reply r;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[64] = {0};
    if (p != nullptr) {
      size_t n = fread(buf, 1, sizeof buf - 1, p);
      buf[n] = 0;
      pclose(p);
    }
    r.status = std::atoi(buf);
    r.body = ReadText(body);
    r.headers = ReadText(head);
    fs::remove(body);
    fs::remove(head);
    return r;
  }

  // Logs `user` in from 127.0.0.2 into the cookie jar named after the user.
  bool Login(const std::string& user, const std::string& password) const {
    Reply r = Curl("-c " + Sh(Jar(user)) + " -d username=" + Sh(user) + " -d password=" + Md5Hex(password) + " " +
                       Sh(Url("/login")),
                   "127.0.0.2");
    json j = r.Json();
    return j.is_object() && j.value("errCode", -1) == 0;
  }
  std::string Jar(const std::string& user) const { return dir_ + "/jar-" + user; }
  // curl as a logged-in user (from 127.0.0.2, with the user's cookie).
  Reply As(const std::string& user, const std::string& args) const {
    return Curl("-b " + Sh(Jar(user)) + " " + args, "127.0.0.2");
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// An account of the test configuration.
inline json Account(const std::string& name, const std::string& password, const std::string& root,
                    bool readOnly = false, bool noDelete = false, bool fileSwitch = true) {
  return {{"username", name},       {"password", Md5Hex(password)}, {"localFileSwitch", fileSwitch},
          {"localFileDir", root},   {"localFileReadOnly", readOnly}, {"localFileNoDeleteAtr", noDelete},
          {"IsAdmin", false}};
}

}  // namespace writetest
