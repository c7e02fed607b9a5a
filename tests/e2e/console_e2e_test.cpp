// The console seen from outside: a copy of the real norvane-service with its
// own configuration, asked over loopback with curl. The test moves into a
// network namespace of its own first (where the machine allows it), so the
// fixed console port 8866 of first runs and invalid settings is free for it.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <regex>

#include "console_harness.h"

namespace {

using contest::CountOf;
using contest::ReadText;
using contest::json;
using contest::Quote;
using contest::Reply;
using contest::Service;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using contest::AdminPassword;

// The service's reply to an unrouted request, compared as a whole string, so key order, spacing
// and the wording inside errMsg all count.
const char kNoRoute[] = R"({"errCode":404,"errMsg":"404, page not exists!"})";

// Builds one account entry for the configuration's user array. The password is stored as its MD5
// digest, while the tests go on naming accounts by their plain password. An empty root makes an
// account that can log in but gets the error page from /file-management/.
json User(const std::string& name, const std::string& password, bool admin, const std::string& root = "") {
  return {{"username", name},       {"password", contest::Md5(password)}, {"IsAdmin", admin},
          {"localFileSwitch", true}, {"localFileDir", root}};
}

// ---- Port settlement --------------------------------------------------------

TEST(ConsolePortTest, SettlesThePortAsConfiguredOrEndsTheProcess) {
  // One row describes the whole start: what is in the file, who holds which port, and how it must
  // end. The sentinel -1 stands for a port known only at run time, because FreePort picks it
  // inside the loop.
  struct Case {
    const char* name;
    bool fixed_ports;         // needs the namespace's free 8866
    bool config;              // a configuration file exists (else a first run)
    int web_port;             // in the file; -1: a free port
    std::vector<int> taken;   // ports held by someone else; -1: the configured one
    const char* protocol;
    int serves;               // the port that must answer; 0: the process ends
    int exit_code;
    std::vector<std::string> texts;  // in the output, with {P} for the configured port
    int saved_port;           // webPort of the file afterwards; -1: the configured one
  };
  // The rows fall into two groups. An invalid number or a first run moves on to another port and
  // saves it: with 8866 and 8867 held, the service tries 8867, then 8868, logs both tries and
  // writes 8868. A later run with a valid but taken port does not move: it logs the conflict,
  // exits with 1 and leaves webPort as it was. The full-width comma in the Invalid texts is part
  // of the match.
  const Case cases[] = {
      {"port 0 becomes 8866", true, true, 0, {}, "http", 8866, 0, {"WebPort 0 Invalid， set 8866 "}, 8866},
      {"port 70000 becomes 8866", true, true, 70000, {}, "http", 8866, 0, {"WebPort 70000 Invalid， set 8866 "}, 8866},
      {"first run, 8866 taken", true, false, 0, {8866}, "http", 8867, 0, {"Try webPort 8867\n"}, 8867},
      {"first run, 8866 and 8867 taken", true, false, 0, {8866, 8867}, "http", 8868, 0,
       {"Try webPort 8867\n", "Try webPort 8868\n"}, 8868},
      {"later run, port taken", false, true, -1, {-1}, "http", 0, 1,
       {"web http port({P}) address already in use\n", "username:null, content:web http port({P}) address already in use"},
       -1},
      {"https without certificate files", false, true, -1, {}, "https", 0, 0,
       {"username:null, content:web https server listen(:{P}) failed("}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves on to the next row instead of skipping the test, so the rows that use a free port
    // still run on a machine without namespaces.
    if (c.fixed_ports && !e2e::kIsolated) {
      std::cout << "skipped without a network namespace: " << c.name << "\n";
      continue;
    }
    Service svc;
    // For the first-run rows this is 0 and goes nowhere: no file is written and their texts hold
    // no {P}.
    const int configured = c.web_port >= 0 ? c.web_port : contest::FreePort();
    if (c.config) {
      json cfg = svc.BaseConfig(configured);
      cfg["admin"]["webProtocol"] = c.protocol;
      svc.WriteConfig(cfg);
    }
    // The blockers live until the end of the iteration and have to hold their ports before Start,
    // or the service would find the port free.
    std::vector<std::unique_ptr<contest::PortBlocker>> blockers;
    for (int p : c.taken) {
      blockers.push_back(std::make_unique<contest::PortBlocker>(p < 0 ? configured : p));
      ASSERT_TRUE(blockers.back()->ok());
    }
    // Taken before Start, so the one-second minimum checked for https covers the process's
    // start-up as well as its pause.
    auto started = std::chrono::steady_clock::now();
    svc.Start();
    if (c.serves) {
      ASSERT_TRUE(contest::WaitUntil([&] { return contest::Reachable(c.serves); }, 60s)) << svc.Output();
      // The port served can differ from the configured one, for example 8867 after a first run, so
      // the helper is told before Get builds its address.
      svc.set_port(c.serves);
      EXPECT_EQ(svc.Get("/about").status, 200);
      EXPECT_TRUE(svc.Running());
    } else {
      // The wait has a limit, and running out of it shows as an empty optional. The ASSERT must
      // come before the exit code is read.
      auto code = svc.WaitExit(60s);
      ASSERT_TRUE(code.has_value()) << svc.Output();
      EXPECT_EQ(*code, c.exit_code) << svc.Output();
      if (std::string(c.protocol) == "https") {  // the pause before the end
        EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
      }
    }
    // The log is written from a thread of its own: a line may follow the
    // port by a moment.
    for (std::string t : c.texts) {
      // Fills in the configured port; 3 is the length of {P}. A text without the placeholder stays
      // as it is. One replacement is made per line, so the pair handles up to two in a text.
      if (size_t at = t.find("{P}"); at != std::string::npos) t.replace(at, 3, std::to_string(configured));
      if (size_t at = t.find("{P}"); at != std::string::npos) t.replace(at, 3, std::to_string(configured));
      EXPECT_TRUE(svc.WaitLogged(t, 30s)) << t << "\n" << svc.Output();
    }
    // Reads the file back to see that a port the service chose itself was saved, and that a port
    // it failed to use was not replaced.
    EXPECT_EQ(svc.Config()["admin"]["webPort"], c.saved_port < 0 ? configured : c.saved_port);
  }
}

// ---- One running console ----------------------------------------------------

class ConsoleE2E : public ::testing::Test {
 protected:
  // Starts the service with two ordinary accounts: alice, who has a root folder, and nora, who has
  // none. Loopback login is off by default so that requests need a session, and the lock is short.
  // The function must return void, because ASSERT_TRUE leaves it with a plain return.
  void StartConsole(bool loopback_login = false, int max_lock_seconds = 3) {
    svc_.StartWith([&](json& cfg) {
      cfg["admin"]["loAuthLogin"] = loopback_login;
      cfg["admin"]["maxLockTime"] = max_lock_seconds;
      // Assigns the whole array, so these two are the only entries in it; the administrator is
      // configured under "admin".
      cfg["user"] = json::array({User("alice", "alice123", false, "C:/tmp"), User("nora", "nora1234", false, "")});
    });
    ASSERT_TRUE(svc_.Running()) << svc_.Output();
  }
  // googletest builds a new fixture object for each TEST_F, so sessions, lock counters and the
  // action log of one test do not reach the next.
  Service svc_;
};

// Sends one request per row without a session and compares status, redirect, type and body. The
// path alone does not decide the answer: GET /user redirects to /user/ and keeps its query, while
// POST /user gets the no-route reply.
TEST_F(ConsoleE2E, RoutesRedirectsStaticFilesAndTheNoRouteReply) {
  StartConsole();
  // The icon is compared byte for byte with the checkout's copy, so NV_SOURCE_DIR must be set for
  // this test.
  const std::string favicon = ReadText(fs::path(std::getenv("NV_SOURCE_DIR")) / "static" / "favicon.ico");
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* location;      // expected Location, "" for none
    const char* content_type;  // prefix of Content-Type, "" to skip
    std::string body;          // exact body, "*" to skip
    const char* contains;      // a text of the body, "" for none
  };
  const Case cases[] = {
      {"GET", "/user", 301, "/user/", "", "*", ""},
      {"GET", "/user?x=1", 301, "/user/?x=1", "", "*", ""},
      {"GET", "/setting", 301, "/setting/", "", "*", ""},
      {"GET", "/user/", 200, "", "text/html; charset=utf-8", "*", "norvane登录系统"},
      {"GET", "/user/api", 200, "", "application/json; charset=utf-8", R"({"errCode":1,"errMsg":"not login"})", ""},
      {"GET", "/setting/api", 200, "", "application/json", R"({"errCode":1,"errMsg":"not login"})", ""},
      {"POST", "/user", 404, "", "application/json; charset=utf-8", kNoRoute, ""},
      {"PUT", "/login", 404, "", "application/json; charset=utf-8", kNoRoute, ""},
      {"DELETE", "/about", 404, "", "application/json", kNoRoute, ""},
      {"GET", "/no/such/page", 404, "", "application/json", kNoRoute, ""},
      {"OPTIONS", "/login", 404, "", "application/json", kNoRoute, ""},
      {"GET", "/static/css/none.css", 404, "", "application/json", kNoRoute, ""},
      {"GET", "/static/views/none.html", 404, "", "application/json", kNoRoute, ""},
      {"GET", "/static/css/nvmap.css", 200, "", "text/css", "*", "#nav"},
      {"GET", "/static/views/login.html", 200, "", "text/html", "*", "{{> top.html}}"},
      {"GET", "/static/", 200, "", "text/html", "*", "<a href=\"views/\">views/</a>"},
      {"GET", "/favicon.ico", 200, "", "", favicon, ""},
      {"GET", "/favicon/favicon.ico", 200, "", "", favicon, ""},
      {"HEAD", "/favicon/favicon.ico", 200, "", "", "*", ""},
      {"GET", "/login", 200, "", "text/html; charset=utf-8", "*", "norvane登录系统"},
      {"GET", "/", 200, "", "text/html; charset=utf-8", "*", "norvane登录系统"},
      // The store has no commonOper.html and no example.html.
      {"GET", "/common-oper", 500, "", "", "", ""},
      {"GET", "/example", 500, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // With -X HEAD curl would still wait for the body that Content-Length announces. -I makes a
    // real HEAD request and expects none.
    std::string how = std::string(c.method) == "HEAD" ? "-I" : "-X " + std::string(c.method);
    Reply r = svc_.Curl(how + " " + Quote(svc_.Url(c.path)));
    EXPECT_EQ(r.status, c.status);
    // Checked for every row: where the table has "", a Location header with a value is a failure
    // too.
    EXPECT_EQ(r.Header("Location"), c.location);
    if (*c.content_type) {
      // rfind with position 0 is a starts-with test. The prefix "application/json" therefore
      // accepts "application/json; charset=utf-8".
      EXPECT_EQ(r.Header("Content-Type").rfind(c.content_type, 0), 0u) << r.Header("Content-Type");
    }
    if (c.body != "*") {
      // For the two 500 rows the expected body is the empty string, so this also checks that an
      // error page does not leak out.
      EXPECT_EQ(r.body, c.body);
    }
    if (*c.contains) {
      EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body.substr(0, 400);
    }
  }
  // A logged-in user meets the same 500 (the handler runs, the template is missing).
  ASSERT_EQ(svc_.Login("admin", AdminPassword()).Json()["errCode"], 0);
  Reply r = svc_.As("admin", "/common-oper");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  // The failed template must cost only its own request, not the process.
  EXPECT_TRUE(svc_.Running());
}

// Checks which requests count as cross-origin and which headers they get, then uses the service's
// own output to show that the request log also sees requests that are answered early or fail.
TEST_F(ConsoleE2E, CrossOriginAnswersAndTheOrderOfTheMiddleware) {
  StartConsole();
  // The port is part of an origin, and it differs from run to run, so the table's own-origin rows
  // have to be built here.
  const std::string own = "http://127.0.0.1:" + std::to_string(svc_.port());
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string origin;  // "" sends none
    int status;
    bool cors;       // Allow-Origin and Allow-Credentials sent
    bool preflight;  // the preflight headers (else Expose-Headers)
  };
  // The console's own host and port count as its own origin even with https in front, so that row
  // gets no cross-origin headers. The origin "null" counts as foreign. An OPTIONS from the own
  // origin is no preflight: it goes on to the routes and ends as 404, while the same request from
  // elsewhere is answered 204, even for an unknown path.
  const Case cases[] = {
      {"preflight from another origin", "OPTIONS", "/login", "http://elsewhere.example", 204, true, true},
      {"preflight of an unknown path", "OPTIONS", "/no/route", "https://elsewhere.example:81", 204, true, true},
      {"preflight from the console's own origin", "OPTIONS", "/login", own, 404, false, false},
      {"GET from another origin", "GET", "/about", "http://elsewhere.example", 200, true, false},
      {"POST from another origin", "POST", "/login", "null", 200, true, false},
      {"GET from the own origin over https", "GET", "/about", "https://127.0.0.1:" + std::to_string(svc_.port()), 200,
       false, false},
      {"GET without an origin", "GET", "/about", "", 200, false, false},
      {"no-route reply from another origin", "GET", "/nothing", "http://elsewhere.example", 404, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string args = "-X " + std::string(c.method);
    if (!c.origin.empty()) args += " -H " + Quote("Origin: " + c.origin);
    Reply r = svc_.Curl(args + " " + Quote(svc_.Url(c.path)));
    EXPECT_EQ(r.status, c.status);
    // The six header checks run for all rows, so a header sent where it does not belong fails just
    // as a missing one does.
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.cors ? "*" : "");
    EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), c.cors ? "true" : "");
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), c.preflight ? "PUT,PATCH,POST,GET,DELETE" : "");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), c.preflight ? "Origin,Authorization,Content-Type" : "");
    EXPECT_EQ(r.Header("Access-Control-Max-Age"), c.preflight ? "86400" : "");
    // Expose-Headers belongs to the actual answer, not to the preflight: the foreign GET of /about
    // has it, the 204 does not.
    EXPECT_EQ(r.Header("Access-Control-Expose-Headers"), c.cors && !c.preflight ? "Content-Type" : "");
    if (c.preflight) {
      EXPECT_EQ(r.body, "");
    }
  }
  // A preflight never reaches the handler: POST login would have logged a try.
  Reply pre = svc_.Curl("-X OPTIONS -H 'Origin: http://x.example' -d username=admin -d password=x " +
                        Quote(svc_.Url("/login")));
  EXPECT_EQ(pre.status, 204);
  EXPECT_FALSE(svc_.LoggedNow("admin", "admin login failed("));
  // The request log is outermost: it records the preflight and the recovered 500.
  svc_.Get("/example");
  // Log lines arrive with a delay. The request sent last is waited for, and then one snapshot of
  // the output serves the three searches below.
  ASSERT_TRUE(contest::WaitUntil([&] { return svc_.Output().find("\"/example\"") != std::string::npos; }));
  const std::string out = svc_.Output();
  // The class [^\n]* keeps a match within one line, so the status of one request cannot pair up
  // with the path of another.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\| 204 \|[^\n]*OPTIONS +"/login")"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\| 500 \|[^\n]*GET +"/example")"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\| 404 \|[^\n]*127\.0\.0\.2 \| GET +"/nothing")"))) << out;
}

