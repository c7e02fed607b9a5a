// Who may do what, from outside: requests that a page of another origin makes
// a browser send (they neither ride on the loopback login nor change
// anything), logout ending a session on the server, and settings saves on a
// full disk (refused, the running configuration stays what the file holds).
// The real norvane-service over curl, in a network namespace of its own
// where the machine allows it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console_harness.h"
#include "write_docserver.h"

namespace {

using contest::json;
using contest::Quote;
using contest::Reply;
using contest::Service;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using contest::AdminPassword;

const char kRefused[] = R"({"errCode":1,"errMsg":"cross-origin request refused"})";

json User(const std::string& name, const std::string& password, bool admin, const std::string& root) {
  return {{"username", name},       {"password", contest::Md5(password)}, {"IsAdmin", admin},
          {"localFileSwitch", true}, {"localFileDir", root}};
}

bool HasUser(const json& cfg, const std::string& name) {
  for (const auto& u : cfg["user"])
    if (u["username"] == name) return true;
  return false;
}

class AccessE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(svc_.Dir() / "files");
    contest::WriteText(svc_.Dir() / "files" / "secret.txt", "the secret bytes");
    svc_.StartWith([&](json& cfg) {
      cfg["admin"]["loAuthLogin"] = true;
      cfg["user"] = json::array({User("bob", "bob12345", false, "C:" + (svc_.Dir() / "files").string())});
    });
    ASSERT_TRUE(svc_.Running()) << svc_.Output();
    own_ = "http://127.0.0.1:" + std::to_string(svc_.port());
  }
  // A form that adds an administrator, sent with `headers` from `from`.
  Reply AddAdmin(const std::string& name, const std::string& headers, const std::string& from,
                 const std::string& jar = "") {
    std::string args = headers + " -d username=" + name + " -d password=" + contest::Md5("pw") + " -d isAdmin=yes ";
    if (!jar.empty()) args += "-b " + Quote(jar) + " ";
    return svc_.Curl(args + Quote(svc_.Url("/add-userinfo")), from);
  }
  Service svc_;
  std::string own_;
};

TEST_F(AccessE2E, PagesOfAnotherOriginNeverRideOnTheLoopbackLogin) {
  const std::string other_port = "http://127.0.0.1:" + std::to_string(svc_.port() + 1);
  struct Case {
    const char* name;
    std::string headers;  // curl options
    bool foreign;
  };
  const Case cases[] = {
      {"no origin (curl, scripts)", "", false},
      {"the console's own origin", "-H " + Quote("Origin: " + own_), false},
      {"a page of the console", "-H " + Quote("Referer: " + own_ + "/user/"), false},
      {"the browser's own navigation", "-H 'Sec-Fetch-Site: none'", false},
      {"same-origin fetch", "-H 'Sec-Fetch-Site: same-origin' -H " + Quote("Origin: " + own_), false},
      {"another origin", "-H 'Origin: http://evil.example'", true},
      {"another origin's page", "-H 'Referer: http://evil.example/attack.html'", true},
      {"a sandboxed page", "-H 'Origin: null'", true},
      {"another port of this host", "-H " + Quote("Origin: " + other_port), true},
      {"https of this host", "-H " + Quote("Origin: https://127.0.0.1:" + std::to_string(svc_.port())), false},
      {"cross-site by the browser's word", "-H 'Sec-Fetch-Site: cross-site'", true},
      {"same-site, another origin", "-H 'Sec-Fetch-Site: same-site'", true},
  };
  const std::string secret = "C:" + (svc_.Dir() / "files" / "secret.txt").string();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A form POST to an administrator route from 127.0.0.1.
    const std::string name = "made" + std::to_string(++n);
    Reply add = AddAdmin(name, c.headers, "127.0.0.1");
    if (c.foreign) {
      EXPECT_EQ(add.body, kRefused);
    } else {
      EXPECT_EQ(add.body, R"({"errCode":0,"errMsg":"success"})");
    }
    EXPECT_EQ(HasUser(svc_.Config(), name), !c.foreign);
    // A download: the file's bytes, or the login page of a caller without a session.
    Reply get = svc_.Curl(c.headers + " -G --data-urlencode " + Quote("path=" + secret) + " " +
                              Quote(svc_.Url("/download-file/secret.txt")),
                          "127.0.0.1");
    EXPECT_EQ(get.status, 200);
    if (c.foreign) {
      EXPECT_EQ(get.body.find("the secret bytes"), std::string::npos);
      EXPECT_NE(get.body.find("<title>登陆</title>"), std::string::npos) << get.body.substr(0, 300);
    } else {
      EXPECT_EQ(get.body, "the secret bytes");
    }
    Reply who = svc_.Curl(c.headers + " " + Quote(svc_.Url("/get-sysInfo")), "127.0.0.1");
    EXPECT_EQ(who.Json()["errCode"], c.foreign ? 1 : 0) << who.body;
  }
  // A refused request runs nothing and says so in the program log.
  EXPECT_TRUE(e2e::WaitUntil(
      [&] { return svc_.Output().find("refused POST /add-userinfo from another origin(http://evil.example, )") != std::string::npos; }));
}

