// The mapping and relay-server console from the real binary, with curl: one
// copy runs the relay directory, its own tunnel server registered there, and
// selects that server as its relay ("connect self success"), so that a
// mapping added from the console carries traffic through the node itself.
// Every route's texts and codes, who may call it, the page data (sorted rows,
// names cut to 11 bytes, tokens for administrators only) and the files the
// actions leave in conf/norvane.cfg.
#include <gtest/gtest.h>

#include "console_harness.h"

namespace {

using contest::json;
using contest::Quote;
using contest::Reply;
using contest::Service;
using contest::WaitUntil;
using namespace std::chrono_literals;

// SetUp gives this value to both sides: as admin.DCToken, which the node presents, and as
// BRServer.token, which its own directory expects. Changing it on one side alone makes the
// directory refuse the node, as the end of MappingRoutesAndLocalServer shows.
constexpr const char* kDirToken = "mapDirTok0123";
// The directory knows the node as its name's first 11 bytes and the node's
// identity: "Nselfrelay-" + 32 hex digits, shown as "Nselfrelay-".
constexpr const char* kSelfName = "Nselfrelay-long";
// Exactly 11 bytes, the length names are cut to. OwnRow uses it as a prefix, because the 32 digits
// after it are not known to the test in advance.
constexpr const char* kShown = "Nselfrelay-";
constexpr const char* kSelfToken = "selfTok1";
// Appears in two forms: SetUp stores it as plain text and the page's top-level SecondToken shows
// it so to the administrator, while the directory row carries its MD5, and /select-server expects
// the MD5 too.
constexpr const char* kSecond = "sec2pass";

// An unset variable becomes an empty string, since building a std::string from a null pointer is
// undefined behaviour.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A refused browser call gets a whole page with status 200, not an error status, so the title is
// what tells the outcomes apart.
bool IsLoginPage(const Reply& r) { return r.status == 200 && r.body.find("<title>登陆") != std::string::npos; }
bool IsFilePage(const Reply& r) { return r.status == 200 && r.body.find("<title>文件管理</title>") != std::string::npos; }

// GoogleTest builds a new fixture for each TEST_F, so every test here has its own service, ports,
// configuration and web server, and what one test stores does not reach the next. The helpers take
// a user name and reuse the session that SetUp opened for it.
class MappingConsoleTest : public ::testing::Test {
 protected:
  // The ports are picked first because the configuration names them, then the web server and the
  // service start, then both users log in. A failed ASSERT here keeps the test body from running,
  // but TearDown still runs.
  void SetUp() override {
    dirPort_ = contest::FreePort();
    ctlPort_ = contest::FreePort();
    // A small web server the mappings publish.
    contest::WriteText(svc_.Dir() / "www" / "hello.txt", "hello through the console's mapping\n");
    webPort_ = contest::FreePort();
    web_ = e2e::Spawn(svc_.Dir().string(), (svc_.Dir() / "web.log").string(),
                      {"python3", "-m", "http.server", std::to_string(webPort_), "--bind", "127.0.0.1", "--directory",
                       (svc_.Dir() / "www").string()});
    svc_.StartWith([&](json& cfg) {
      cfg["admin"]["DCIpAddr"] = "127.0.0.1";
      // The directory's port is kept as text under "admin" but as a number under "BRServer" and
      // "nvs"; the later checks of DCPort compare with a string for the same reason.
      cfg["admin"]["DCPort"] = std::to_string(dirPort_);
      cfg["admin"]["DCToken"] = kDirToken;
      cfg["BRServer"] = {{"port", dirPort_}, {"status", true}, {"token", kDirToken}};
      cfg["nvs"] = {{"name", kSelfName}, {"ip", "127.0.0.1"}, {"port", ctlPort_}, {"token", kSelfToken},
                    {"switch", true}, {"global", "on"}, {"maxConnectNum", 10}, {"remark", "own relay"},
                    {"secondToken", kSecond}};
      // A saved choice the directory does not list: its address is set, but
      // no relay is chosen.
      cfg["target"] = {{"name", "ghost"}, {"ip", "127.0.0.9"}, {"port", 1}, {"token", "ghosttok"}};
      // An account without administrator rights, so that the tests can tell "not logged in" from
      // "logged in but not allowed". The configuration holds the MD5 of the password, while Login
      // is given the plain one.
      cfg["user"] = json::array({{{"username", "nora"},
                                  {"password", contest::Md5("nora12345")},
                                  {"IsAdmin", false},
                                  {"localFileSwitch", true},
                                  {"localFileDir", "C:" + svc_.Dir().string()}}});
    });
    ASSERT_TRUE(svc_.Running()) << svc_.Output();
    // Both servers come up on their own time, so the wait comes before any request depends on
    // them. The tunnel server's port is not waited for here: tests that need it poll the page
    // until its row is listed.
    ASSERT_TRUE(WaitUntil([&] { return contest::Reachable(dirPort_) && contest::Reachable(webPort_); }, 60s))
        << svc_.Output();
    // The sessions are opened here because Call just hands curl a user's cookie jar and does not
    // log in by itself.
    ASSERT_EQ(svc_.Login("admin", Env("NV_DEFAULT_ADMIN_PASSWORD")).Json()["errCode"], 0);
    ASSERT_EQ(svc_.Login("nora", "nora12345").Json()["errCode"], 0);
  }
  // Runs after a fatal failure in SetUp as well, so the Python server does not outlive the test.
  void TearDown() override { e2e::KillGroup(web_); }