// The attributes of one Set-Cookie value, the first being name=value.
std::vector<std::string> CookieParts(const std::string& line) {
  std::vector<std::string> parts;
  size_t pos = 0;
  // The test is <= so that a line that is empty or ends in "; " still yields its last, empty part.
  // The result has one part more than there are separators: "a=1; Path=/" gives "a=1" and
  // "Path=/".
  while (pos <= line.size()) {
    size_t semi = line.find("; ", pos);
    parts.push_back(line.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
    if (semi == std::string::npos) break;
    pos = semi + 2;
  }
  return parts;
}

// Follows one session through its life: login, use, a forged cookie, and the different ways to log
// out. The steps build on each other through the cookie jar of "admin", so their order matters.
TEST_F(ConsoleE2E, SessionCookieAttributesLoginAndLogout) {
  StartConsole();
  // Without a session, a POST login with neither field is a link login of the
  // empty name and answers nothing.
  Reply empty = svc_.Curl("-X POST " + Quote(svc_.Url("/login")));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  Reply login = svc_.Login("admin", AdminPassword());
  EXPECT_EQ(login.body, R"({"errCode":0,"errMsg":"success"})");
  ASSERT_EQ(login.All("Set-Cookie").size(), 1u);
  std::vector<std::string> parts = CookieParts(login.Header("Set-Cookie"));
  // An ASSERT, because parts[0] to parts[5] are indexed below. The order of the attributes is
  // checked along with their values.
  ASSERT_EQ(parts.size(), 6u) << login.Header("Set-Cookie");
  EXPECT_EQ(parts[0].rfind("mySession=", 0), 0u);
  EXPECT_EQ(parts[1], "Path=/");
  ASSERT_EQ(parts[2].rfind("Expires=", 0), 0u);
  EXPECT_EQ(parts[3], "Max-Age=21600");
  EXPECT_EQ(parts[4], "HttpOnly");
  EXPECT_EQ(parts[5], "SameSite=Lax");
  struct tm tm {};
  // The 8 skips "Expires=". strptime returns null when the text does not fit the format, so a date
  // in another form is caught here.
  ASSERT_NE(strptime(parts[2].c_str() + 8, "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << parts[2];
  // timegm reads the fields as UTC, which matches the GMT in the header; mktime would shift them
  // by the local zone. The 21600 seconds are the six hours of Max-Age, and 10 seconds of slack
  // cover the time between the answer and this line.
  EXPECT_NEAR(static_cast<double>(timegm(&tm)), static_cast<double>(time(nullptr) + 21600), 10);
  EXPECT_TRUE(svc_.Logged("admin", "admin login success"));

  EXPECT_EQ(svc_.As("admin", "/get-sysInfo").Json()["username"], "admin");
  // A session present: the form is not looked at.
  EXPECT_EQ(svc_.As("admin", "/login", "-d username=nobody -d password=x").body, R"({"errCode":0,"errMsg":"success"})");
  EXPECT_FALSE(svc_.LoggedNow("nobody", "nobody login failed("));

  // A value changed by the client is no session.
  const std::string value = parts[0].substr(strlen("mySession="));
  // Changes one character at a third of the value and, in a second round, the last but one. With a
  // value of 90 characters these are positions 30 and 88.
  for (size_t at : {value.size() / 3, value.size() - 2}) {
    std::string changed = value;
    // Swapping to B where an A already stands makes sure that the value really differs.
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    SCOPED_TRACE(at);
    EXPECT_EQ(svc_.Curl("-b " + Quote("mySession=" + changed) + " " + Quote(svc_.Url("/get-sysInfo"))).body,
              R"({"errCode":1,"errMsg":"no login"})");
  }

  // logout/api ends the session; the next request has no user.
  Reply out = svc_.As("admin", "/logout/api");
  EXPECT_EQ(out.body, R"({"errCode":0,"errMsg":"success"})");
  // Logging out answers with a cookie of the same six parts instead of leaving the header out.
  EXPECT_EQ(CookieParts(out.Header("Set-Cookie")).size(), 6u);
  EXPECT_EQ(svc_.As("admin", "/get-sysInfo").body, R"({"errCode":1,"errMsg":"no login"})");

  // GET login, logout and user-logout with a session: logout and 301 to "/".
  for (const char* path : {"/login", "/logout", "/user-logout"}) {
    SCOPED_TRACE(path);
    // Each round needs a login of its own, since the path before it has ended the session.
    ASSERT_EQ(svc_.Login("admin", AdminPassword()).Json()["errCode"], 0);
    Reply r = svc_.As("admin", path);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.Header("Location"), "/");
    EXPECT_TRUE(r.Has("Set-Cookie"));
    EXPECT_EQ(svc_.As("admin", "/get-sysInfo").body, R"({"errCode":1,"errMsg":"no login"})");
  }
  // Without a session they redirect too, and GET login shows the page.
  EXPECT_EQ(svc_.Get("/logout").status, 301);
  EXPECT_EQ(svc_.Get("/login").status, 200);
}

// Plays a script of login tries against one account and compares each message. The steps share the
// server's counters, so a step added, removed or moved changes what the later ones must expect.
TEST_F(ConsoleE2E, LockOutCountsLocksAndDoublesTheLockTime) {
  // maxFailedNum 5 (the default) and a lock of kLock seconds: long enough
  // that the tries that must meet a lock reach it in time on a busy machine.
  constexpr int kLock = 8;
  // The default of 3 seconds would be too short for the tries that have to fall inside a lock.
  StartConsole(false, kLock);
  const std::string right = AdminPassword();
  // With kLock at 8 the two messages end in "8s" and "16s". They serve as expected texts and also
  // tell the loop which lock has just begun.
  const std::string lock1 = "password error, lock username " + std::to_string(kLock) + "s";
  const std::string lock2 = "password error, lock username " + std::to_string(2 * kLock) + "s";
  // Waits are counted from the answer that set the last lock, in whole
  // seconds as the server counts plus one.
  enum Wait { kNow, kFirstLength, kLockOver };
  struct Step {
    // kFirstLength waits 8 + 1 = 9 seconds, when a lock of the first length would be over but a
    // doubled one is not. kLockOver waits for the lock now in force: 9 seconds after the first, 17
    // after the doubled one.
    Wait wait;
    bool correct;     // the right password
    bool sync;        // "syncLogin" "on"
    // The errCode of the answer: 0 lets the user in, 1 refuses. The session cookie is expected
    // with 0 alone.
    int code;
    std::string msg;  // exact, or a prefix when it ends in "*"
  };
  // Five wrong tries make a lock: four count down from 4 to 1, the fifth sets it. While it lasts
  // even the right password is refused. After the doubled lock of 16 seconds, the try at 9 seconds
  // is still refused and the one at 17 succeeds; the lock after that is back to 8. In the last
  // block the sync login ends the lock early, which the fresh "4 times left" shows.
  const Step steps[] = {
      {kNow, false, false, 1, "password error (4 times left)"},
      {kNow, false, false, 1, "password error (3 times left)"},
      {kNow, false, false, 1, "password error (2 times left)"},
      {kNow, false, false, 1, "password error (1 times left)"},
      {kNow, false, false, 1, lock1},
      {kNow, true, false, 1, "number of errors reaches 5 (unlock after *"},
      {kNow, false, false, 1, "number of errors reaches 5 (unlock after *"},
      {kNow, false, true, 1, "password error"},
      // The lock ran out: counting starts again and the next lock is twice as long.
      {kLockOver, false, false, 1, "password error (4 times left)"},
      {kNow, false, false, 1, "password error (3 times left)"},
      {kNow, false, false, 1, "password error (2 times left)"},
      {kNow, false, false, 1, "password error (1 times left)"},
      {kNow, false, false, 1, lock2},
      {kFirstLength, true, false, 1, "number of errors reaches 5 (unlock after *"},
      // A successful login after the lock resets the doubling.
      {kLockOver, true, false, 0, "success"},
      {kNow, false, false, 1, "password error (4 times left)"},
      {kNow, false, false, 1, "password error (3 times left)"},
      {kNow, false, false, 1, "password error (2 times left)"},
      {kNow, false, false, 1, "password error (1 times left)"},
      {kNow, false, false, 1, lock1},
      // A sync login is not refused by the account's lock, and clears it.
      {kNow, true, true, 0, "success"},
      {kNow, false, false, 1, "password error (4 times left)"},
  };
  // The starting values matter for the failure text alone: in the table, a step that waits comes
  // after a step that set a lock.
  auto locked_at = std::chrono::steady_clock::now();
  int lock_length = 0;
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    if (s.wait != kNow) {
      // The extra second is for the whole-second counting and for the gap between sending the try
      // and the server setting the lock.
      const int seconds = (s.wait == kLockOver ? lock_length : kLock) + 1;
      std::this_thread::sleep_until(locked_at + std::chrono::seconds(seconds));
    }
    // Taken before the request goes out. If this try sets a lock, this moment becomes locked_at,
    // so the server's lock starts at or a little after it.
    const auto sent = std::chrono::steady_clock::now();
    Reply r = svc_.Login("admin", s.correct ? right : "wrong-password", s.sync ? "-d syncLogin=on" : "");
    json j = r.Json();
    // An ASSERT, because the fields are looked up by name next, which works on a JSON object only.
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_EQ(j["errCode"], s.code);
    std::string got = j.value("errMsg", "");
    // The star marks messages that go on with the remaining lock time, which depends on when the
    // try arrives. back() needs a non-empty text, so a step must not leave msg empty.
    if (s.msg.back() == '*') {
      EXPECT_EQ(got.rfind(s.msg.substr(0, s.msg.size() - 1), 0), 0u)
          << got << " (" << std::chrono::duration_cast<std::chrono::milliseconds>(sent - locked_at).count()
          << " ms after the lock of " << lock_length << " s)";
    } else {
      EXPECT_EQ(got, s.msg);
    }
    // Just the two messages that set a lock move the clock. Tries refused during a lock leave it
    // alone, so the waits keep counting from the lock's start.
    if (got == lock1 || got == lock2) {
      locked_at = sent;
      lock_length = got == lock1 ? kLock : 2 * kLock;
    }
    EXPECT_EQ(r.Has("Set-Cookie"), s.code == 0);
  }
  EXPECT_TRUE(svc_.Logged("admin", "admin login failed(" + lock2 + ")"));
  EXPECT_TRUE(svc_.Logged("admin", "admin login failed(number of errors reaches 5 (unlock after "));

  struct Other {
    const char* name;
    const char* user;
    const char* msg;
  };
  // Names are matched with regard to case: "Admin" is an unknown user although "admin" exists. The
  // message repeats the name as it was typed.
  const Other others[] = {{"unknown name", "nobody", "username(nobody) unexist"},
                          {"name differs in case", "Admin", "username(Admin) unexist"}};
  for (const Other& o : others) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(svc_.Login(o.user, "whatever").Json()["errMsg"], o.msg);
    EXPECT_TRUE(svc_.Logged(o.user, std::string(o.user) + " login failed(" + o.msg + ")"));
  }

  // Sync tries are bounded by a lock of their own and leave the account's
  // counters alone.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(svc_.Login("alice", "bad", "-d syncLogin=on").Json()["errMsg"], "password error");
  EXPECT_EQ(svc_.Login("alice", "bad", "-d syncLogin=on").Json()["errMsg"].get<std::string>().rfind(
                "number of errors reaches 5 (unlock after ", 0),
            0u);
  // While the sync lock holds, even the right password is refused with syncLogin. The same
  // password without it succeeds at once, which shows that the two locks are counted apart.
  EXPECT_EQ(svc_.Login("alice", "alice123", "-d syncLogin=on").Json()["errCode"], 1);
  EXPECT_EQ(svc_.Login("alice", "alice123").Json()["errCode"], 0);
}

