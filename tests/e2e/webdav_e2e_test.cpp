// The WebDAV service of the real binary, driven by curl: the gate's answers
// (credentials, the folder page, read-only and no-delete rights, the
// multi-root top level, unclean paths, slowed password guessing), the
// start-up step's port fix-up and search, and the console's WebDAV routes
// with what they store.
#include <gtest/gtest.h>

#include "console_harness.h"

namespace {

using contest::Quote;
using contest::Reply;
using contest::Service;
using json = contest::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string AdminPassword() {
  const char* p = std::getenv("NV_DEFAULT_ADMIN_PASSWORD");
  return p ? p : "";
}

constexpr const char* kPass = "Dav-Secret-42";

json Account(const std::string& name, const std::string& dir, bool on, bool readOnly = false, bool noDelete = false) {
  return {{"username", name},   {"password", e2e::Md5(kPass)}, {"IsAdmin", false},
          {"webdavSwitch", on}, {"webdavDir", dir},            {"readOnly", readOnly},
          {"webdavNoDeleteAtr", noDelete}};
}

class WebdavE2ETest : public ::testing::Test {
 protected:
  // Starts the program with the WebDAV service on over http and the accounts
  // writer (one folder), reader (read-only), keeper (no delete), multi (two
  // folders a and b) and off (switch off).
  void StartWithAccounts(const std::function<void(json&)>& more = {}) {
    for (const char* d : {"one", "multi/a", "multi/b"}) fs::create_directories(Files() / d);
    e2e::WriteText(Files() / "one" / "f.txt", "file one\n");
    e2e::WriteText(Files() / "multi" / "a" / "in-a.txt", "in a\n");
    dav_port_ = contest::FreePort();
    const std::string one = (Files() / "one").string();
    const std::string multi = (Files() / "multi" / "a").string() + "|" + (Files() / "multi" / "b").string();
    svc_.StartWith([&](json& cfg) {
      cfg["dav"] = {{"port", dav_port_}, {"flag", true}, {"protocol", "http"}};
      cfg["user"] = json::array({Account("writer", one, true), Account("reader", one, true, true),
                                 Account("keeper", one, true, false, true), Account("multi", multi, true),
                                 Account("off", one, false)});
      if (more) more(cfg);
    });
    ASSERT_TRUE(svc_.WaitLogged("Dav Server run " + std::to_string(dav_port_))) << svc_.Output();
  }
  fs::path Files() const { return svc_.Dir() / "files"; }
  std::string Dav(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(dav_port_) + path; }
  // A request to the WebDAV port as `user` (empty: no credentials) from `from`.
  Reply As(const std::string& user, const std::string& args, const std::string& path,
           const std::string& password = kPass, const std::string& from = "127.0.0.2") const {
    std::string creds = user.empty() ? "" : "-u " + Quote(user + ":" + password) + " ";
    return svc_.Curl(creds + args + " " + Quote(Dav(path)), from);
  }
  json Post(const std::string& path, const std::string& fields = "-X POST") {
    return svc_.As("admin", path, fields).Json();
  }
  Service svc_;
  int dav_port_ = 0;
};

TEST_F(WebdavE2ETest, CredentialsAreCheckedAndNeverLogged) {
  StartWithAccounts();
  Reply none = As("", "", "/f.txt");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.Header("WWW-Authenticate"), "Basic realm=\"Restricted\"");
  EXPECT_EQ(none.body, "");