  // A call as `user` ("" without a session); `args` are curl's.
  Reply Call(const std::string& user, const std::string& args) const {
    // With a user, curl reads the cookies from the jar and writes them back, so a cookie the
    // service renews is used by the next call. An empty user sends no cookie at all, which is how
    // the tests call without a session.
    const std::string jar = user.empty() ? "" : "-b " + Quote(svc_.Jar(user)) + " -c " + Quote(svc_.Jar(user)) + " ";
    return svc_.Curl("--max-time 60 " + jar + args);
  }
  // Splits the form at '&' and passes every field to curl's --data-urlencode, which encodes what
  // follows the first '='. "name=a1&flag=off" becomes two arguments; "name=" sends an empty value.
  // A value therefore cannot contain '&'. The default "x=1" is there to make curl send a POST:
  // with no data argument it would send a GET.
  Reply Post(const std::string& user, const std::string& path, const std::string& form = "x=1") const {
    std::string args;
    std::stringstream in(form);
    for (std::string field; std::getline(in, field, '&');) args += "--data-urlencode " + Quote(field) + " ";
    return Call(user, args + Quote(svc_.Url(path)));
  }
  Reply Get(const std::string& user, const std::string& path) const { return Call(user, Quote(svc_.Url(path))); }
  json Page(const std::string& user = "admin", const std::string& scope = "") const {
    return Get(user, "/get-server" + (scope.empty() ? "" : "?scope=" + scope)).Json();
  }
  // The page row of the node's own tunnel server, or null.
  static json OwnRow(const json& page) {
    // "data" is null, not an empty array, when the list could not be had or the client is closed,
    // so the type is checked before the loop.
    if (page["data"].is_array())
      for (const auto& r : page["data"])
        if (r["Name"].get<std::string>().rfind(kShown, 0) == 0) return r;
    // Becomes a JSON null, which callers test with is_null() while they wait for the node to
    // register.
    return nullptr;
  }
  std::string AddForm(const std::string& name, int target, int port) const {
    return "name=" + name + "&targetIP=127.0.0.1&targetPort=" + std::to_string(target) +
           "&mappingPort=" + std::to_string(port);
  }
  json MappingPage() const { return Get("admin", "/mapping/api").Json(); }
  // Gives an empty string when the mapping is not listed, which differs from every status the
  // tests expect, "not connect" included. It fetches the page anew on each call, so it can be
  // polled inside WaitUntil.
  std::string Result(const std::string& name) const {
    json m = MappingPage();
    if (m["data"].is_array())
      for (const auto& r : m["data"])
        if (r["name"] == name) return r["result"];
    return "";
  }