// A link or redirect from another site to a GET that changes something
// (the session cookie rides along on such a navigation) is refused before
// anything runs; the console's own pages still use them.
TEST_F(ConsoleE2E, StateChangingGetsRefuseNavigationsFromOtherSites) {
  // Loopback login is on so that both identities can be tried: admin with a session cookie, and
  // the administrator recognised by address without one.
  StartConsole(true);
  const std::string refused = R"({"errCode":1,"errMsg":"cross-origin request refused"})";
  ASSERT_EQ(svc_.Login("admin", AdminPassword()).Json()["errCode"], 0);
  // Seven paths, two headers and two identities make 28 requests, and each must get the same
  // refusal. The actions include logout and restart, so one that slipped through would also upset
  // the checks after the loop.
  for (const char* path : {"/logout/api", "/logout", "/user-logout", "/restart-proccess", "/get-norvaneFile",
                           "/unzip-norvaneFile", "/upgrade-norvaneFile"}) {
    // Either header is enough for a refusal, so they are sent one at a time.
    for (const char* from : {"-H 'Sec-Fetch-Site: cross-site'", "-H 'Referer: http://evil.example/'"}) {
      SCOPED_TRACE(std::string(path) + " " + from);
      EXPECT_EQ(svc_.As("admin", path, from).body, refused);
      EXPECT_EQ(svc_.Curl(std::string(from) + " " + Quote(svc_.Url(path)), "127.0.0.1").body, refused)
          << "nor as the loopback administrator";
    }
  }
  // The login page, which logs a session out, only sends it home.
  Reply login = svc_.As("admin", "/login", "-H 'Sec-Fetch-Site: cross-site'");
  EXPECT_EQ(login.status, 301);
  EXPECT_EQ(login.Header("Location"), "/");
  EXPECT_TRUE(svc_.Running()) << "no restart ran";
  // The session has survived the refused logouts and also the redirect from /login just above,
  // which without the foreign header would have ended it.
  EXPECT_EQ(svc_.As("admin", "/get-sysInfo").Json()["username"], "admin") << "no logout ran";
  // The counter-check: the same path with headers naming the console itself does log out. The
  // refusal thus depends on what the headers say, not on their being there.
  const std::string own = "Referer: " + svc_.Url("/setting/");
  EXPECT_EQ(svc_.As("admin", "/logout/api", "-H 'Sec-Fetch-Site: same-origin' -H " + Quote(own)).body,
            R"({"errCode":0,"errMsg":"success"})");
  EXPECT_EQ(svc_.As("admin", "/get-sysInfo").body, R"({"errCode":1,"errMsg":"no login"})");
}

