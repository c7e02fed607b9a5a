// End-to-end harness of the console, in the names its tests use: a copy of
// the real norvane-service in a folder of its own with its own
// conf/norvane.cfg, driven by curl over loopback. The shared harness
// (e2e_harness.h) puts the test in a network namespace of its own where the
// machine allows it, so that the console's default port 8866 is the test's.
#pragma once

#include "e2e_harness.h"

namespace contest {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using e2e::CountOf;
using e2e::EnterOwnNetwork;
using e2e::FreePort;
using e2e::Md5;
using e2e::PortBlocker;
using e2e::Quote;
using e2e::Reachable;
using e2e::ReadText;
using e2e::Reply;
using e2e::WaitUntil;
using e2e::WriteText;

using e2e::AdminPassword;

// An entry of the configuration's "user" list: the file manager switched on
// with `root` (a Windows-form path) as its folder.
inline json Account(const std::string& name, const std::string& password, bool admin, const std::string& root) {
  return {{"username", name},         {"password", Md5(password)}, {"IsAdmin", admin},
          {"localFileSwitch", true},  {"localFileDir", root}};
}

// One copy of the program in <tmp>/norvane with its own configuration.
class Service : public e2e::Instance {
 public:
  Service() : e2e::Instance("nvconsole-e2e") {}

  // A configuration with free ports for every listener and the program log
  // on standard output.
  json BaseConfig(int web_port) const { return e2e::BaseConfig(web_port); }

  // Writes BaseConfig(free port) edited by `adjust`, starts and waits.
  template <class F>
  void StartWith(F&& adjust) {
    json cfg = BaseConfig(FreePort());
    adjust(cfg);
    const int port = cfg["admin"]["webPort"].get<int>();
    WriteConfig(cfg);
    Start(port);
  }
  void StartDefault() {
    StartWith([](json&) {});
  }
  // Copies started by the program itself (a restart) run the binary of this
  // folder; they are ours to end too.
  void KillStrays() const { e2e::KillByExe(Exe()); }

  Reply Get(const std::string& path, const std::string& more = "") const {
    return Curl(more + " " + Quote(Url(path)));
  }
  // A form login; the cookie goes into the user's jar.
  Reply Login(const std::string& user, const std::string& password, const std::string& more = "") const {
    return Curl("-c " + Quote(Jar(user)) + " --data-urlencode " + Quote("username=" + user) +
                " -d password=" + Md5(password) + " " + more + " " + Quote(Url("/login")));
  }
  Reply As(const std::string& user, const std::string& path, const std::string& more = "") const {
    return Curl("-b " + Quote(Jar(user)) + " -c " + Quote(Jar(user)) + " " + more + " " + Quote(Url(path)));
  }
};

}  // namespace contest