  Service svc_;
  // ctlPort_ is where the node's own tunnel server listens (nvs.port); it is also the port
  // expected under "target" once the node selects itself.
  int dirPort_ = 0, ctlPort_ = 0, webPort_ = 0;
  pid_t web_ = -1;
};

// Calls each route with too few rights and checks which of three refusals comes back. The POSTs
// carry just the default "x=1", so a route that looked at its parameters before the caller's
// rights would answer something like "name is null" and fail here.
TEST_F(MappingConsoleTest, WhoMayCallEachRoute) {
  struct Case {
    std::string user, method, path;
    std::string want;  // "login", "files", or the JSON answer
  };
  // Compared byte for byte with the body. dump() writes no spaces and sorts the keys, so the
  // expected text is {"errCode":1,"errMsg":"not login"}. /mapping/api is the one route in the
  // table that refuses with JSON instead of a page.
  const std::string notLogin = json{{"errCode", 1}, {"errMsg", "not login"}}.dump();
  const std::string notAdmin = json{{"errCode", 1}, {"errMsg", "not admin"}}.dump();
  const Case cases[] = {
      {"", "GET", "/server", "login"},
      {"", "GET", "/", "login"},
      {"", "GET", "/get-server", "login"},
      {"", "GET", "/mapping/api", notLogin},
      {"", "GET", "/mapping/", "login"},
      {"", "POST", "/mapping", "login"},
      {"", "POST", "/select-server", "login"},
      {"", "POST", "/unselect-server", "login"},
      {"", "POST", "/update-brServer", "login"},
      {"", "POST", "/update-defaultBrServer", "login"},
      {"", "POST", "/close-brServer", "login"},
      {"", "POST", "/start-nvs", "login"},
      {"nora", "GET", "/server", "files"},
      {"nora", "GET", "/", "files"},
      {"nora", "GET", "/mapping/api", notAdmin},
      {"nora", "GET", "/mapping/", "files"},
      {"nora", "POST", "/mapping", "files"},
      {"nora", "POST", "/stop-mapping", "files"},
      {"nora", "POST", "/select-server", "files"},
      {"nora", "POST", "/unselect-server", "files"},
      {"nora", "POST", "/update-brServer", "files"},
      {"nora", "POST", "/update-defaultBrServer", "files"},
      {"nora", "POST", "/close-brServer", "files"},
      {"nora", "POST", "/open-brServerService", "files"},
      {"nora", "POST", "/update-local-server", "files"},
      {"nora", "POST", "/stop-nvs", "files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + c.method + " " + c.path);
    Reply r = c.method == "GET" ? Get(c.user, c.path) : Post(c.user, c.path);
    if (c.want == "login") {
      EXPECT_TRUE(IsLoginPage(r)) << r.status << " " << r.body.substr(0, 300);
    } else if (c.want == "files") {
      EXPECT_TRUE(IsFilePage(r)) << r.status << " " << r.body.substr(0, 300);
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
  EXPECT_TRUE(svc_.WaitLogged("not Login"));
  EXPECT_TRUE(svc_.WaitLogged("not Admin"));
  // The refused calls changed nothing.
  EXPECT_EQ(svc_.Config()["nvs"]["switch"], true);
  // The "target" that SetUp writes has no isClose key, so the value was added since. It must still
  // be false although /close-brServer was called twice above, once without a session and once as
  // nora.
  EXPECT_EQ(svc_.Config()["target"]["isClose"], false);

  // The page answers /mapping without the slash by sending the browser on.
  Reply moved = Get("admin", "/mapping");
  EXPECT_EQ(moved.status, 301);
  // A search, not an equality, so that a relative and an absolute Location both pass.
  EXPECT_NE(moved.Header("Location").find("/mapping/"), std::string::npos) << moved.headers;

  // The administrator's home is the relay-server page.
  Reply home = Get("admin", "/");
  // The same path gave the login page without a session and the file page to nora, so "/" depends
  // on who asks.
  EXPECT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("<title>服务端</title>"), std::string::npos) << home.body.substr(0, 300);
  EXPECT_TRUE(svc_.Logged("admin", "get mapping server list"));
}

// One long sequence in which every step needs the state left by the one before: a saved but
// unlisted relay, a mapping that cannot start, the node selected as its own relay, traffic,
// refusals while connected, then stop, unselect, close and reopen. Moving a step changes the
// expected answers.
TEST_F(MappingConsoleTest, RelayListTokensAndSelection) {
  // The node registered at its own directory and lists its tunnel server.
  ASSERT_TRUE(WaitUntil([&] { return !OwnRow(Page()).is_null(); }, 60s)) << Page().dump() << svc_.Output();
  json page = Page();
  const std::string self = page["Name"];  // as registered
  // 43 bytes: the 11 that remain of the configured name and 32 digits of identity. This full name
  // is what the selection below has to send; the short one is for display.
  EXPECT_EQ(self.size(), 11u + 32u) << self;
  EXPECT_EQ(OwnRow(page)["Name"], self);
  EXPECT_EQ(page["errCode"], 0);
  EXPECT_EQ(page["errMsg"], "ghost");  // the saved (but not listed) choice
  EXPECT_EQ(page["dataFlag"], true);
  EXPECT_EQ(page["dataMsg"], "success");
  EXPECT_EQ(page["SubName"], kShown);
  EXPECT_EQ(page["Port"], ctlPort_);
  EXPECT_EQ(page["PrivToken"], kSelfToken);
  EXPECT_EQ(page["SecondToken"], kSecond);
  // The two switches split one running server into public and private: "global" is "on" in the
  // configuration, so GlobalSwitch is true and LocalSwitch false. The other test clears "global"
  // and sees LocalSwitch true.
  EXPECT_EQ(page["GlobalSwitch"], true);
  EXPECT_EQ(page["LocalSwitch"], false);
  EXPECT_EQ(page["serverFlag"], true);
  json row = OwnRow(page);
  EXPECT_EQ(row["SubName"], kShown);
  EXPECT_EQ(row["PrivToken"], kSelfToken);
  EXPECT_EQ(row["SecondToken"], contest::Md5(kSecond));
  EXPECT_EQ(row["SecondTokenFlag"], true);
  // No row is marked, because the saved choice, "ghost", is not among the listed ones.
  EXPECT_EQ(row["SelectStatus"], false);
  EXPECT_EQ(row["Status"], true);
  // Another user reads the same list without any tunnel-server token.
  json other = Page("nora");
  EXPECT_EQ(other["PrivToken"], "");
  EXPECT_EQ(other["SecondToken"], "");
  EXPECT_EQ(other["isAdmin"], false);
  json otherRow = OwnRow(other);
  EXPECT_EQ(otherRow["PrivToken"], "");
  EXPECT_EQ(otherRow["SecondToken"], "");
  // The flag stays true although the token itself is blanked, so a user without rights still
  // learns that a second password is required.
  EXPECT_EQ(otherRow["SecondTokenFlag"], true);
  EXPECT_EQ(Page("admin", "all")["dataFlag"], true);

  // The saved address is set, so restart goes on to the start, which has no relay.
  EXPECT_EQ(Post("admin", "/restart-mapping", "flag=on").Json(),
            json({{"errCode", 0}, {"errMsg", "not choose server"}}));
  // No relay is chosen: a mapping is added but does not start.
  const int mport = contest::FreePort();
  // Code 0 means that the mapping was stored, not that it runs; its state is read from the result
  // column below.
  json added = Post("admin", "/mapping", AddForm("web", webPort_, mport)).Json();
  EXPECT_EQ(added, json({{"errCode", 0}, {"errMsg", "add web success!"}}));
  json mp = MappingPage();
  EXPECT_EQ(mp["flagChooseServer"], false);
  // Empty although the configuration holds an address for "ghost": the page head shows an address
  // once a relay is really chosen.
  EXPECT_EQ(mp["ipAddr"], "");
  EXPECT_EQ(Result("web"), "not connect");

  struct Case {
    std::string what, path, form;
    int code;
    std::string msg;
  };
  // The rows follow the order of the checks: a name is given, it is listed, the second password
  // matches. The success comes last because it changes the saved relay and starts the mapping.
  const Case selects[] = {
      {"empty name", "/select-server", "name=", 1, "name is null"},
      {"not listed", "/select-server", "name=nobody", 1, "not found name"},
      {"no second password", "/select-server", "name=" + self, 1, "second token error"},
      {"wrong second password", "/select-server", "name=" + self + "&secondToken=" + contest::Md5("wrong"), 1,
       "second token error"},
      {"the node's own server", "/select-server", "name=" + self + "&secondToken=" + contest::Md5(kSecond), 0,
       "connect self success"},
  };
  for (const Case& c : selects) {
    SCOPED_TRACE(c.what);
    json a = Post("admin", c.path, c.form).Json();
    EXPECT_EQ(a["errCode"], c.code) << a.dump();
    EXPECT_EQ(a["errMsg"], c.msg) << a.dump();
  }
  json target = svc_.Config()["target"];
  // The full registered name is stored, not the 11-byte form, and the address and port come from
  // the directory's list, since the request sent neither.
  EXPECT_EQ(target["name"], self);
  EXPECT_EQ(target["ip"], "127.0.0.1");
  EXPECT_EQ(target["port"], ctlPort_);

  // The selection started the mapping: status text, page head, traffic.
  const std::string success = "success(mappingport:" + std::to_string(mport) + ")";
  // No further call is made: choosing a relay also starts the mapping added earlier. The
  // connection is built after the answer, so the status is polled.
  ASSERT_TRUE(WaitUntil([&] { return Result("web") == success; }, 60s)) << MappingPage().dump() << svc_.Output();
  mp = MappingPage();
  EXPECT_EQ(mp["flagChooseServer"], true);
  EXPECT_EQ(mp["ipAddr"], "Nselfrelay-(127.0.0.1)");
  // The request enters at mport, goes through the node's own tunnel server and reaches the Python
  // server on webPort_, so the file's text proves the whole path, not just the status.
  Reply through = svc_.Curl(Quote("http://127.0.0.1:" + std::to_string(mport) + "/hello.txt"));
  EXPECT_EQ(through.body, "hello through the console's mapping\n");
  page = Page();
  EXPECT_EQ(OwnRow(page)["SelectStatus"], true);
  EXPECT_EQ(page["errMsg"], self);

  // While a mapping is connected the relay stays as it is.
  const std::string unstopped = "unstopped services, use 'nvcli service --stop --all'";
  // These rows also fix the order of the checks. The first sends no second password and still gets
  // the "unstopped" text, so connected mappings are looked at before the password; the second
  // shows that an empty name is rejected even earlier.
  const Case busy[] = {
      {"select", "/select-server", "name=" + self, 1, unstopped},
      {"select with an empty name", "/select-server", "name=", 1, "name is null"},
      {"unselect", "/unselect-server", "x=1", 1, unstopped},
      {"close", "/close-brServer", "x=1", 1, "请先停止所有端口映射服务"},
  };
  for (const Case& c : busy) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Post("admin", c.path, c.form).Json(), json({{"errCode", c.code}, {"errMsg", c.msg}}));
  }

  // Stopped mappings free the relay: unselect, then close and open the client.
  EXPECT_EQ(Post("admin", "/stop-mapping", "flag=on").Json(), json({{"errCode", 0}, {"errMsg", "success"}}));
  // Stopping ends in the background, so both the status and the listening port are awaited.
  // Unselecting earlier could still meet a connected mapping and be refused.
  ASSERT_TRUE(WaitUntil([&] { return Result("web") == "not connect"; }, 90s)) << MappingPage().dump();
  EXPECT_TRUE(WaitUntil([&] { return !contest::Reachable(mport); }, 90s));
  EXPECT_EQ(Post("admin", "/unselect-server").Json(), json({{"errCode", 0}, {"errMsg", "success"}}));
  EXPECT_EQ(svc_.Config()["target"]["name"], "");
  EXPECT_EQ(Post("admin", "/unselect-server").Json(), json({{"errCode", 1}, {"errMsg", "not choose server"}}));
  // Code 1 now, while the restart near the top got code 0: there the address of "ghost" was still
  // saved, here unselecting has dropped the choice.
  EXPECT_EQ(Post("admin", "/restart-mapping", "name=web&flag=off").Json(),
            json({{"errCode", 1}, {"errMsg", "not select server"}}));
  EXPECT_EQ(Post("admin", "/close-brServer").Json(), json({{"errCode", 0}, {"errMsg", "success"}}));
  EXPECT_EQ(svc_.Config()["target"]["isClose"], true);
  // A closed client is reported through dataFlag and dataMsg, and "data" is null, the case OwnRow
  // guards against.
  page = Page();
  EXPECT_EQ(page["dataFlag"], false);
  EXPECT_EQ(page["dataMsg"], "Server service has been shut down");
  EXPECT_TRUE(page["data"].is_null());
  EXPECT_EQ(Post("admin", "/open-brServerService").Json(), json({{"errCode", 0}, {"errMsg", "success"}}));
  EXPECT_EQ(svc_.Config()["target"]["isClose"], false);
  EXPECT_EQ(Page()["dataFlag"], true);
}

TEST_F(MappingConsoleTest, MappingRoutesAndLocalServer) {
  // Registered: the settings below are reported to the directory under the key.
  ASSERT_TRUE(WaitUntil([&] { return !OwnRow(Page()).is_null(); }, 60s)) << Page().dump() << svc_.Output();
  struct Case {
    std::string what, method, path, form;
    int code;
    std::string msg;
  };
  // Reserved early but put to use near the end, where PortBlocker occupies it to make a start
  // fail.
  const int blocked = contest::FreePort();
  // Runs from top to bottom, and rows lean on earlier ones: "add a1 again" fails because a1 was
  // just added, and the second delete because the first removed B1. Afterwards a1 alone is left.
  // The /update-brServer rows show its order of checks: address, port present, port digits, port
  // range, token, and last whether the local server still runs.
  const Case cases[] = {
      {"add B1", "POST", "/mapping", AddForm("B1", webPort_, contest::FreePort()), 0, "add B1 success!"},
      {"add a1", "POST", "/mapping", AddForm("a1", webPort_, contest::FreePort()), 0, "add a1 success!"},
      {"add a1 again", "POST", "/mapping", AddForm("a1", webPort_, contest::FreePort()), 1, "add a1 exist!"},
      {"target port no number", "POST", "/mapping", "name=x1&targetIP=127.0.0.1&targetPort=8o", 1,
       "parse data error"},
      {"update without a number", "POST", "/update-mapping", "name=a1&targetPort=x", 1, "parse data error"},
      {"update unknown", "POST", "/update-mapping", AddForm("zz9", webPort_, 0), 1, "name unexist"},
      {"restart both", "POST", "/restart-mapping", "name=a1&flag=on", 1, "name and all choose one setting error"},
      {"restart neither", "POST", "/restart-mapping", "flag=off", 1, "name and all choose one setting error"},
      {"stop unknown", "POST", "/stop-mapping", "name=nobody&flag=off", 1, "not found name"},
      {"stop one", "POST", "/stop-mapping", "name=a1&flag=off", 0, "success"},
      {"delete without name", "DELETE", "/mapping", "", 1, "name is null"},
      {"delete B1", "DELETE", "/mapping?name=B1", "", 0, "delete name:B1 success!"},
      {"delete B1 again", "DELETE", "/mapping?name=B1", "", 1, "name:B1 unexist!"},
      {"maxConnectNum 0", "POST", "/update-local-server", "maxConnectNum=0", 1, "maxConnectNum is error(1-999)"},
      {"maxConnectNum 1000", "POST", "/update-local-server", "maxConnectNum=1000", 1, "maxConnectNum is error(1-999)"},
      {"port 70000", "POST", "/update-local-server", "port=70000", 1, "invalid(70000)"},
      {"port with a letter", "POST", "/update-local-server", "port=168a8", 1, "illegal symbol(168a8)"},
      {"directory ip empty", "POST", "/update-brServer", "DCServerIP=&DCServerPort=1", 1, "IP is null"},
      {"directory port empty", "POST", "/update-brServer", "DCServerIP=127.0.0.1", 1, "port is null"},
      {"directory port letters", "POST", "/update-brServer", "DCServerIP=127.0.0.1&DCServerPort=9x", 1,
       "illegal symbol(9x)"},
      {"directory port 70000", "POST", "/update-brServer", "DCServerIP=127.0.0.1&DCServerPort=70000", 1,
       "invalid(70000)"},
      {"directory token empty", "POST", "/update-brServer", "DCServerIP=127.0.0.1&DCServerPort=99", 1,
       "Token is null"},
      {"directory while the local server runs", "POST", "/update-brServer",
       "DCServerIP=127.0.0.1&DCServerPort=99&DCServerToken=abc", 1, "请关闭本地服务器"},
      {"default directory while the local server runs", "POST", "/update-defaultBrServer", "x=1", 1,
       "请关闭本地服务器"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A DELETE carries the name in the query string and has no body, so it skips Post and its
    // form.
    Reply r = c.method == "DELETE" ? Call("admin", "-X DELETE " + Quote(svc_.Url(c.path))) : Post("admin", c.path, c.form);
    json a = r.Json();
    EXPECT_EQ(a["errCode"], c.code) << r.body;
    EXPECT_EQ(a["errMsg"], c.msg) << r.body;
  }
  EXPECT_TRUE(svc_.Logged("admin", "stop mapping(nobody) failed(not found name)"));
  EXPECT_TRUE(svc_.Logged("admin", "delete mapping(B1) success"));
  // The refused settings stored nothing.
  json nvs = svc_.Config()["nvs"];
  // The refused rows tried 0 and 1000 connections and two bad ports; the values from SetUp must
  // have survived all of them.
  EXPECT_EQ(nvs["port"], ctlPort_);
  EXPECT_EQ(nvs["maxConnectNum"], 10);
  EXPECT_EQ(svc_.Config()["admin"]["DCToken"], kDirToken);

  // Rows sorted by name in byte order.
  EXPECT_EQ(Post("admin", "/mapping", AddForm("B1", webPort_, contest::FreePort())).Json()["errCode"], 0);
  json rows = MappingPage()["data"];
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  // B1 was deleted and added again after a1, so the order of adding would put it second. Bytes put
  // it first: 'B' is 0x42 and 'a' is 0x61, whereas an order that ignores case would start with a1.
  EXPECT_EQ(rows[0]["name"], "B1");
  EXPECT_EQ(rows[1]["name"], "a1");

  // Settings without "global": stored empty, the server restarts on the new port.
  const int newCtl = contest::FreePort();
  json upd = Post("admin", "/update-local-server",
                  "ip=127.0.0.1&token=newTok12&port=" + std::to_string(newCtl) + "&maxConnectNum=20&remark=r2")
                 .Json();
  EXPECT_EQ(upd, json({{"errCode", 0}, {"errMsg", "success"}}));
  nvs = svc_.Config()["nvs"];
  EXPECT_EQ(nvs["global"], "");
  EXPECT_EQ(nvs["token"], "newTok12");
  // Leaving a field out clears it: the request has no secondToken, so the one from SetUp is gone,
  // just as "global" is.
  EXPECT_EQ(nvs["secondToken"], "");
  EXPECT_EQ(nvs["maxConnectNum"], 20);
  EXPECT_EQ(nvs["port"], newCtl);
  // Both halves matter: the new port alone would not show that the old listener was closed.
  EXPECT_TRUE(WaitUntil([&] { return contest::Reachable(newCtl) && !contest::Reachable(ctlPort_); }, 90s));
  EXPECT_EQ(Page()["LocalSwitch"], true);  // on, and not global: private

  // Stop, then a start while another program holds the port.
  EXPECT_EQ(Post("admin", "/stop-nvs").Json(), json({{"errCode", 0}, {"errMsg", "success"}}));
  EXPECT_EQ(svc_.Config()["nvs"]["switch"], false);
  // Stopping a stopped server is no error: code 0 again, with a different text.
  EXPECT_EQ(Post("admin", "/stop-nvs").Json(), json({{"errCode", 0}, {"errMsg", "already stop service"}}));
  {
    // With the server stopped, new settings are stored without starting it. The port therefore
    // stays free for the PortBlocker created next, whose ok() is asserted.
    EXPECT_EQ(Post("admin", "/update-local-server", "ip=127.0.0.1&token=newTok12&port=" + std::to_string(blocked) +
                                                          "&maxConnectNum=20")
                  .Json()["errCode"],
              0);
    // Has to come after the settings call and lives until the end of this block; the start that
    // follows the block needs the port free again.
    contest::PortBlocker holder(blocked);
    ASSERT_TRUE(holder.ok());
    EXPECT_EQ(Post("admin", "/start-nvs", "global=on").Json(),
              json({{"errCode", 1}, {"errMsg", "port:" + std::to_string(blocked) + "already in use"}}));
    // A failed start leaves the configuration as it was: neither the switch nor the requested
    // "global" is saved.
    EXPECT_EQ(svc_.Config()["nvs"]["switch"], false);
    EXPECT_EQ(svc_.Config()["nvs"]["global"], "");
  }
  EXPECT_EQ(Post("admin", "/start-nvs", "global=on").Json(), json({{"errCode", 0}, {"errMsg", "success"}}));
  // Checked without waiting, so the server has to be listening by the time the route answers
  // success.
  EXPECT_TRUE(contest::Reachable(blocked));
  EXPECT_EQ(svc_.Config()["nvs"]["switch"], true);
  EXPECT_EQ(svc_.Config()["nvs"]["global"], "on");
  EXPECT_EQ(Page()["GlobalSwitch"], true);
  // Needed for what follows: the directory routes refuse to change anything while the local server
  // runs, as the table above shows.
  EXPECT_EQ(Post("admin", "/stop-nvs").Json()["errMsg"], "success");

  // The directory settings: the same values change nothing; new ones drop the
  // saved relay; the built-in directory comes back.
  const std::string same = "DCServerIP=127.0.0.1&DCServerPort=" + std::to_string(dirPort_) + "&DCServerToken=" + kDirToken;
  EXPECT_EQ(Post("admin", "/update-brServer", same).Json(), json({{"errCode", 0}, {"errMsg", "success"}}));
  EXPECT_EQ(svc_.Config()["target"]["name"], "ghost");
  EXPECT_EQ(Post("admin", "/update-brServer", same + "x").Json(), json({{"errCode", 0}, {"errMsg", "success"}}));
  json cfg = svc_.Config();
  EXPECT_EQ(cfg["admin"]["DCToken"], std::string(kDirToken) + "x");
  EXPECT_EQ(cfg["admin"]["DCPort"], std::to_string(dirPort_));
  // The saved relay belonged to the old directory settings, so its name, address and port are all
  // cleared once the token differs. With identical values, just above, "ghost" was kept.
  EXPECT_EQ(cfg["target"]["name"], "");
  EXPECT_EQ(cfg["target"]["ip"], "");
  EXPECT_EQ(cfg["target"]["port"], 0);
  EXPECT_EQ(Page()["dataFlag"], false);  // the directory refuses the new token
  EXPECT_EQ(Post("admin", "/update-defaultBrServer").Json(), json({{"errCode", 0}, {"errMsg", "success"}}));
  cfg = svc_.Config();
  EXPECT_EQ(cfg["admin"]["DCIpAddr"], Env("NV_DEFAULT_DC_IP"));
  EXPECT_EQ(cfg["admin"]["DCPort"], "9900");
  EXPECT_EQ(cfg["admin"]["DCToken"], Env("NV_DEFAULT_DC_TOKEN"));
}

}  // namespace

// The page data from a directory that answers oddly: a stand-in directory
// lists rows out of order, one with a port of the wrong type and one that
// does not run, then goes away.
TEST(MappingConsoleDirectoryTest, ListFromAnOddDirectory) {
  // Uses no fixture, since the node must talk to a scripted directory instead of running its own.
  Service svc;
  const int dirPort = contest::FreePort();
  // Pasted into a triple-quoted Python string and read with json.loads, so it has to stay valid
  // JSON without backslashes or triple single quotes. The port of a1 is a string, and a1 is also
  // the row that does not run.
  const std::string rows = R"([
    {"Name":"zeta-relay-long-name","IpAddr":"10.0.0.3","Port":7001,"PrivToken":"zt","SecondToken":"",
     "ConnectNum":1,"MaxConnectNum":5,"Remark":"z","Status":true,"Global":true,"IsBelong":false},
    {"Name":"a1","IpAddr":"10.0.0.2","Port":"7003","PrivToken":"at","SecondToken":"","ConnectNum":0,
     "MaxConnectNum":5,"Remark":"a","Status":false,"Global":false,"IsBelong":false},
    {"Name":"B1","IpAddr":"10.0.0.1","Port":7002,"PrivToken":"bt","SecondToken":"","ConnectNum":2,
     "MaxConnectNum":9,"Remark":"b","Status":true,"Global":false,"IsBelong":false}])";
  // The script answers a path containing "list-client-service" with the rows and any other path
  // with a success that carries a key. It reads the request body first and handles GET and POST
  // alike.
  contest::WriteText(svc.Dir() / "dir.py",
                     "import http.server, json\n"
                     "ROWS = json.loads('''" + rows + "''')\n"
                     "class H(http.server.BaseHTTPRequestHandler):\n"
                     "    def answer(self):\n"
                     "        n = int(self.headers.get('Content-Length', 0))\n"
                     "        if n: self.rfile.read(n)\n"
                     "        if 'list-client-service' in self.path:\n"
                     "            a = {'errCode': 0, 'errMsg': 'success', 'tips': 'directory tips', 'data': ROWS}\n"
                     "        else:\n"
                     "            a = {'errCode': 0, 'errMsg': 'key0123456'}\n"
                     "        b = json.dumps(a).encode()\n"
                     "        self.send_response(200); self.send_header('Content-Length', str(len(b)))\n"
                     "        self.end_headers(); self.wfile.write(b)\n"
                     "    do_GET = answer\n"
                     "    do_POST = answer\n"
                     "    def log_message(self, *a): pass\n"
                     "http.server.HTTPServer(('127.0.0.1', " + std::to_string(dirPort) + "), H).serve_forever()\n");
  pid_t dir = e2e::Spawn(svc.Dir().string(), (svc.Dir() / "dir.log").string(), {"python3", (svc.Dir() / "dir.py").string()});
  // Ends the Python process on every way out of the test, including the early return of a failed
  // ASSERT. Declared after svc, it is destroyed before it.
  struct EndDir {
    pid_t& pid;
    ~EndDir() { e2e::KillGroup(pid); }
  } endDir{dir};
  ASSERT_TRUE(WaitUntil([&] { return contest::Reachable(dirPort); }, 60s));
  svc.StartWith([&](json& cfg) {
    cfg["admin"]["DCIpAddr"] = "127.0.0.1";
    cfg["admin"]["DCPort"] = std::to_string(dirPort);
    // Matches a row the directory lists, so B1 is expected to come back as selected without any
    // call to /select-server.
    cfg["target"] = {{"name", "B1"}, {"ip", "10.0.0.1"}, {"port", 7002}};
  });
  ASSERT_TRUE(svc.Running()) << svc.Output();
  ASSERT_EQ(svc.Login("admin", Env("NV_DEFAULT_ADMIN_PASSWORD")).Json()["errCode"], 0);

  json page = svc.As("admin", "/get-server").Json();
  // One bad row does not cost the whole list: dataFlag stays true and all three rows arrive, while
  // dataMsg reports the field that could not be read.
  EXPECT_EQ(page["dataFlag"], true);
  EXPECT_NE(page["dataMsg"], "success");  // the port of a1 was no number
  EXPECT_NE(page["dataMsg"].get<std::string>().find("Port"), std::string::npos) << page["dataMsg"];
  EXPECT_EQ(page["tips"], "directory tips");
  ASSERT_EQ(page["data"].size(), 3u) << page.dump();
  struct Row {
    const char* name;
    const char* sub;
    int port;
    bool selected;
  };
  // In byte order, 'B', 'a', 'z', although the directory sends zeta first. The port of a1 falls
  // back to 0 because "7003" is text, and "zeta-relay-long-name" is cut after 11 bytes to
  // "zeta-relay-".
  const Row want[] = {{"B1", "B1", 7002, true}, {"a1", "a1", 0, false},
                      {"zeta-relay-long-name", "zeta-relay-", 7001, false}};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    const json& r = page["data"][i];
    EXPECT_EQ(r["Name"], want[i].name);
    EXPECT_EQ(r["SubName"], want[i].sub);
    EXPECT_EQ(r["Port"], want[i].port);
    EXPECT_EQ(r["SelectStatus"], want[i].selected);
    // All three rows have an empty SecondToken, which means that no second password is asked for.
    EXPECT_EQ(r["SecondTokenFlag"], false);
  }
  // The page lists only the running relays, the selected one marked.
  Reply html = svc.As("admin", "/server");
  // The visible label is the short name with the "(*)" mark, while the hidden field holds the full
  // name, the form /select-server works with.
  EXPECT_NE(html.body.find("(*)B1<input type=\"hidden\" class=\"nv-name\" value=\"B1\">"), std::string::npos);
  EXPECT_NE(html.body.find("value=\"zeta-relay-long-name\""), std::string::npos);
  // a1 has Status false: /get-server still returns it, but the HTML page leaves it out.
  EXPECT_EQ(html.body.find("value=\"a1\""), std::string::npos);
  EXPECT_NE(html.body.find("directory tips"), std::string::npos);

  // The directory goes away: the page still comes, with the reason.
  e2e::KillGroup(dir);
  // Waits until the port refuses connections, so that the next request cannot still be answered by
  // the old process.
  ASSERT_TRUE(WaitUntil([&] { return !contest::Reachable(dirPort); }, 30s));
  page = svc.As("admin", "/get-server").Json();
  // The console's own call succeeded, hence code 0; the directory's failure shows in dataFlag and
  // dataMsg.
  EXPECT_EQ(page["errCode"], 0);
  EXPECT_EQ(page["dataFlag"], false);
  EXPECT_EQ(page["dataMsg"], "get server data failed");
  EXPECT_TRUE(page["data"].is_null());
  html = svc.As("admin", "/server");
  EXPECT_EQ(html.status, 200);
  EXPECT_NE(html.body.find("<td class=\"nv-data-msg\">get server data failed</td>"), std::string::npos);
}