TEST_F(ConsoleE2E, LoopbackLoginIsJudgedFromTheSocketOnly) {
  StartConsole(true);
  struct Case {
    const char* name;
    std::string from;  // source address for curl
    std::string url;
    std::string headers;
    bool nologin;
  };
  const std::string v4 = svc_.Url("/get-sysInfo");
  const std::string v6 = "http://[::1]:" + std::to_string(svc_.port()) + "/get-sysInfo";
  // system gives back the status of grep, 0 when the address is there. Without ::1 on the loopback
  // device the IPv6 row is left out instead of failing.
  const bool has_v6 = std::system("ip -6 addr show dev lo 2>/dev/null | grep -q '::1'") == 0;
  // Not const, since the IPv6 row is added later. In curl, a header written as 'Host:' with
  // nothing after the colon is removed from the request, which makes the row without a Host.
  std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", v4, "", true},
      {"127.0.0.2", "127.0.0.2", v4, "", false},
      {"127.0.0.2 claiming 127.0.0.1 in headers", "127.0.0.2", v4,
       "-H 'X-Forwarded-For: 127.0.0.1' -H 'X-Real-IP: 127.0.0.1' -H 'Forwarded: for=127.0.0.1'", false},
      // A page of a foreign name that resolves to this machine (DNS rebinding).
      {"127.0.0.1 for localhost", "127.0.0.1", v4, "-H 'Host: localhost:" + std::to_string(svc_.port()) + "'", true},
      {"127.0.0.1 for a foreign name", "127.0.0.1", v4, "-H 'Host: evil.example:" + std::to_string(svc_.port()) + "'",
       false},
      {"127.0.0.1 for a foreign name and its own origin", "127.0.0.1", v4,
       "-H 'Host: evil.example:" + std::to_string(svc_.port()) + "' -H 'Origin: http://evil.example:" +
           std::to_string(svc_.port()) + "'",
       false},
      {"127.0.0.1 without a Host", "127.0.0.1", v4, "-H 'Host:'", false},
      {"127.0.0.1 from a page of another origin", "127.0.0.1", v4, "-H 'Origin: http://evil.example'", false},
  };
  if (has_v6) cases.push_back({"::1", "::1", v6, "", true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // -g turns off curl's URL globbing, which would otherwise read the brackets of [::1] as a
    // range.
    Reply r = svc_.Curl("-g " + c.headers + " " + Quote(c.url), c.from);
    if (c.nologin) {
      json j = r.Json();
      ASSERT_TRUE(j.is_object()) << r.status << " " << r.body;
      EXPECT_EQ(j["errCode"], 0);
      EXPECT_EQ(j["errMsg"], "success");
      EXPECT_EQ(j["username"], "nologin");
      EXPECT_EQ(j["rootDir"], "/");
      EXPECT_EQ(j["osType"], "windows");
      const std::string platform = j.value("platform", "");
      // The length is tested first so that size() - 5 cannot wrap around on a short text. At least
      // 6 also asks for something in front of "amd64".
      EXPECT_TRUE(platform.size() >= 6 && platform.compare(platform.size() - 5, 5, "amd64") == 0) << platform;
      EXPECT_FALSE(r.Has("Set-Cookie"));  // the loopback login makes no session
    } else {
      EXPECT_EQ(r.body, R"({"errCode":1,"errMsg":"no login"})");
    }
  }
  // Nor does a rebound page act as the administrator.
  Reply add = svc_.Curl("-H 'Host: evil.example' -d username=mallory -d password=" + contest::Md5("mallory1") +
                            " -d isAdmin=true " + Quote(svc_.Url("/add-userinfo")),
                        "127.0.0.1");
  EXPECT_NE(add.body.find("<title>登陆</title>"), std::string::npos) << "the login page, as for anyone without a session";
  // Asked as the loopback administrator, who may see the list, so an account that had been added
  // would show up here.
  const std::string users = svc_.Curl(Quote(svc_.Url("/get-user")), "127.0.0.1").body;
  EXPECT_EQ(users.find("mallory"), std::string::npos) << users;
  // The pseudo-user never sees the login page and stays after a logout.
  Reply login = svc_.Curl(Quote(svc_.Url("/login")), "127.0.0.1");
  EXPECT_EQ(login.status, 301);
  EXPECT_EQ(login.Header("Location"), "/");
  EXPECT_EQ(svc_.Curl("-X POST -d username=x -d password=y " + Quote(svc_.Url("/login")), "127.0.0.1").body,
            R"({"errCode":0,"errMsg":"success"})");
  EXPECT_EQ(svc_.Curl(Quote(svc_.Url("/logout/api")), "127.0.0.1").body, R"({"errCode":0,"errMsg":"success"})");
  // The logout reported success but changed nothing: this identity comes from the address of the
  // connection, not from a session that could end.
  EXPECT_EQ(svc_.Curl(Quote(v4), "127.0.0.1").Json()["username"], "nologin");
  // An administrator: the action-log page opens.
  Reply log = svc_.Curl(Quote(svc_.Url("/log")), "127.0.0.1");
  EXPECT_EQ(log.status, 200);
  EXPECT_NE(log.body.find("退出(nologin)"), std::string::npos);
}

