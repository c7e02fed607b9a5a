// End-to-end harness of the file manager, in the names its tests use: a copy
// of the real norvane-service in <tmp>/svc with its own ports and a folder
// <tmp>/files for the test's files, driven by curl over loopback, its
// program log read back. Built on the shared harness (e2e_harness.h).
#pragma once

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "e2e_harness.h"

namespace writetest {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

using e2e::FreePort;
using e2e::ReadText;
using e2e::Reply;
using e2e::RunCommand;
using e2e::WriteText;

inline std::string Md5Hex(const std::string& s) { return e2e::Md5(s); }
inline bool CanConnect(int port) { return e2e::Reachable(port); }
// Quotes one argument for /bin/sh.
inline std::string Sh(const std::string& s) { return e2e::Quote(s); }

// The running service and a folder for the test's files.
class Service {
 public:
  // `adjust` changes the configuration before the start; waits until the
  // console answers (Running() tells whether it does).
  template <class F>
  void Start(F&& adjust) {
    svc_ = std::make_unique<e2e::Instance>("nvwrite-e2e", "svc");
    dir_ = svc_->Dir().string();
    fs::create_directories(Native());
    port_ = FreePort();
    json cfg = e2e::BaseConfig(port_);
    cfg["admin"]["loAuthLogin"] = true;
    cfg["admin"]["FileSwitch"] = true;
    cfg["user"] = json::array();
    adjust(cfg);
    port_ = cfg["admin"]["webPort"].get<int>();
    svc_->WriteConfig(cfg);
    svc_->set_descriptor_limit(descriptors_);
    svc_->Start(port_, {}, true);
  }
  void Stop() { svc_.reset(); }
  ~Service() { Stop(); }
  // The service's descriptor limit at the next Start (0: this process's).
  void set_descriptor_limit(size_t n) { descriptors_ = n; }
  bool Running() const { return svc_ && svc_->Running() && CanConnect(port_); }

  // The native folder for test files and its Windows-form text.
  std::string Native(const std::string& rel = "") const { return dir_ + "/files" + (rel.empty() ? "" : "/" + rel); }
  std::string Win(const std::string& rel = "") const { return "C:" + Native(rel); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Dir() const { return dir_; }
  pid_t pid() const { return svc_ ? svc_->pid() : -1; }
  int port() const { return port_; }

  // Everything the service printed (its program log goes to the console).
  std::string Output() const { return svc_ ? svc_->Output() : std::string(); }
  // Waits for the line (30 s at most): the service writes its log from a
  // thread of its own.
  bool Logged(const std::string& user, const std::string& text) const {
    return e2e::WaitUntil([&] { return Output().find("username:" + user + ", content:" + text) != std::string::npos; },
                          std::chrono::seconds(30));
  }

  // Peak and present resident memory of the service, in KiB.
  long VmHWM() const { return StatusKiB("VmHWM:"); }
  long VmRSS() const { return StatusKiB("VmRSS:"); }

  // Runs curl with `args` (already quoted) against the service; `from` is
  // the local address to connect from ("" for 127.0.0.1).
  Reply Curl(const std::string& args, const std::string& from = "") const { return e2e::Curl(dir_, args, from); }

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
  // A figure of /proc/<pid>/status in KiB ("VmRSS:"), -1 when absent.
  long StatusKiB(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return -1;
  }
  std::unique_ptr<e2e::Instance> svc_;
  std::string dir_;
  int port_ = 0;
  size_t descriptors_ = 0;
};

// A digest of everything below `dir` except the trees in `skip`: names,
// kinds, link targets and contents, links never followed.
inline std::string TreeDigest(const fs::path& dir, const std::set<fs::path>& skip) {
  std::string all;
  std::vector<fs::path> items;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (skip.count(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    items.push_back(it->path());
  }
  std::sort(items.begin(), items.end());
  for (const fs::path& p : items) {
    all += p.string() + "\n";
    if (fs::is_symlink(p)) {
      all += "-> " + fs::read_symlink(p).string() + "\n";
    } else if (fs::is_regular_file(p)) {
      all += Md5Hex(ReadText(p)) + "\n";
    }
  }
  return Md5Hex(all);
}

// An account of the test configuration.
inline json Account(const std::string& name, const std::string& password, const std::string& root,
                    bool readOnly = false, bool noDelete = false, bool fileSwitch = true) {
  return {{"username", name},       {"password", Md5Hex(password)}, {"localFileSwitch", fileSwitch},
          {"localFileDir", root},   {"localFileReadOnly", readOnly}, {"localFileNoDeleteAtr", noDelete},
          {"IsAdmin", false}};
}

}  // namespace writetest