  struct Case {
    const char* name;
    std::string user, password, body, logUser, logText;
  };
  const std::vector<Case> cases = {
      {"unknown name", "ghost", kPass, "username unexist!\n", "webdav", "[webdav]username(ghost) unexist"},
      {"switch off", "off", kPass, "username unexist!\n", "webdav", "[webdav]username(off) unexist"},
      {"wrong password", "writer", "Wrong-Guess-1", "password error!\n", "writer",
       "[webdav]username(writer) password error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = As(c.user, "", "/f.txt", c.password);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.Has("WWW-Authenticate"));
    EXPECT_TRUE(svc_.Logged(c.logUser, c.logText)) << svc_.Output();
  }
  Reply ok = As("writer", "", "/f.txt");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "file one\n");
  const std::string out = svc_.Output();
  for (const std::string& secret : {std::string(kPass), std::string("Wrong-Guess-1"), e2e::Md5(kPass),
                                    e2e::Md5("Wrong-Guess-1")}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

TEST_F(WebdavE2ETest, GuessingIsSlowedPerSourceOnly) {
  StartWithAccounts();
  // The first failures are answered at once; then the guesser waits, a
  // second after the fourth. On a busy machine the next try may come later
  // than that: then it is checked like any other.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(As("writer", "", "/f.txt", "guess" + std::to_string(i)).status, 401) << i;
  const auto fourthSent = std::chrono::steady_clock::now();
  EXPECT_EQ(As("writer", "", "/f.txt", "guess3").status, 401);
  Reply slowed = As("writer", "", "/f.txt");
  if (std::chrono::steady_clock::now() - fourthSent < std::chrono::milliseconds(900)) {
    EXPECT_EQ(slowed.status, 429) << "even the right password waits once the source is slowed";
  } else {
    EXPECT_TRUE(slowed.status == 429 || slowed.status == 200) << slowed.status;
  }
  if (slowed.status == 429) {
    EXPECT_FALSE(slowed.Header("Retry-After").empty());
  }
  // The owner on another address is not held up by the guesser.
  Reply owner = As("writer", "", "/f.txt", kPass, "127.0.0.3");
  EXPECT_EQ(owner.status, 200);
  EXPECT_EQ(owner.body, "file one\n");
  // Once the short delay has passed the guesser's next password is checked again.
  EXPECT_TRUE(contest::WaitUntil([&] { return As("writer", "", "/f.txt").status == 200; }, 30s));
}

TEST_F(WebdavE2ETest, GuessesThroughTheProxyNeverHoldUpAnotherAccount) {
  const int proxy = contest::FreePort();
  StartWithAccounts([&](json& cfg) {
    cfg["proxy"] = {{"ip", "127.0.0.1"}, {"port", proxy}, {"username", ""}, {"password", ""}, {"switch", true}};
  });
  ASSERT_TRUE(contest::WaitUntil([&] { return contest::Reachable(proxy); })) << svc_.Output();
  // Every client of the proxy reaches the WebDAV port from the proxy's address.
  auto viaProxy = [&](const std::string& user, const std::string& password) {
    return svc_.Curl("-x " + Quote("http://127.0.0.1:" + std::to_string(proxy)) + " -u " +
                     Quote(user + ":" + password) + " " + Quote(Dav("/f.txt")));
  };
  ASSERT_EQ(viaProxy("reader", kPass).status, 200);
  // The guesser goes on until it has to wait a while...
  Reply slowed;
  ASSERT_TRUE(contest::WaitUntil([&] {
    slowed = viaProxy("writer", "a-guess");
    if (slowed.status != 429) return false;
    const int wait = std::atoi(slowed.Header("Retry-After").c_str());
    if (wait >= 2) return true;
    std::this_thread::sleep_for(std::chrono::seconds(wait));
    return false;
  }, 60s)) << slowed.status << " " << slowed.body;
  // ...while another account behind the same proxy is let in at once.
  Reply other = viaProxy("reader", kPass);
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(other.body, "file one\n");
}

TEST_F(WebdavE2ETest, FoldersGetThePageNeverAListing) {
  StartWithAccounts();
  const std::string page =
      "<pre>\n 验证成功！！！\n\n 可通过webdav客户端软件访问！\n\n"
      " 如需通过浏览器访问用户目录，可通过norvane主页面输入用户名和密码\n";
  struct Case {
    const char* user;
    const char* path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"writer", "/", page + "</pre>\n"},
      {"multi", "/", page + "\n</pre>\n"},
      {"multi", "/a/", page + "</pre>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.path);
    Reply r = As(c.user, "", c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(As("multi", "", "/a/in-a.txt").body, "in a\n");
  // An unclean path is sent to its clean form before any credentials are asked for.
  Reply moved = As("", "--path-as-is", "/x/../f.txt");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/f.txt");
  Reply doubled = As("", "--path-as-is", "//a//b/");
  EXPECT_EQ(doubled.status, 301);
  EXPECT_EQ(doubled.Header("Location"), "/a/b/");
}

TEST_F(WebdavE2ETest, RightsAndTheMultiRootTopLevel) {
  StartWithAccounts();
  const std::string copyTo = "-H " + Quote("Destination: " + Dav("/g.txt"));
  const std::string lockBody =
      "-H 'Content-Type: text/xml' --data '<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>"
      "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>'";
  const std::string patch =
      "--data '<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>"
      "<D:displayname>x</D:displayname></D:prop></D:set></D:propertyupdate>'";
  struct Case {
    const char* user;
    std::string args, path;
    int status;
    std::string body;  // "" with a status below 400: not compared
  };
  const std::string ro = "WebDAV is read only!\n";
  const std::vector<Case> cases = {
      {"reader", "-X PUT --data x", "/new.txt", 400, ro},
      {"reader", "-X COPY " + copyTo, "/f.txt", 400, ro},
      {"reader", "-X MOVE " + copyTo, "/f.txt", 400, ro},
      {"reader", "-X MKCOL", "/d", 400, ro},
      {"reader", "-X DELETE", "/f.txt", 400, ro},
      {"reader", "-X PROPPATCH " + patch, "/f.txt", 400, ro},
      {"reader", "-X LOCK " + lockBody, "/f.txt", 400, ro},
      {"reader", "-X PROPFIND -H 'Depth: 0'", "/f.txt", 207, ""},
      {"reader", "-I", "/f.txt", 200, ""},
      {"reader", "-X OPTIONS", "/", 200, ""},
      {"reader", "-X UNLOCK -H 'Lock-Token: <opaquelocktoken:none>'", "/f.txt", 409, ""},
      {"keeper", "-X DELETE", "/f.txt", 400, "WebDAV delete permission denied!\n"},
      {"keeper", "-X COPY " + copyTo, "/f.txt", 201, ""},
      {"keeper", "-X MOVE -H " + Quote("Destination: " + Dav("/h.txt")), "/g.txt", 201, ""},
      {"multi", "-X PUT --data x", "/", 400, " Permission denied!\n"},
      {"multi", "-X PUT --data x", "/x", 400, " Permission denied!\n"},
      {"multi", "-X MKCOL", "/a", 400, " Permission denied!\n"},
      {"multi", "-X DELETE", "/a/", 400, " Permission denied!\n"},
      {"multi", "-X PUT --data x", "/a/new.txt", 201, ""},
      {"writer", "-X DELETE", "/h.txt", 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.args + " " + c.path);
    Reply r = As(c.user, c.args, c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  EXPECT_EQ(e2e::ReadText(Files() / "one" / "f.txt"), "file one\n");
  EXPECT_FALSE(fs::exists(Files() / "one" / "h.txt"));
  EXPECT_EQ(e2e::ReadText(Files() / "multi" / "a" / "new.txt"), "x");
  EXPECT_TRUE(svc_.Logged("reader", "[webdav] PUT /new.txt  error, read only."));
  EXPECT_TRUE(svc_.Logged("keeper", "[webdav] DELETE /f.txt  error, no delete permission!"));
  EXPECT_TRUE(svc_.Logged("multi", "[webdav] MKCOL /a failed, Permission denied!"));
  EXPECT_TRUE(svc_.Logged("multi", "[webdav] PUT /a/new.txt success"));
}

// Files larger than a body held in memory (50 MiB): a PUT streams into its
// file, one cut short leaves the old file and no temporary one, a locked
// file is refused before its body; GET sends the file back whole and in ranges.
TEST_F(WebdavE2ETest, LargeFilesStreamBothWays) {
  StartWithAccounts();
  std::string content(60 << 20, '\0');
  uint32_t seed = 7;
  for (char& c : content) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  const fs::path src = svc_.Dir() / "big-src.bin";
  e2e::WriteText(src, content);
  const fs::path stored = Files() / "one" / "big.bin";

  Reply put = As("writer", "-T " + Quote(src.string()), "/big.bin");
  EXPECT_EQ(put.status, 201) << put.body;
  EXPECT_FALSE(put.Header("ETag").empty());
  EXPECT_TRUE(e2e::ReadText(stored) == content) << "the stored file differs";

  Reply get = As("writer", "", "/big.bin");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.Header("ETag"), put.Header("ETag"));
  EXPECT_TRUE(get.body == content) << get.body.size() << " bytes came back";
  Reply part = As("writer", "-H 'Range: bytes=1000001-3000000'", "/big.bin");
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == content.substr(1000001, 2000000)) << part.body.size() << " bytes came back";

  // A body that breaks off after 8 MB of the 60 MiB it announced.
  const std::string cut =
      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(dav_port_) +
      "; auth=$(printf %s " + Quote(std::string("writer:") + kPass) + " | base64 -w0); " +
      "printf 'PUT /big.bin HTTP/1.1\\r\\nHost: h\\r\\nAuthorization: Basic %s\\r\\nContent-Length: " +
      std::to_string(content.size()) + "\\r\\n\\r\\n' \"$auth\" >&3; head -c 8000000 /dev/zero >&3; exec 3>&-";
  e2e::RunCommand("bash -c " + Quote(cut));
  EXPECT_TRUE(e2e::WaitUntil([&] {
    for (const auto& e : fs::directory_iterator(Files() / "one"))
      if (e.path().filename().string().rfind(".davput-", 0) == 0) return false;
    return true;
  })) << "the temporary file of the broken PUT stays";
  EXPECT_TRUE(e2e::ReadText(stored) == content) << "a broken PUT changed the file";

  // Locked by another: refused before the body, which is never taken.
  const std::string lockBody =
      "-H 'Content-Type: text/xml' --data '<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>"
      "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>'";
  ASSERT_EQ(As("writer", "-X LOCK " + lockBody, "/big.bin").status, 200);
  Reply locked = As("writer", "-T " + Quote(src.string()), "/big.bin");
  EXPECT_EQ(locked.status, 423);
  EXPECT_TRUE(e2e::ReadText(stored) == content);
}

// The start-up step: an invalid port becomes 8900, a taken one moves up, both saved.
TEST_F(WebdavE2ETest, StartUpFixesAndSearchesThePort) {
  if (!e2e::kIsolated) GTEST_SKIP() << "needs a network namespace of its own for port 8900";
  for (int configured : {0, 70000}) {
    SCOPED_TRACE(configured);
    contest::PortBlocker taken(8900);
    ASSERT_TRUE(taken.ok());
    svc_.StartWith([&](json& cfg) { cfg["dav"] = {{"port", configured}, {"flag", true}, {"protocol", "http"}}; });
    ASSERT_TRUE(svc_.WaitLogged("Dav Server run 8901")) << svc_.Output();
    EXPECT_TRUE(e2e::WaitUntil(
        [&] { return svc_.Output().find("davPort " + std::to_string(configured) + " Invalid， set 8900 ") != std::string::npos; }));
    EXPECT_TRUE(e2e::WaitUntil([&] { return svc_.Output().find("Try davPort 8901") != std::string::npos; }));
    EXPECT_EQ(svc_.Config()["dav"]["port"], 8901);
    EXPECT_TRUE(contest::Reachable(8901));
    svc_.Stop();
    e2e::WriteText(svc_.Out(), "");
  }
  // No free port up to 65535: the program ends with status 1.
  contest::PortBlocker last(65535);
  ASSERT_TRUE(last.ok());
  svc_.StartWith([&](json& cfg) { cfg["dav"] = {{"port", 65535}, {"flag", true}, {"protocol", "http"}}; });
  EXPECT_EQ(svc_.WaitExit(), 1) << svc_.Output();
  EXPECT_TRUE(e2e::WaitUntil([&] { return svc_.Output().find("Try davPort 65536") != std::string::npos; }));
}

TEST_F(WebdavE2ETest, ConsoleRoutesStartStopAndAccounts) {
  fs::create_directories(Files() / "one");
  dav_port_ = contest::FreePort();
  svc_.StartWith([&](json& cfg) {
    cfg["dav"] = {{"port", dav_port_}, {"flag", false}, {"protocol", "https"}};
    cfg["user"] = json::array({Account("bob", (Files() / "one").string(), false)});
  });
  ASSERT_EQ(svc_.Login("admin", AdminPassword()).Json()["errCode"], 0);
  json info = svc_.As("admin", "/get-webdav").Json();
  EXPECT_EQ(info["errCode"], 0);
  EXPECT_EQ(info["status"], false);
  EXPECT_EQ(info["flag"], false);
  EXPECT_EQ(info["isHttps"], true);
  EXPECT_EQ(info["port"], dav_port_);
  ASSERT_TRUE(info["user"].is_array());
  for (const json& u : info["user"]) EXPECT_FALSE(u.contains("password")) << u.dump();

  const std::string port = std::to_string(dav_port_);
  struct Refusal {
    std::string fields;
    std::string msg;
  };
  const std::vector<Refusal> refusals = {
      {"-d port=0 -d protocol=http", "invalid(0)"},
      {"-d port=65536 -d protocol=http", "invalid(65536)"},
      {"-d port=80a -d protocol=http", "illegal symbol(80a)"},
      {"-d port=" + port + " -d protocol=HTTPS", "protocol(HTTPS) is error"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.fields);
    json j = Post("/start-webdav", r.fields);
    EXPECT_EQ(j["errCode"], 1);
    EXPECT_EQ(j["errMsg"], r.msg);
  }
  // https without conf/cert.pem and conf/key.pem: failed, one line naming both.
  json noCert = Post("/start-webdav", "-d port=" + port + " -d protocol=https");
  EXPECT_EQ(noCert["errCode"], 1);
  EXPECT_EQ(noCert["errMsg"], "failed");
  {
    // The log writer may hold the line a moment after the answer.
    const std::string want = "dav https server run error(" + port + ")";
    std::string out;
    EXPECT_TRUE(contest::WaitUntil([&] { return (out = svc_.Output()).find(want) != std::string::npos; }));
    const size_t at = out.find(want);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find("conf/cert.pem"), std::string::npos) << line;
    EXPECT_NE(line.find("conf/key.pem"), std::string::npos) << line;
  }
  EXPECT_FALSE(svc_.As("admin", "/get-webdav").Json()["status"]);

  // Over http (the form's empty port takes the configured one), then again on the same port.
  for (const char* round : {"start", "restart"}) {
    SCOPED_TRACE(round);
    json j = Post("/start-webdav", "-d port= -d protocol=http");
    EXPECT_EQ(j["errCode"], 0) << j.dump();
    EXPECT_EQ(j["errMsg"], "success");
    EXPECT_TRUE(contest::Reachable(dav_port_));
  }
  json cfg = svc_.Config();
  EXPECT_EQ(cfg["dav"]["flag"], true);
  EXPECT_EQ(cfg["dav"]["protocol"], "http");
  EXPECT_TRUE(svc_.Logged("admin", "start webdav(" + port + ", http) success"));

  // A move to a taken port is refused before the running server is touched.
  const int busy = contest::FreePort();
  {
    contest::PortBlocker hold(busy);
    json j = Post("/start-webdav", "-d port=" + std::to_string(busy) + " -d protocol=http");
    EXPECT_EQ(j["errMsg"], "port already in use(" + std::to_string(busy) + ")");
    EXPECT_TRUE(svc_.As("admin", "/get-webdav").Json()["status"]);
  }

  // Accounts: bob gets WebDAV through the console and loses it again.
  EXPECT_EQ(As("bob", "", "/").body, "username unexist!\n");
  json upd = Post("/update-webdavUser", "--data-urlencode " + Quote("username=bob") + " --data-urlencode " +
                                            Quote("rootDir=" + (Files() / "one").string() + "/") +
                                            " -d readOnly=yes -d noDeleteStr=no");
  EXPECT_EQ(upd["errCode"], 0) << upd.dump();
  EXPECT_EQ(As("bob", "", "/").status, 200);
  EXPECT_EQ(As("bob", "-X MKCOL", "/d").body, "WebDAV is read only!\n");
  // A restart on the same port fills the table afresh: bob stays in.
  EXPECT_EQ(Post("/start-webdav", "-d port=" + port + " -d protocol=http")["errCode"], 0);
  EXPECT_EQ(As("bob", "", "/").status, 200);
  json stored = svc_.Config()["user"];
  bool found = false;
  for (const json& u : stored) {
    if (u["username"] != "bob") continue;
    found = true;
    EXPECT_EQ(u["webdavDir"], (Files() / "one").string());
    EXPECT_EQ(u["webdavSwitch"], true);
    EXPECT_EQ(u["readOnly"], true);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(Post("/update-webdavUser", "-d username= -d rootDir=/x")["errMsg"], "name is null");
  EXPECT_EQ(Post("/update-webdavUser", "-d username=bob -d rootDir=")["errMsg"], "rootDir is null");
  json off = Post("/stop-webdavUser", "-d username=bob");
  EXPECT_EQ(off["errCode"], 0) << off.dump();
  EXPECT_EQ(As("bob", "", "/").body, "username unexist!\n");
  EXPECT_EQ(Post("/stop-webdavUser", "-d username=")["errMsg"], "name is null");

  // Stop, then stop again.
  json stop = Post("/stop-webdav");
  EXPECT_EQ(stop["errCode"], 0);
  EXPECT_EQ(stop["errMsg"], "success");
  EXPECT_FALSE(contest::Reachable(dav_port_));
  EXPECT_EQ(svc_.Config()["dav"]["flag"], false);
  json again = Post("/stop-webdav");
  EXPECT_EQ(again["errCode"], 1);
  EXPECT_EQ(again["errMsg"], "already stop");
  EXPECT_TRUE(svc_.Logged("admin", "stop webdav, service already stop"));
}

}  // namespace