// Reads the system information as an ordinary user, then restarts the service through the same
// account and checks what survives. The restart comes last because it invalidates the sessions in
// the jars.
TEST_F(ConsoleE2E, SystemInformationAndRestart) {
  StartConsole();
  // The two paths word their refusal differently, "no login" here and "not login" below, and the
  // exact bodies keep it that way.
  EXPECT_EQ(svc_.Get("/get-sysInfo").body, R"({"errCode":1,"errMsg":"no login"})");
  EXPECT_EQ(svc_.Get("/restart-proccess").body, R"({"errCode":1,"errMsg":"not login"})");

  ASSERT_EQ(svc_.Login("alice", "alice123").Json()["errCode"], 0);
  Reply info = svc_.As("alice", "/get-sysInfo");
  EXPECT_EQ(info.Header("Content-Type"), "application/json; charset=utf-8");
  json j = info.Json();
  EXPECT_EQ(j["username"], "alice");
  EXPECT_EQ(j["rootDir"], "C:/tmp");
  // Top-level keys in byte order.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Comparing the full list makes an added key fail as well as a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"errCode", "errMsg", "osType", "platform", "rootDir", "username"}));
  // Any logged-in user may restart, administrator or not.
  Reply r = svc_.As("alice", "/restart-proccess", "-m 10");
  EXPECT_NE(r.status, 200) << r.body;  // the process ends without an answer
  auto code = svc_.WaitExit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  // The new copy serves the same port; sessions of the old one are gone.
  ASSERT_TRUE(contest::WaitUntil([&] { return svc_.Get("/about").status == 200; }, 60s)) << svc_.Output();
  // The jar still sends the old cookie. It must count as no session at all.
  EXPECT_EQ(svc_.As("alice", "/get-sysInfo").body, R"({"errCode":1,"errMsg":"no login"})");
  ASSERT_EQ(svc_.Login("admin", AdminPassword()).Json()["errCode"], 0);
  EXPECT_EQ(svc_.As("admin", "/get-sysInfo").Json()["username"], "admin");
}

