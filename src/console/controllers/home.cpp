// The home, about, restart and system-information handlers.
#include <fstream>

#include "console/controllers/access.h"
#include "console/controllers/console.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "console/controllers/upgrade.h"
#include "core/header/config.h"
#include "core/nvInit/nvInit.h"
#include "core/nvlog/nvlog.h"

namespace controllers {

namespace {

// The host's product name and version from /etc/os-release.
nv::base::Result<std::string> ReadHostPlatform() {
  // Both keys are picked out in one pass: NAME="Ubuntu" and VERSION_ID="22.04" give "Ubuntu
  // 22.04". A missing name is a failure, while a missing VERSION_ID only leaves nothing after the
  // space.
  std::ifstream in("/etc/os-release");
  if (!in) return nv::base::Status::Fail("open /etc/os-release: no such file");
  std::string line, name, version;
  // Takes the quotes off a quoted value and passes an unquoted one such as debian as it is; the
  // length test leaves a single quote character alone.
  auto value = [](std::string v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    return v;
  };
  while (std::getline(in, line)) {
    // The prefix has to stand at the start of the line, or PRETTY_NAME= would match NAME= too; 5
    // and 11 are the lengths of the two prefixes.
    if (line.rfind("NAME=", 0) == 0) name = value(line.substr(5));
    if (line.rfind("VERSION_ID=", 0) == 0) version = value(line.substr(11));
  }
  if (name.empty()) return nv::base::Status::Fail("no NAME in /etc/os-release");
  return name + " " + version;
}

// Read once: the host does not change under a running process, and the
// system-information route then only computes.
const nv::base::Result<std::string>& HostPlatform() {
  // Callers that arrive during the first read wait for it. A failed read is kept as well, so the
  // failure lasts until the process restarts.
  static const nv::base::Result<std::string> platform = ReadHostPlatform();
  return platform;
}

}  // namespace

void HomeGet(http::Request& req, http::Response& res) { ServerHome(req, res); }

void AboutGet(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  // The login test comes first so that a visitor's empty name is not looked up among the accounts.
  bool admin = s.isLogin && IsAdmin(s.username);
  auto [msg, download] = AboutUpgradeState();
  std::string new_version;
  {
    // Held for the copy alone. IsAdmin takes the same lock, so it is called outside this block.
    std::lock_guard lock(header::gConfigLock);
    new_version = header::gNewVersion;
  }
  json data = json::object();
  data["isLogin"] = s.isLogin;
  data["isAdmin"] = admin;
  data["loginUsername"] = s.username;
  data["version"] = header::gVersion;
  data["flagVersion"] = header::gFlagVersion.load();
  data["newVersion"] = new_version;
  data["upgradeMsg"] = msg;
  data["flagDownload"] = download;
  data["startupTime"] = header::gStartupTime;
  data["aboutFlag"] = true;
  RenderPage(req, res, "about.html", data);
}

void CommonOperGet(http::Request& req, http::Response& res) {
  json data = json::object();
  data["isLogin"] = GetSession(req).isLogin;
  RenderPage(req, res, "commonOper.html", data);
}

void ExampleGet(http::Request& req, http::Response& res) {
  json data = json::object();
  data["isLogin"] = GetSession(req).isLogin;
  RenderPage(req, res, "example.html", data);
}

void RestartProcess(http::Request&, http::Response& res) {
  // Any logged-in user may restart, administrator or not.
  // Comes back only when the new copy could not be started.
  nv::base::Status st = nvInit::RestartWindowsProcess();
  // A status whose code is 0 goes out as 1, because 0 tells the client that the operation
  // succeeded.
  SendJsonReply(res, st.code ? st.code : 1, st.text);
}

void GetSysInfo(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  std::string platform = "amd64";
  // A failed host lookup does not fail the reply: platform is then "amd64" alone, otherwise for
  // example "Ubuntu 22.04 amd64".
  if (const auto& host = HostPlatform(); host.ok()) {
    platform = *host + " amd64";
  } else {
    nvlog::Error("get host info error({})", host.status().text);
  }
  json extra = json::object();
  extra["username"] = s.username;
  extra["rootDir"] = s.root;
  extra["osType"] = "windows";
  extra["platform"] = platform;
  SendJsonReply(res, 0, "success", std::move(extra));
}

}  // namespace controllers