TEST_F(AccessE2E, SessionsFromAnotherOriginMayReadButNotChange) {
  ASSERT_EQ(svc_.Login("admin", AdminPassword()).Json()["errCode"], 0);
  const std::string jar = svc_.Jar("admin");
  // The cookie still names the user when a page of another origin links here
  // (nothing changes by a GET) ...
  Reply linked = svc_.Curl("-b " + Quote(jar) + " -H 'Referer: http://evil.example/' " + Quote(svc_.Url("/get-sysInfo")));
  EXPECT_EQ(linked.Json()["username"], "admin") << linked.body;
  // ... but a change from there is refused whatever session it carries.
  struct Case {
    const char* name;
    std::string headers;
    bool refused;
  };
  const Case cases[] = {
      {"the console's own page", "-H " + Quote("Origin: " + own_), false},
      {"no origin", "", false},
      {"another origin", "-H 'Origin: http://evil.example'", true},
      {"another origin's page", "-H 'Referer: http://evil.example/x'", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "cookie" + std::to_string(++n);
    Reply add = AddAdmin(name, c.headers, "127.0.0.2", jar);
    EXPECT_EQ(add.body, c.refused ? kRefused : R"({"errCode":0,"errMsg":"success"})");
    EXPECT_EQ(HasUser(svc_.Config(), name), !c.refused);
  }
  // Every method that may change something, on any route (a known one, an
  // unknown one, a static file): refused before the router.
  for (const char* method : {"PUT", "DELETE", "PATCH", "PROPPATCH"}) {
    for (const char* path : {"/delete-userinfo?name=cookie1", "/nothing/here", "/static/css/bootstrap.min.css"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      Reply r = svc_.Curl("-X " + std::string(method) + " -b " + Quote(jar) + " -H 'Origin: http://evil.example' " +
                          Quote(svc_.Url(path)));
      EXPECT_EQ(r.body, kRefused);
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    }
  }
  EXPECT_TRUE(HasUser(svc_.Config(), "cookie1"));
  // The preflight is answered as before.
  Reply pre = svc_.Curl("-X OPTIONS -H 'Origin: http://evil.example' " + Quote(svc_.Url("/add-userinfo")));
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "PUT,PATCH,POST,GET,DELETE");
}

TEST_F(AccessE2E, LogoutEndsTheSessionOnTheServer) {
  ASSERT_EQ(svc_.Login("bob", "bob12345").Json()["errCode"], 0);
  const std::string jar = svc_.Jar("bob");
  const std::string copy = (svc_.Dir() / "jar-copy").string();
  const std::string other = (svc_.Dir() / "jar-other").string();
  fs::copy_file(jar, copy);
  ASSERT_EQ(svc_.Login("bob", "bob12345", "-c " + Quote(other)).Json()["errCode"], 0);
  auto who = [&](const std::string& cookies) {
    return svc_.Curl("-b " + Quote(cookies) + " " + Quote(svc_.Url("/get-sysInfo"))).Json()["username"];
  };
  EXPECT_EQ(who(copy), "bob");
  EXPECT_EQ(svc_.As("bob", "/logout/api").body, R"({"errCode":0,"errMsg":"success"})");
  // The copy taken before the logout, and the account's other browser, are
  // no session any more.
  EXPECT_EQ(svc_.Curl("-b " + Quote(copy) + " " + Quote(svc_.Url("/get-sysInfo"))).body,
            R"({"errCode":1,"errMsg":"no login"})");
  EXPECT_EQ(who(other), nullptr);
  EXPECT_EQ(svc_.Curl("-b " + Quote(copy) + " " + Quote(svc_.Url("/user/api"))).body,
            R"({"errCode":1,"errMsg":"not login"})");
  // A new login works, and the old copy stays dead.
  ASSERT_EQ(svc_.Login("bob", "bob12345").Json()["errCode"], 0);
  EXPECT_EQ(svc_.As("bob", "/get-sysInfo").Json()["username"], "bob");
  EXPECT_EQ(who(copy), nullptr);
  // Another account's session is untouched by bob's logout.
  ASSERT_EQ(svc_.Login("admin", AdminPassword()).Json()["errCode"], 0);
  EXPECT_EQ(svc_.As("bob", "/logout").status, 301);
  EXPECT_EQ(svc_.As("admin", "/get-sysInfo").Json()["username"], "admin");
  EXPECT_EQ(svc_.As("bob", "/get-sysInfo").Json()["errCode"], 1);
}

// ---- A full disk ------------------------------------------------------------

// A copy of the program whose conf/ folder is a small tmpfs of a mount
// namespace of its own; the test fills and empties it from outside through
// /proc/<pid>/root. The namespace's shell starts the program again whenever
// it ends, so a restart reads the same conf/.
class FullDiskE2E : public ::testing::Test {
 protected:
  virtual void Adjust(json&) {}
  void SetUp() override {
    if (std::system("unshare --mount true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespaces here";
    port_ = contest::FreePort();
    json cfg = svc_.BaseConfig(port_);
    cfg["admin"]["loAuthLogin"] = false;
    Adjust(cfg);
    contest::WriteText(svc_.Svc() / "conf.seed" / "norvane.cfg", cfg.dump(2));
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(svc_.Svc().c_str()) != 0) _exit(127);
      int fd = open(svc_.Out().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      const char* script =
          "mount -t tmpfs -o size=256k nvconf conf && cp conf.seed/norvane.cfg conf/norvane.cfg && "
          "while :; do ./norvane-service; sleep 0.2; done";
      execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c", script,
             static_cast<char*>(nullptr));
      _exit(127);
    }
    svc_.set_port(port_);
    ASSERT_TRUE(contest::WaitUntil([&] { return contest::Reachable(port_); }, 60s)) << svc_.Output();
    ASSERT_EQ(svc_.Login("admin", AdminPassword()).Json()["errCode"], 0);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    svc_.KillStrays();
  }
  // The running copy (the shell's child), or 0.
  pid_t ServicePid() const {
    std::istringstream in(contest::ReadText("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                                            "/children"));
    pid_t child = 0;
    in >> child;
    return child;
  }
  // Kills the copy and waits for the next one to answer, logged in again.
  void Restart() {
    const pid_t old = ServicePid();
    ASSERT_GT(old, 0);
    kill(old, SIGKILL);
    ASSERT_TRUE(contest::WaitUntil([&] {
      const pid_t now = ServicePid();
      return now > 0 && now != old && contest::Reachable(port_);
    }, 90s)) << svc_.Output();
    ASSERT_EQ(svc_.Login("admin", AdminPassword()).Json()["errCode"], 0) << svc_.Output();
  }
  // The configuration file as the program sees it.
  fs::path Inside(const fs::path& p) const { return fs::path("/proc/" + std::to_string(pid_) + "/root") / p.relative_path(); }
  std::string FileText() const { return contest::ReadText(Inside(svc_.ConfigPath())); }
  // Every store the program keeps in conf/.
  std::string StoreTexts() const {
    std::string all;
    for (const char* f : {"norvane.cfg", "nvsync.cfg", "nvsyncnode.cfg", "collect.data", "shareLink.data"}) {
      all += std::string(f) + ":" + contest::ReadText(Inside(svc_.ConfigPath().parent_path() / f)) + "\n";
    }
    return all;
  }
  void Fill() {
    int fd = open(Inside(svc_.ConfigPath().parent_path() / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  void Empty() { fs::remove(Inside(svc_.ConfigPath().parent_path() / "filler")); }
  json Settings() { return svc_.As("admin", "/setting/api").Json(); }

  Service svc_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(FullDiskE2E, SettingsThatCannotBeSavedAreRefusedAndUndone) {
  const std::string tmp = (svc_.Dir() / "tmp").string();
  fs::create_directories(tmp);
  writetest::DocServer office({});  // an office address that answers
  struct Case {
    const char* route;
    std::string form;
    const char* what;                              // the user-log text's head
    std::function<json(const json&)> shown;        // the setting as /setting/api shows it
  };
  const Case cases[] = {
      {"/update-web-protocol", "-d protocol=https -d webPort=" + std::to_string(port_), "update web protocol",
       [](const json& s) { return s.value("isHttps", json()); }},
      {"/update-web-protocol", "-d protocol=http -d webPort=" + std::to_string(contest::FreePort()),
       "update web protocol", [](const json& s) { return s.value("webport", json()); }},
      {"/update-logConfig", "-d level=error -d day=9 -d userlogday=99", "update log config",
       [](const json& s) { return s.value("logData", json()); }},
      {"/update-portConfig", "-d firstAutoPort=9100 -d validPort=9100-9200", "update port config",
       [](const json& s) { return s.value("ServerConfig", json()); }},
      {"/update-tmpStorage", "--data-urlencode " + Quote("tmpStorage=" + tmp) + " -d tmpStorageTime=77",
       "update tmpStorage", [](const json& s) { return json::array({s.value("tmpStorage", json()), s.value("tmpStorageTime", json())}); }},
      {"/stop-localFile", "-X POST", "stop local file", nullptr},
      {"/stop-fileService", "-X POST", "stop file service", nullptr},
      {"/start-loAuthLogin", "-X POST", "start lo(127.0.0.1) auth login",
       [](const json& s) { return s.value("loAuthLogin", json()); }},
      {"/update-fileSetting", "--data-urlencode " + Quote("officeUrl=" + office.Url("/office.js")),
       "update file setting officeUrl", [](const json& s) { return s.value("officeUrl", json()); }},
  };
  Fill();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + std::string(" ") + c.form);
    const std::string before = FileText();
    ASSERT_FALSE(before.empty());
    const json shown = c.shown ? c.shown(Settings()) : json();
    Reply r = svc_.As("admin", c.route, c.form);
    json j = r.Json();
    EXPECT_EQ(j["errCode"], 1) << r.body;
    EXPECT_EQ(j["errMsg"].get<std::string>().rfind("save config failed(", 0), 0u) << r.body;
    EXPECT_EQ(FileText(), before);
    if (c.shown) {
      EXPECT_EQ(c.shown(Settings()), shown);
    }
    EXPECT_TRUE(e2e::WaitUntil(
        [&] { return svc_.Output().find(std::string("content:") + c.what + " failed(") != std::string::npos; }));
  }
  // The local-file switch is still on: the file manager still answers.
  EXPECT_EQ(svc_.As("admin", "/localFile").status, 200);
  EXPECT_EQ(json::parse(FileText())["admin"]["FileSwitch"], true);

  // With room again the same change is stored and shown.
  Empty();
  Reply ok = svc_.As("admin", "/update-tmpStorage", "--data-urlencode " + Quote("tmpStorage=" + tmp) +
                                                        " -d tmpStorageTime=77");
  EXPECT_EQ(ok.body, R"({"errCode":0,"errMsg":"success"})");
  EXPECT_EQ(json::parse(FileText())["admin"]["tmpStorage"], tmp);
  EXPECT_EQ(Settings()["tmpStorage"], tmp);
}

// Accounts, their roots, the super-user, the proxies and the WebDAV switch on
// a full disk: every change is refused, the running service stays what the
// file says (the WebDAV table and the proxies included), and a restart finds
// nothing changed.
class FullDiskAccountsE2E : public FullDiskE2E {
 protected:
  void Adjust(json& cfg) override {
    files_ = (svc_.Dir() / "files").string();
    fs::create_directories(files_ + "/other");
    contest::WriteText(files_ + "/f.txt", "bytes");
    cfg["dav"]["flag"] = true;
    cfg["dav"]["protocol"] = "http";
    dav_port_ = cfg["dav"]["port"].get<int>();
    proxy_port_ = cfg["proxy"]["port"].get<int>();
    socks_port_ = cfg["socks5"]["port"].get<int>();
    nvs_port_ = cfg["nvs"]["port"].get<int>();
    br_port_ = cfg["BRServer"]["port"].get<int>();
    cfg["map"] = json::array({{{"name", "m1"}, {"protocol", "tcp"}, {"targetIP", "127.0.0.1"}, {"targetPort", 80},
                               {"mappingPort", 0}, {"startStatus", true}}});
    json bob = User("bob", "bob12345", false, files_);
    bob["webdavSwitch"] = true;
    bob["webdavDir"] = files_;
    json admin = User("admin", AdminPassword(), true, "/");  // its favourites and links need the file manager
    cfg["user"] = json::array({admin, bob, {{"username", "carl"}, {"password", contest::Md5("carl1234")}}});
  }
  // What the console shows of accounts, roots and proxies (without the
  // usage texts and login times, which follow the disk and the logins).
  json State() {
    json dav = svc_.As("admin", "/get-webdav").Json();
    json users = dav["user"];
    for (auto& u : users) {
      u.erase("usage");
      u.erase("loginTime");
    }
    json proxy = svc_.As("admin", "/get-proxy/api").Json();
    return {{"users", users},
            {"dav", {dav["port"], dav["flag"], dav["status"]}},
            {"proxy", proxy["proxy"]},
            {"socks5", proxy["socks5"]},
            {"mappings", svc_.As("admin", "/mapping/api").Json()["data"]},
            {"settings", Settings()},
            {"favourites", svc_.As("admin", "/get-collect/api").Json()["data"]},
            {"links", svc_.As("admin", "/get-shareLink/api").Json()["data"]},
            {"p2p", P2PSlots()}};
  }
  // The P2P slots' mappings, without their status texts.
  json P2PSlots() {
    json slots = json::array();
    for (int id = 0; id < 3; ++id) {
      json rows = svc_.As("admin", "/get-p2pMapping?id=" + std::to_string(id)).Json()["data"];
      for (auto& r : rows) r.erase("Result");
      slots.push_back(rows);
    }
    return slots;
  }
  int DavStatus(const std::string& user, const std::string& password) {
    return svc_.Curl("-X PROPFIND -H 'Depth: 0' -u " + Quote(user + ":" + password) + " " +
                     Quote("http://127.0.0.1:" + std::to_string(dav_port_) + "/f.txt")).status;
  }
  bool CanLogin(const std::string& user, const std::string& password) {
    return svc_.Login(user, password).Json()["errCode"] == 0;
  }
  std::string files_;
  int dav_port_ = 0, proxy_port_ = 0, socks_port_ = 0, nvs_port_ = 0, br_port_ = 0;
};

TEST_F(FullDiskAccountsE2E, ChangesThatCannotBeSavedAreRefusedAndLeaveNothingChanged) {
  ASSERT_TRUE(contest::WaitUntil([&] { return DavStatus("bob", "bob12345") == 207; }, 60s)) << svc_.Output();
  const std::string file = "C:" + files_ + "/f.txt";
  const std::string pathOf = "--data-urlencode " + Quote("path=" + file);
  ASSERT_EQ(svc_.As("admin", "/add-collect", pathOf).Json()["errCode"], 0);
  ASSERT_EQ(svc_.As("admin", "/add-shareLink", pathOf).Json()["errCode"], 0);
  const json initial = State();
  ASSERT_EQ(initial["links"].size(), 1u) << initial.dump();
  const std::string link = initial["links"][0]["NO"].get<std::string>();
  ASSERT_EQ(initial["users"].size(), 3u) << initial.dump();
  const std::string other = files_ + "/other";
  const std::string newPort = std::to_string(contest::FreePort());
  struct Case {
    const char* route;
    std::string args;  // curl options
    const char* what;                             // the user-log text's head, if the route writes one
    const char* answer = "save config failed(";  // the errMsg's head
  };
  const std::string mapping = "-d protocol=tcp -d targetIP=127.0.0.1 -d mappingPort=0 -d name=";
  const std::string node = "-d addr=127.0.0.7:8866 -d username=peer -d password=peer1234";
  const std::string task = "-d name=t1 --data-urlencode " + Quote("localPath=C:" + files_) +
                           " -d remoteAddr=http://127.0.0.7:1/dav -d remotePath=/x -d remoteUsername=u"
                           " -d remotePassword=p";
  const Case cases[] = {
      {"/add-userinfo", "-d username=carol -d password=carol123 -d isAdmin=yes", "add user(carol) failed("},
      {"/update-userinfo", "-d username=bob -d password=changed99 -d isAdmin=yes", "update user(bob) failed("},
      {"/delete-userinfo?name=carl", "-X DELETE", "delete user(carl) failed("},
      {"/update-superUser", "-d username=boss -d password=" + contest::Md5("admin123"), "update super user(boss) failed("},
      {"/update-superUser", "-d username=admin -d password=" + contest::Md5("another1"), "update super user(admin) failed("},
      {"/update-webdavUser", "-d username=bob --data-urlencode " + Quote("rootDir=" + other) + " -d readOnly=yes",
       "update webdav user(bob) failed("},
      {"/stop-webdavUser", "-d username=bob", "stop webdav user(bob) failed("},
      {"/update-localFileUser", "-d username=bob --data-urlencode " + Quote("rootDir=" + other) + " -d noDeleteStr=yes",
       "update user(bob) local file failed("},
      {"/stop-localFileUser", "-d username=bob", "stop user(bob) local file failed("},
      {"/update-proxy", "-d ip=0.0.0.0 -d username=pu -d password=pp123456 -d port=" + newPort,
       "update https proxy failed("},
      {"/start-proxy", "-X POST", "start https proxy failed("},
      {"/update-socks5", "-d ip=0.0.0.0 -d username=su -d password=sp123456", "update socks5 proxy failed("},
      {"/stop-webdav", "-X POST", "stop webdav failed"},
      {"/mapping", mapping + "m2 -d targetPort=81", "add mapping({m2 "},
      {"/update-mapping", mapping + "m1 -d targetPort=82", "update mapping({m1 "},
      {"/mapping?name=m1", "-X DELETE", "delete mapping(m1) failed("},
      {"/stop-mapping", "-d name=m1", "stop mapping(m1) failed("},
      {"/update-local-server", "-d ip=127.0.0.9 -d token=tk -d global=off -d remark=r -d maxConnectNum=7", nullptr},
      {"/start-nvs", "-X POST", nullptr},
      {"/update-brServer", "-d DCServerIP=127.0.0.8 -d DCServerPort=9911 -d DCServerToken=tok", nullptr},
      {"/close-brServer", "-X POST", nullptr},
      {"/update-brServerService", "-d BrServerServicePort=" + std::to_string(br_port_) +
                                      " -d BrServerServiceToken=abcdefghijk", nullptr},
      {"/update-shareLinkUrl", "-d shareLinkUrl=http://share.example", "update share url("},
      {"/add-collect", "--data-urlencode " + Quote("path=C:" + other), "add collect file(", "insert collect db failed"},
      {"/update-collect", pathOf + " -d name=admin -d top=on", "update collect file(", ""},
      {"/delete-collect", pathOf + " -d name=admin", "delete collect file(", ""},
      {"/add-shareLink", "--data-urlencode " + Quote("path=C:" + other), "add share link(", "insert link db failed"},
      {"/update-shareLink", "-d id=" + link + " -d name=admin -d validTime=3 -d edit=0 -d password=pw",
       "update share link(", "update link failed"},
      {"/delete-shareLink", "-d id=" + link + " -d name=admin", "delete share link(", "delete link failed"},
      {"/add-nodeMgmt", node, nullptr},
      {"/update-syncToken", "-d password=abcdefgh", nullptr, "write "},
      {"/add-file-sync-task", task, nullptr, "write "},
      {"/stop-global-file-sync", "-X POST", nullptr, "write "},
      {"/start-p2pServer", "-d lport=" + std::to_string(contest::FreePort()), nullptr},
      {"/start-p2pClient", "-d id=1", nullptr, "save config failed("},
      {"/update-p2pClient", "-d id=2 -d serverAddr=10.0.0.9:6999 -d token=tk", nullptr, "save config failed("},
      {"/start-p2pConnect", "-d id=0 -d name=pc -d lport=7001 -d cip=127.0.0.1 -d cport=80", nullptr,
       "save config failed("},
      {"/start-p2pListen", "-d id=0 -d name=pl -d lport=" + std::to_string(contest::FreePort()) +
                               " -d cip=127.0.0.1 -d cport=80", nullptr, "save config failed("},
  };
  Fill();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.args);
    const std::string before = StoreTexts();
    Reply r = svc_.As("admin", c.route, c.args);
    json j = r.Json();
    ASSERT_TRUE(j.is_object()) << r.status << " " << r.body;
    EXPECT_NE(j.value("errCode", -1), 0) << r.body;  // a change that was not saved is a failure
    EXPECT_EQ(j.value("errMsg", "").rfind(c.answer, 0), 0u) << r.body;
    EXPECT_FALSE(j.value("errMsg", "").empty()) << r.body;
    EXPECT_EQ(StoreTexts(), before);
    EXPECT_EQ(State(), initial);
    if (c.what) {
      EXPECT_TRUE(e2e::WaitUntil(
          [&] { return svc_.Output().find(std::string("content:") + c.what) != std::string::npos; }));
    }
  }
  // The running service is what the file says: the old passwords and the
  // old WebDAV access work, no proxy listens.
  EXPECT_TRUE(CanLogin("bob", "bob12345"));
  EXPECT_FALSE(CanLogin("bob", "changed99"));
  EXPECT_FALSE(CanLogin("carol", "carol123"));
  EXPECT_TRUE(CanLogin("admin", AdminPassword()));
  EXPECT_EQ(DavStatus("bob", "bob12345"), 207);
  EXPECT_FALSE(contest::Reachable(proxy_port_));
  EXPECT_FALSE(contest::Reachable(std::stoi(newPort)));
  EXPECT_FALSE(contest::Reachable(socks_port_));
  EXPECT_FALSE(contest::Reachable(nvs_port_));
  EXPECT_FALSE(contest::Reachable(br_port_));

  // After a restart nothing has changed.
  Empty();
  // Nothing refused was kept in memory either: with room the same additions pass.
  EXPECT_EQ(svc_.As("admin", "/add-nodeMgmt", node).body, R"({"errCode":0,"errMsg":"success"})");
  EXPECT_EQ(svc_.As("admin", "/add-file-sync-task", task).Json()["errCode"], 0);
  EXPECT_EQ(svc_.As("admin", "/start-p2pClient", "-d id=1").body, R"({"errCode":0,"errMsg":"success"})");
  Restart();
  ASSERT_TRUE(contest::WaitUntil([&] { return DavStatus("bob", "bob12345") == 207; }, 60s)) << svc_.Output();
  EXPECT_EQ(State(), initial);
  EXPECT_TRUE(CanLogin("bob", "bob12345"));

  // With room again a deletion is stored, and the account stays deleted.
  Reply del = svc_.As("admin", "/delete-userinfo?name=carl", "-X DELETE");
  EXPECT_EQ(del.body, R"({"errCode":0,"errMsg":"success"})");
  Restart();
  EXPECT_FALSE(CanLogin("carl", "carl1234"));
  EXPECT_EQ(State()["users"].size(), 2u);
}

}  // namespace