TEST_F(ConsoleE2E, AboutShowsTheVersionToEverybody) {
  StartConsole();
  Reply anon = svc_.Get("/about");
  EXPECT_EQ(anon.status, 200);
  EXPECT_EQ(anon.Header("Content-Type"), "text/html; charset=utf-8");
  // The version is written out here, below for the administrator and in the HTTPS test, so a new
  // version number has to be changed in all three.
  EXPECT_NE(anon.body.find("v2.2.0-beta1"), std::string::npos);
  // The start time and the logout link belong to a logged-in user, so their absence is checked
  // here and their presence below.
  EXPECT_EQ(anon.body.find("启动时间"), std::string::npos);
  EXPECT_EQ(anon.body.find("退出("), std::string::npos);
  ASSERT_EQ(svc_.Login("admin", AdminPassword()).Json()["errCode"], 0);
  Reply admin = svc_.As("admin", "/about");
  EXPECT_NE(admin.body.find("v2.2.0-beta1"), std::string::npos);
  // In this regex dialect the dot does not match a line break, so the label and the time must
  // stand on one line of the page.
  EXPECT_TRUE(std::regex_search(admin.body, std::regex("启动时间：.*\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}")))
      << admin.body;
  EXPECT_NE(admin.body.find("退出(admin)"), std::string::npos);
}

// Requests the same failing page with a desktop and a phone browser name. The error comes with
// status 200, so the title and the message are what tell it apart from a normal page.
TEST_F(ConsoleE2E, ErrorPageCarriesTheMessageAndTheFrame) {
  StartConsole();
  ASSERT_EQ(svc_.Login("nora", "nora1234").Json()["errCode"], 0);  // an account without a root
  struct Case {
    const char* agent;
    bool mobile;
  };
  for (const Case& c : {Case{"Mozilla/5.0 (X11; Linux x86_64)", false},
                        Case{"Mozilla/5.0 (iPhone; CPU iPhone OS 16_0) Mobile/15E148", true}}) {
    SCOPED_TRACE(c.agent);
    Reply r = svc_.As("nora", "/file-management/", "-A " + Quote(c.agent));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<title>出错页面</title>"), std::string::npos);
    EXPECT_NE(r.body.find("rootDir为空"), std::string::npos);
    EXPECT_NE(r.body.find("退出(nora)"), std::string::npos);
    EXPECT_EQ(r.body.find("系统设置"), std::string::npos);  // not an administrator
    // Compares two truth values: the double line break must be there for the phone and must be
    // missing for the desktop.
    EXPECT_EQ(r.body.find("<br><br>") != std::string::npos, c.mobile);
  }
}

// ---- The disk override --------------------------------------------------------

// <exe>/static/images makes <exe>/static the source of templates and /static.
void WriteOverride(const Service& svc, const std::map<std::string, std::string>& views) {
  // The images folder stays empty: its existence is enough to switch the source.
  fs::create_directories(svc.Svc() / "static" / "images");
  // Made even when there are no views to write, so that the empty-folder case has a folder in
  // which nothing matches.
  fs::create_directories(svc.Svc() / "static" / "views");
  for (const auto& [name, text] : views) contest::WriteText(svc.Svc() / "static" / "views" / name, text);
}

