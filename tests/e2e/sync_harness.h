// Copies of the real binary for the sync tests: each in its own folder and
// its own PID namespace (two copies in one namespace stop each other), with
// the loopback login on so curl from 127.0.0.1 is the administrator.
#pragma once

#include "e2e_harness.h"

namespace synctest {

namespace fs = std::filesystem;
using e2e::json;
using e2e::Quote;
using e2e::Reply;
using namespace std::chrono_literals;

class Node : public e2e::Instance {
 public:
  explicit Node(const std::string& prefix) : e2e::Instance(prefix) {}
  ~Node() { StopNode(); }

  template <class F>
  void StartNode(F&& adjust) {
    if (web_port_ == 0) web_port_ = e2e::FreePort();
    if (!configured_) {
      json cfg = e2e::BaseConfig(web_port_);
      cfg["admin"]["loAuthLogin"] = true;
      adjust(cfg);
      WriteConfig(cfg);
      configured_ = true;
    }
    Restart();
  }
  void StartNode() {
    StartNode([](json&) {});
  }
  void Restart() {
    StopNode();
    pid_ = e2e::Spawn(Svc().string(), Out().string(),
                      {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", Exe().string()});
    e2e::WaitUntil([&] { return e2e::Reachable(web_port_) || Exited(); });
  }
  // The copy started last has ended by itself.
  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == pid_ ? (pid_ = -1, true) : false;
  }
  void StopNode() {
    if (pid_ > 0) e2e::KillGroup(pid_);
    e2e::KillByExe(Exe());
    e2e::WaitUntil([&] { return !e2e::Reachable(web_port_); }, 30s);
  }
  bool Up() const { return e2e::Reachable(web_port_); }
  int web() const { return web_port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(web_port_); }
  // A request from 127.0.0.1: the loopback login, an administrator.
  Reply Admin(const std::string& path, const std::string& args = "") const {
    return e2e::Curl(Dir().string(), args + " " + Quote(Base() + path), "");
  }
  json Post(const std::string& path, const std::string& args) const { return Admin(path, "-X POST " + args).Json(); }
  fs::path SyncFile() const { return Svc() / "conf" / "nvsync.cfg"; }
  // The status text of a task on the sync page.
  std::string Status(const std::string& task) const {
    std::string page = Admin("/file-sync").body;
    size_t at = page.find("value=\"" + task + "\" readonly");
    if (at == std::string::npos) return "";
    size_t s = page.find("nv-status\">", at);
    if (s == std::string::npos) return "";
    s += 11;
    return page.substr(s, page.find("</div>", s) - s);
  }
  // Makes the next healthy cycle of a worker scan at once.
  void Rescan() const {
    Post("/stop-global-file-sync", "");
    Post("/start-global-file-sync", "");
  }

 private:
  int web_port_ = 0;
  bool configured_ = false;
  pid_t pid_ = -1;
};

inline std::string Win(const fs::path& p) { return "C:" + p.string(); }

// Three files in nested folders below `root`: a.txt, d/b.txt and d/e/c.txt
// ("a", "bb" and "ccc").
inline void WriteNestedFiles(const fs::path& root) {
  e2e::WriteText(root / "a.txt", "a");
  e2e::WriteText(root / "d/b.txt", "bb");
  e2e::WriteText(root / "d/e/c.txt", "ccc");
}

inline std::string Md5(const std::string& s) { return e2e::Md5(s); }

}  // namespace synctest
