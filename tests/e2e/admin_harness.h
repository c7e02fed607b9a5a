// End-to-end harness of the console's administration routes, in the names
// its tests use: a copy of the real norvane-service in a folder named
// "norvane" (the upgrade insists on it) with its own ports, driven by curl
// over loopback, plus the fixture version service (127.0.0.1:9950, the
// service's fixed port) and download server (the build's default upgrade
// host, 127.0.0.1:18002). The service finds a stand-in "tar" first on its
// PATH that waits while Files()/tar.hold exists, so that a test can hold an
// upgrade in its unpacking step. The fixed ports are the test's own: the
// shared harness (e2e_harness.h) gives it a network namespace of its own.
#pragma once

#include <memory>

#include "e2e_harness.h"

namespace admintest {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

using e2e::WaitUntil;
using e2e::FreePort;
using e2e::KillGroup;
using e2e::Md5;
using e2e::Quote;
using e2e::Reachable;
using e2e::ReadText;
using e2e::Spawn;
using e2e::WriteText;
using Answer = e2e::Reply;

// The network namespace and the adoption of orphans come with the shared
// harness, before main; kept for the callers that ask for them by name.
inline void IsolateNetwork() {
  e2e::AdoptOrphans();
  e2e::EnterOwnNetwork();
}

inline bool WaitFor(int port, bool up) {
  return e2e::WaitUntil([&] { return Reachable(port) == up; });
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

// The upgrade status as the about page shows it.
struct AboutState {
  std::string msg;        // the status text
  bool link = false;      // the upgrade link is offered
  bool newer = false;     // the new-version line is shown
};

// Starts the fixture version service and download server of
// tests/e2e/admin_fixture_server.py on the given ports (0: any free one)
// serving `files`, and waits for its ready line.
inline bool StartFixtureServer(e2e::Fixture& fixture, const std::string& source, const fs::path& files,
                               int version_port, int download_port) {
  return fixture.Start(files.string(), (files / "fixture.log").string(),
                       {"python3", source + "/tests/e2e/admin_fixture_server.py", std::to_string(version_port),
                        std::to_string(download_port), files.string(), (files / "version.txt").string()});
}

class Console {
 public:
  static constexpr int kVersionPort = 9950;
  static constexpr int kDownloadPort = 18002;

  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  ~Console() { Stop(); }

  // `adjust` edits the configuration before the start; `folder` is the name
  // of the installation folder.
  void Start(const std::function<void(json&)>& adjust = {}, const std::string& folder = "norvane") {
    Stop();
    svc_ = std::make_unique<e2e::Instance>("nvadmin-e2e", folder);
    fs::create_directories(Files() / "bin");
    port_ = FreePort();
    json cfg = e2e::BaseConfig(port_);
    cfg["admin"]["password"] = Md5("admin123");
    cfg["user"] = json::array();
    if (adjust) adjust(cfg);
    svc_->WriteConfig(cfg);
    WriteText(Files() / "version.txt", "");
    WriteText(Files() / "bin" / "tar",
              "#!/bin/sh\nn=0\nwhile [ -e " + Quote((Files() / "tar.hold").string()) +
                  " ] && [ $n -lt 6000 ]; do sleep 0.05; n=$((n+1)); done\nexec /usr/bin/tar \"$@\"\n");
    fs::permissions(Files() / "bin" / "tar", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    const char* src = std::getenv("NV_SOURCE_DIR");
    source_ = src ? src : ".";
    if (!StartFixtureServer(fixture_, source_, Files(), kVersionPort, kDownloadPort)) {
      std::fprintf(stderr, "fixture server not ready: %s\n", fixture_.Output().c_str());
    }
    StartService();
  }
  // Starts the service (again, after Kill) in its folder.
  void StartService() {
    const char* path = std::getenv("PATH");
    path_env_ = "PATH=" + (Files() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    svc_->Start(port_, {path_env_});
  }
  void Stop() {
    svc_.reset();
    fixture_.Stop();
  }
  bool Running() const { return svc_ && svc_->Running(); }

  fs::path Dir() const { return svc_->Dir(); }
  fs::path Svc() const { return svc_->Svc(); }
  fs::path Files() const { return svc_->Dir() / "files"; }
  const std::string& Source() const { return source_; }
  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Output() const { return svc_->Output(); }
  // A user-log entry in the program log: level 1 is written as an info line,
  // 2 as a warning, 3 as an error; the text ends the line.
  // Waits for the line (30 s at most): the service writes its log from a
  // thread of its own.
  bool Logged(int level, const std::string& user, const std::string& text) const {
    return e2e::WaitUntil([&] { return LoggedNow(level, user, text); }, std::chrono::seconds(30));
  }
  bool LoggedNow(int level, const std::string& user, const std::string& text) const {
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
  json Config() const { return svc_->Config(); }
  // Changes whenever the configuration file is written anew.
  std::string ConfigStamp() const {
    struct stat st {};
    ::stat(svc_->ConfigPath().c_str(), &st);
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  }

  // curl with `args` (quoted already), from 127.0.0.2 unless said otherwise,
  // so that no loopback login applies.
  Answer Curl(const std::string& args, const std::string& from = "127.0.0.2") const {
    return svc_->Curl(args, from);
  }
  Answer Get(const std::string& path) const { return Curl(Quote(Url(path))); }
  std::string Jar(const std::string& user) const { return svc_->Jar(user); }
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
  void KillFixture() { fixture_.Stop(); }

 private:
  std::unique_ptr<e2e::Instance> svc_;
  e2e::Fixture fixture_;
  std::string source_, path_env_;
  int port_ = 0;
};

}  // namespace admintest