// Replaces the built-in files with a folder beside the program and checks that the two sources are
// not mixed: a style sheet found only in the store is 404 here, although the same path answers 200
// without the override.
TEST(ConsoleDiskOverrideTest, TemplatesAndStaticFilesFromBesideTheProgram) {
  Service svc;
  std::map<std::string, std::string> views;
  // Copies the checkout's whole set of templates, so that the override is complete before two of
  // them are altered or added.
  for (const auto& e : fs::directory_iterator(fs::path(std::getenv("NV_SOURCE_DIR")) / "static" / "views"))
    views[e.path().filename().string()] = ReadText(e.path());
  views["login.html"] += "<!-- from the disk -->";
  // The store lacks this template, so /common-oper now answers 200 instead of 500. Requested
  // without a session, it takes the inverted section and gives "<p>common out</p>".
  views["commonOper.html"] = "<p>common {{#isLogin}}in{{/isLogin}}{{^isLogin}}out{{/isLogin}}</p>";
  // The files must be in place before the service starts, since templates are read and parsed at
  // start-up.
  WriteOverride(svc, views);
  contest::WriteText(svc.Svc() / "static" / "css" / "own.css", "body{}");
  svc.StartDefault();
  ASSERT_TRUE(svc.Running()) << svc.Output();
  const std::string favicon = ReadText(fs::path(std::getenv("NV_SOURCE_DIR")) / "static" / "favicon.ico");
  struct Case {
    const char* path;
    int status;
    std::string body;      // exact, "*" to skip
    const char* contains;  // "" for none
  };
  const Case cases[] = {
      {"/common-oper", 200, "<p>common out</p>", ""},
      {"/example", 500, "", ""},
      {"/login", 200, "*", "<!-- from the disk -->"},
      {"/static/css/own.css", 200, "body{}", ""},
      {"/static/css/nvmap.css", 404, kNoRoute, ""},  // not on the disk: the store is not asked
      {"/static/css/", 404, kNoRoute, ""},           // files only
      {"/static/../conf/norvane.cfg", 404, kNoRoute, ""},
      {"/favicon.ico", 200, favicon, ""},  // always the compiled-in icon
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Without --path-as-is curl would resolve the dots itself and ask for /conf/norvane.cfg, so
    // the climb out of /static would not be tested.
    Reply r = svc.Curl("--path-as-is " + Quote(svc.Url(c.path)));
    EXPECT_EQ(r.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    if (*c.contains) {
      EXPECT_NE(r.body.find(c.contains), std::string::npos);
    }
  }
}

// A broken template set must end the process at start-up rather than show as errors on single
// pages. The output has to say why: by the name of the file that does not parse, or by the pattern
// that found nothing.
TEST(ConsoleDiskOverrideTest, ATemplateThatDoesNotParseOrNoTemplateStopsTheStart) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> views;
    const char* error;
  };
  const Case cases[] = {
      {"unclosed section", {{"top.html", "x"}, {"bad.html", "{{#open}} never closed"}}, "bad.html"},
      {"empty views folder", {}, "pattern matches no files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc;
    WriteOverride(svc, c.views);
    // A valid configuration with a free port, so that the port is not what ends the process.
    svc.WriteConfig(svc.BaseConfig(contest::FreePort()));
    svc.Start();
    auto code = svc.WaitExit(60s);
    ASSERT_TRUE(code.has_value()) << svc.Output();
    // The exact code is left open; it just may not be 0, which is what a restart ends with.
    EXPECT_NE(*code, 0);
    EXPECT_TRUE(e2e::WaitUntil([&] { return svc.Output().find(c.error) != std::string::npos; })) << svc.Output();
  }
}

// ---- The action-log page ------------------------------------------------------

// A store of `n` entries, the newest named "entry 1"; entry 1 carries mark-up.
void WriteUserLog(const Service& svc, int n) {
  // The list is written oldest first, the reverse of how the page shows it, so the page has to
  // turn it round.
  json list = json::array();
  const int64_t now = time(nullptr);
  // Entry i is i seconds old, which makes entry 1 the newest. Levels repeat as 1, 2, 3, 1, so the
  // first page of 15 holds all three.
  for (int i = n; i >= 1; --i) {
    json e = {{"Level", i % 4 == 0 ? 1 : i % 4},
              {"Time", now - i},
              {"Username", i == 1 ? "<b>mark</b>" : "u" + std::to_string(i)},
              {"Content", "entry " + std::to_string(i) + (i == 1 ? " <script>x()</script>" : "")}};
    list.push_back(e);
  }
  // Must be written before the service starts, as the store is loaded then.
  contest::WriteText(svc.Svc() / "conf" / "userlog.data", list.dump());
}

// What a visitor can see of one log page, taken out of the HTML so that the test compares plain
// values.
struct PagerView {
  int rows = 0;
  std::string first_row;
  std::vector<std::string> labels;
  // The label marked as the current page; "" when none is, as for page 9 of 7.
  std::string active;
  std::string prev, next;  // "" when hidden
  bool first_last = false;
};

PagerView ReadPager(const std::string& html) {
  PagerView v;
  // Counts rows that begin with a td cell, so a heading row made of th cells does not count.
  v.rows = CountOf(html, "<tr><td>");
  std::smatch m;
  // Stops at the first tag. Escaped mark-up such as &lt; holds no such character and stays part of
  // the text.
  if (std::regex_search(html, m, std::regex(R"(<td class="nv-content">([^<]*))"))) v.first_row = m[1];
  // Group 1 is the active mark, group 2 the page number in the link, group 3 the visible label.
  // The raw string needs its own delimiter, re, because the pattern contains a closing bracket
  // followed by a quote, which would end a plain one.
  std::regex label(R"re(<li( class="active")?><a href="/log\?page=([^"]*)">([^<]*)</a></li>)re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), label); it != std::sregex_iterator(); ++it) {
    std::string text = (*it)[3];
    // The links to the first and last page set a flag and are kept out of the numbered labels.
    if (text == "首页" || text == "尾页") {
      v.first_last = true;
      continue;
    }
    // For the arrows the number in the link is kept, as their label says nothing about where they
    // lead.
    if (text == "&laquo;") v.prev = (*it)[2];
    else if (text == "&raquo;") v.next = (*it)[2];
    else {
      v.labels.push_back(text);
      if ((*it)[1].matched) v.active = text;
    }
  }
  return v;
}

TEST(ConsoleLogPageTest, PagesTheStoreNewestFirst) {
  using L = std::vector<std::string>;
  struct Case {
    int entries;
    const char* page;  // nullptr: no query
    int rows;
    const char* first;  // the newest entry of the page
    L labels;
    const char* active;
    const char* prev;
    const char* next;
    bool first_last;
  };
  // Pages hold 15 entries, so 100 entries make 7 pages: page 5 starts at entry 4 x 15 + 1 = 61,
  // and page 7 has the last 10. Up to five labels are shown around the current page, shifted to
  // stay within 1 to 7. "03" is read as 3 and shows entry 31, but no label is marked, since none
  // reads "03". In the last row 15 x 999999999999999998 is about 1.5e19, above the signed 64-bit
  // limit of about 9.2e18; it must give an empty page.
  const Case cases[] = {
      {0, nullptr, 0, "", {"1"}, "1", "", "", false},
      {15, nullptr, 15, "entry 1", {"1"}, "1", "", "", false},
      {16, "2", 1, "entry 16", {"1", "2"}, "2", "1", "", false},
      {60, "4", 15, "entry 46", {"1", "2", "3", "4"}, "4", "3", "", false},
      {100, nullptr, 15, "entry 1", {"1", "2", "3", "4", "5"}, "1", "", "2", true},
      {100, "5", 15, "entry 61", {"3", "4", "5", "6", "7"}, "5", "4", "6", true},
      {100, "6", 15, "entry 76", {"3", "4", "5", "6", "7"}, "6", "5", "7", true},
      {100, "7", 10, "entry 91", {"3", "4", "5", "6", "7"}, "7", "6", "", true},
      {100, "abc", 15, "entry 1", {"1", "2", "3", "4", "5"}, "", "1", "2", true},
      {100, "0", 15, "entry 1", {"1", "2", "3", "4", "5"}, "", "-1", "1", true},
      {100, "03", 15, "entry 31", {"1", "2", "3", "4", "5"}, "", "2", "4", true},
      {100, "9", 0, "", {"1", "2", "3", "4", "5"}, "", "8", "10", true},
            // 15 x (d - 1) leaves the 64-bit range.
      {100, "999999999999999999", 0, "", {"1", "2", "3", "4", "5"}, "", "999999999999999998", "1000000000000000000",
       true},
  };
  // One service is kept for neighbouring rows with the same number of entries, so the table should
  // stay grouped by that number.
  std::unique_ptr<Service> svc;
  // -1 matches no row, so the first one starts a service even though it has 0 entries.
  int loaded = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries, page " + (c.page ? c.page : "(none)"));
    if (c.entries != loaded) {
      svc = std::make_unique<Service>();
      // Comes before StartWith, because the store is read only while the service starts.
      WriteUserLog(*svc, c.entries);
      svc->StartWith([](json& cfg) { cfg["admin"]["loAuthLogin"] = true; });  // 127.0.0.1 is "nologin"
      ASSERT_TRUE(contest::WaitUntil([&] { return svc->Output().find("load logData") != std::string::npos; }));
      // That line comes before the store is read: the page is ready once it
      // counts the whole store, asked as the page itself asks.
      const std::string total = "日志列表(总数:" + std::to_string(c.entries) + ")";
      ASSERT_TRUE(contest::WaitUntil([&] {
        return svc->Curl(Quote(svc->Url("/log")), "127.0.0.1").body.find(total) != std::string::npos;
      })) << svc->Output();
      loaded = c.entries;
    }
    std::string url = svc->Url("/log") + (c.page ? std::string("?page=") + c.page : "");
    Reply r = svc->Curl(Quote(url), "127.0.0.1");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<title>用户日志</title>"), std::string::npos);
    EXPECT_NE(r.body.find("日志列表(总数:" + std::to_string(c.entries) + ")"), std::string::npos);
    PagerView v = ReadPager(r.body);
    EXPECT_EQ(v.rows, c.rows);
    // A prefix test, since entry 1 goes on with its script text. For an empty page the expected
    // prefix is "", which matches anything; there the row count does the checking.
    EXPECT_EQ(v.first_row.rfind(c.first, 0), 0u) << v.first_row;
    EXPECT_EQ(v.labels, c.labels);
    EXPECT_EQ(v.active, c.active);
    EXPECT_EQ(v.prev, c.prev);
    EXPECT_EQ(v.next, c.next);
    EXPECT_EQ(v.first_last, c.first_last);
    if (c.first_last) {
      // The fixed 7 holds because the rows with first_last set all have 100 entries, and 100 / 15
      // rounded up is 7.
      EXPECT_NE(r.body.find("<a href=\"/log?page=7\">尾页</a>"), std::string::npos);
    }
    // Entry 1 carries the mark-up and its page holds all three levels, so these checks apply to
    // that page alone.
    if (c.rows > 0 && std::string(c.first) == "entry 1") {
      // Level names, local times, and mark-up shown as text.
      EXPECT_NE(r.body.find("<td>&lt;b&gt;mark&lt;/b&gt;</td><td>INFO</td>"), std::string::npos);
      EXPECT_NE(r.body.find("entry 1 &lt;script&gt;x()&lt;/script&gt;"), std::string::npos);
      EXPECT_EQ(r.body.find("<b>mark</b>"), std::string::npos);
      EXPECT_NE(r.body.find("<td>WARN</td>"), std::string::npos);
      EXPECT_NE(r.body.find("<td>ERROR</td>"), std::string::npos);
      EXPECT_TRUE(std::regex_search(r.body, std::regex(R"(<td>\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}</td>)")));
    }
  }
  // Who may read it: nobody without a session, no user who is not an administrator.
  ASSERT_TRUE(svc);
  Reply anon = svc->Get("/log");
  EXPECT_EQ(anon.status, 200);
  EXPECT_NE(anon.body.find("norvane登录系统"), std::string::npos);
}

// An ordinary user gets neither the list nor the login page, though the status is 200. Alice's
// login comes first so that the administrator can then find both logins in the list.
TEST_F(ConsoleE2E, ActionLogPageIsForAdministrators) {
  StartConsole();
  ASSERT_EQ(svc_.Login("alice", "alice123").Json()["errCode"], 0);
  Reply r = svc_.As("alice", "/log");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("日志列表"), std::string::npos);
  EXPECT_EQ(r.body.find("norvane登录系统"), std::string::npos);
  ASSERT_EQ(svc_.Login("admin", AdminPassword()).Json()["errCode"], 0);
  Reply a = svc_.As("admin", "/log");
  EXPECT_NE(a.body.find("日志列表"), std::string::npos);
  EXPECT_NE(a.body.find("alice login success"), std::string::npos);
  EXPECT_NE(a.body.find("admin login success"), std::string::npos);
}

// ---- HTTPS --------------------------------------------------------------------

TEST(ConsoleHttpsTest, ServesWithASelfSignedCertificateFromConf) {
  Service svc;
  const fs::path conf = svc.Svc() / "conf";
  // -nodes leaves the key without a passphrase, so the service can load it unattended. The address
  // goes into subjectAltName because that is where clients look when they check an IP address.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                          " -addext subjectAltName=IP:127.0.0.1 -keyout " + Quote((conf / "key.pem").string()) +
                          " -out " + Quote((conf / "cert.pem").string()) + " >/dev/null 2>&1";
  // Key and certificate must lie in conf before the start: without them the https service logs
  // that it cannot listen and ends.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  svc.StartWith([](json& cfg) { cfg["admin"]["webProtocol"] = "https"; });
  ASSERT_TRUE(svc.Running()) << svc.Output();
  const std::string ca = "--cacert " + Quote((conf / "cert.pem").string()) + " ";
  // The certificate verifies against itself: it is the one served.
  Reply about = svc.Curl(ca + Quote(svc.Url("/about", "https")));
  EXPECT_EQ(about.status, 200);
  EXPECT_NE(about.body.find("v2.2.0-beta1"), std::string::npos);
  // Sends the login form by hand, as it needs the extra certificate option. The password field
  // carries the MD5 digest, not the plain text. -c writes the cookie jar that -b reads below.
  Reply login = svc.Curl(ca + "-c " + Quote(svc.Jar("admin")) + " -d username=admin -d password=" +
                         contest::Md5(AdminPassword()) + " " + Quote(svc.Url("/login", "https")));
  EXPECT_EQ(login.body, R"({"errCode":0,"errMsg":"success"})");
  // The session cookie is the same over https as over http, without a Secure attribute.
  EXPECT_EQ(login.Header("Set-Cookie").find("Secure"), std::string::npos);
  EXPECT_EQ(svc.Curl(ca + "-b " + Quote(svc.Jar("admin")) + " " + Quote(svc.Url("/get-sysInfo", "https"))).Json()["username"],
            "admin");
  EXPECT_EQ(svc.Curl(ca + Quote(svc.Url("/nothing", "https"))).body, kNoRoute);
  // Plain HTTP on the same port gets no page.
  EXPECT_NE(svc.Curl("-m 5 " + Quote(svc.Url("/about"))).status, 200);
  // The plain-text request must not have brought the service down.
  EXPECT_TRUE(svc.Running());
  EXPECT_TRUE(e2e::WaitUntil(
      [&] { return svc.Output().find("start web :" + std::to_string(svc.port())) != std::string::npos; }));
}

}  // namespace
