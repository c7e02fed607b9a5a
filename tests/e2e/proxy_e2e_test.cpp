// The proxies of the real binary, driven by curl and raw sockets against
// small servers of this test: credentials, CONNECT and plain forwarding,
// SOCKS5 with a user name and password, relayed requests to the console's
// own port, and the console's proxy routes with what they store.
#include <gtest/gtest.h>

#include "console_harness.h"
#include "net_util.h"

namespace {

using contest::Quote;
using contest::Reply;
using contest::Service;
using ptest::Sock;
using ptest::TestServer;
using json = contest::json;
using namespace std::chrono_literals;

using contest::AdminPassword;

// An HTTP origin: every request gets "origin saw <target>".
void Origin(Sock& s) {
  for (;;) {
    std::string head = s.RecvUntil("\r\n\r\n");
    if (head.empty()) return;
    size_t sp = head.find(' ');
    std::string body = "origin saw " + head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    if (!s.Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body))
      return;
  }
}

constexpr const char* kUser = "proxyuser";
constexpr const char* kPass = "Secret4711";

class ProxyE2ETest : public ::testing::Test {
 protected:
  void StartService(bool loopback_login) {
    proxy_port_ = contest::FreePort();
    socks_port_ = contest::FreePort();
    svc_.StartWith([&](json& cfg) {
      cfg["admin"]["loAuthLogin"] = loopback_login;
      cfg["proxy"] = {{"ip", "0.0.0.0"}, {"port", proxy_port_}, {"username", kUser}, {"password", kPass},
                      {"switch", true}};
      cfg["socks5"] = {{"ip", "0.0.0.0"}, {"port", socks_port_}, {"username", kUser}, {"password", kPass},
                       {"switch", true}};
    });
    ASSERT_TRUE(contest::WaitUntil([&] { return contest::Reachable(proxy_port_) && contest::Reachable(socks_port_); },
                                   60s))
        << svc_.Output();
  }
  std::string ProxyUrl(int port = 0) const { return "http://127.0.0.1:" + std::to_string(port ? port : proxy_port_); }
  std::string SocksArg() const { return "--socks5-hostname 127.0.0.1:" + std::to_string(socks_port_); }
  std::string OriginUrl(const TestServer& o, const std::string& path = "/hello") const {
    return "http://127.0.0.1:" + std::to_string(o.port()) + path;
  }
  // A form post to the console as the logged-in administrator.
  json Post(const std::string& path, const std::string& fields = "") {
    std::string args = "-X POST";
    if (!fields.empty()) args = fields;
    return svc_.As("admin", path, args).Json();
  }
  Service svc_;
  int proxy_port_ = 0;
  int socks_port_ = 0;
};

TEST_F(ProxyE2ETest, CurlThroughBothProxies) {
  StartService(false);
  TestServer origin(Origin);
  const std::string creds = Quote(std::string(kUser) + ":" + kPass);
  struct Case {
    const char* name;
    std::string args;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"plain with -U", "-x " + ProxyUrl() + " -U " + creds, 200, "origin saw /hello"},
      {"CONNECT with -U", "-p -x " + ProxyUrl() + " -U " + creds, 200, "origin saw /hello"},
      {"plain without credentials", "-x " + ProxyUrl(), 500, "auth failed\n"},
      {"plain with a wrong password", "-x " + ProxyUrl() + " -U " + Quote(std::string(kUser) + ":nope"), 500,
       "auth failed\n"},
      {"socks5 with user and password", SocksArg() + " --proxy-user " + creds, 200, "origin saw /hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = svc_.Curl(c.args + " " + Quote(OriginUrl(origin)), "");
    EXPECT_EQ(r.status, c.status) << r.headers;
    EXPECT_EQ(r.body, c.body);
    if (c.status == 500) {
      EXPECT_FALSE(r.Has("Proxy-Authenticate"));
    }
  }
  // A CONNECT to a closed port: curl reports the proxy's answer.
  Reply bad = svc_.Curl("-p -x " + ProxyUrl() + " -U " + creds + " -w '%{http_connect}' " +
                        Quote("http://127.0.0.1:" + std::to_string(ptest::ClosedPort()) + "/"), "");
  EXPECT_EQ(bad.status, 503);
  {
    SCOPED_TRACE("socks5 with a wrong password");
    Reply r = svc_.Curl(SocksArg() + " --proxy-user " + Quote(std::string(kUser) + ":nope") + " " +
                        Quote(OriginUrl(origin)), "");
    EXPECT_EQ(r.status, 0);
  }
  // The dial error reaches the client in the 503 body.
  Sock s = Sock::Connect(static_cast<uint16_t>(proxy_port_));
  ASSERT_TRUE(s.ok());
  s.Send("CONNECT 127.0.0.1:" + std::to_string(ptest::ClosedPort()) + " HTTP/1.1\r\nProxy-Authorization: Basic " +
         std::string("cHJveHl1c2VyOlNlY3JldDQ3MTE=") + "\r\n\r\n");
  std::string head = s.RecvUntil("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << head;
  EXPECT_NE(s.RecvUntil("refused"), "");
  // No password in the program log.
  const std::string out = svc_.Output();
  EXPECT_EQ(out.find(kPass), std::string::npos);
  EXPECT_EQ(out.find("nope"), std::string::npos);
}

// With the loopback login on, the console takes 127.0.0.1 for the
// administrator; a request the proxies relay from this machine must not be.
TEST_F(ProxyE2ETest, RelayedRequestsToTheConsoleAreNoLoopbackLogin) {
  StartService(true);
  const std::string console = Quote(svc_.Url("/get-proxy/api"));
  Reply direct = svc_.Curl(console, "");
  ASSERT_EQ(direct.Json()["errCode"], 0) << direct.body;
  const std::string creds = Quote(std::string(kUser) + ":" + kPass);
  for (const std::string& via : {"-x " + ProxyUrl() + " -U " + creds, "-p -x " + ProxyUrl() + " -U " + creds,
                                 SocksArg() + " --proxy-user " + creds}) {
    SCOPED_TRACE(via);
    Reply r = svc_.Curl(via + " " + console, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Json()["errCode"], 1) << r.body;
    EXPECT_EQ(r.Json()["errMsg"], "not login") << r.body;
  }
}

TEST_F(ProxyE2ETest, ConsoleRoutesSwitchAndChangeTheProxies) {
  StartService(false);
  TestServer origin(Origin);
  TestServer echo(ptest::Echo);
  ASSERT_EQ(svc_.Login("admin", AdminPassword()).Json()["errCode"], 0);

  // The page data never carries a stored password.
  json page = svc_.As("admin", "/get-proxy/api").Json();
  EXPECT_EQ(page["errCode"], 0);
  EXPECT_EQ(page["proxy"]["password"], "***");
  EXPECT_EQ(page["socks5"]["password"], "***");
  EXPECT_EQ(page["proxy"]["status"], "running");
  EXPECT_EQ(page["proxyFlag"], true);
  json socks = svc_.As("admin", "/get-socks5/api").Json();
  std::vector<std::string> keys;
  for (auto& [k, v] : socks.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"errCode", "errMsg", "flagVersion", "isLogin", "socks5", "socks5Flag"}));
  EXPECT_EQ(socks["socks5"]["password"], "***");
  Reply nopage = svc_.As("admin", "/get-socks5/");
  EXPECT_EQ(nopage.status, 500);
  EXPECT_EQ(nopage.body, "");
  // Without a session: the page routes' JSON form and the posts.
  EXPECT_EQ(svc_.Get("/get-proxy/api").Json()["errMsg"], "not login");
  EXPECT_EQ(svc_.Curl("-X POST " + Quote(svc_.Url("/stop-proxy"))).Json().is_discarded(), true);

  // Form checks before anything is stored.
  struct Bad {
    std::string fields;
    std::string msg;
  };
  for (const Bad& b : {Bad{"-d username=abc -d port=", "password is null"},
                       Bad{"-d password=abcdef", "username  is null and password not null"},
                       Bad{"-d port=abc", "illegal symbol(abc)"}, Bad{"-d port=70000", "invalid(70000)"}}) {
    SCOPED_TRACE(b.fields);
    for (const char* route : {"/update-proxy", "/update-socks5"}) {
      json r = Post(route, b.fields);
      EXPECT_EQ(r["errCode"], 1) << r;
      EXPECT_EQ(r["errMsg"], b.msg) << r;
    }
  }
  EXPECT_EQ(svc_.Config()["proxy"]["port"], proxy_port_);

  // A tunnel through the running proxy survives an update of the credentials only.
  Sock tunnel = Sock::Connect(static_cast<uint16_t>(proxy_port_));
  ASSERT_TRUE(tunnel.ok());
  tunnel.Send("CONNECT 127.0.0.1:" + std::to_string(echo.port()) +
              " HTTP/1.1\r\nProxy-Authorization: Basic cHJveHl1c2VyOlNlY3JldDQ3MTE=\r\n\r\n");
  ASSERT_EQ(tunnel.RecvUntil("\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
  json up = Post("/update-proxy", "-d username=other -d password=NewPass99 -d port=" + std::to_string(proxy_port_));
  EXPECT_EQ(up["errCode"], 0) << up;
  EXPECT_EQ(up["errMsg"], "success");
  tunnel.Send("still open");
  EXPECT_EQ(tunnel.Recv(10), "still open");
  EXPECT_EQ(svc_.Curl("-x " + ProxyUrl() + " -U other:NewPass99 " + Quote(OriginUrl(origin)), "").status, 200);
  EXPECT_EQ(svc_.Curl("-x " + ProxyUrl() + " -U " + Quote(std::string(kUser) + ":" + kPass) + " " +
                          Quote(OriginUrl(origin)), "").status,
            500);
  // "***" keeps the stored password.
  EXPECT_EQ(Post("/update-proxy", "-d username=other -d password=*** -d port=" + std::to_string(proxy_port_))["errCode"], 0);
  EXPECT_EQ(svc_.Config()["proxy"]["password"], "NewPass99");
  EXPECT_EQ(Post("/start-proxy")["errMsg"], "already running");
  EXPECT_TRUE(svc_.Logged("admin", "start https proxy success"));
  EXPECT_TRUE(svc_.Logged("admin", "update https proxy success"));

  // Stop, then start again on another port without credentials.
  json stop = Post("/stop-proxy");
  EXPECT_EQ(stop["errCode"], 0) << stop;
  EXPECT_FALSE(contest::Reachable(proxy_port_));
  EXPECT_EQ(svc_.Config()["proxy"]["switch"], false);
  EXPECT_EQ(svc_.Config()["proxy"]["status"], "not running");
  EXPECT_EQ(svc_.As("admin", "/get-proxy/api").Json()["proxy"]["status"], "not running");
  const int moved = contest::FreePort();
  json start = Post("/update-proxy", "-d username= -d password= -d port=" + std::to_string(moved));
  EXPECT_EQ(start["errCode"], 0) << start;
  EXPECT_EQ(svc_.Config()["proxy"]["port"], moved);
  EXPECT_EQ(svc_.Config()["proxy"]["switch"], true);
  EXPECT_EQ(svc_.Config()["proxy"]["password"], "");
  Reply open = svc_.Curl("-x " + ProxyUrl(moved) + " " + Quote(OriginUrl(origin)), "");
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body, "origin saw /hello");

  // SOCKS5: stop, then start without fields keeps the stored pair.
  EXPECT_EQ(Post("/stop-socks5")["errCode"], 0);
  EXPECT_FALSE(contest::Reachable(socks_port_));
  EXPECT_EQ(svc_.Config()["socks5"]["switch"], false);
  json restarted = Post("/start-socks5");
  EXPECT_EQ(restarted["errCode"], 0) << restarted;
  EXPECT_EQ(svc_.Config()["socks5"]["username"], kUser);
  EXPECT_EQ(svc_.Config()["socks5"]["switch"], true);
  EXPECT_EQ(svc_.Curl(SocksArg() + " " + Quote(OriginUrl(origin)), "").status, 0);
  EXPECT_EQ(svc_.Curl(SocksArg() + " --proxy-user " + Quote(std::string(kUser) + ":" + kPass) + " " +
                          Quote(OriginUrl(origin)), "").body,
            "origin saw /hello");
  // An explicit update with both empty removes the credentials.
  EXPECT_EQ(Post("/update-socks5", "-d username= -d password= -d port=" + std::to_string(socks_port_))["errCode"], 0);
  EXPECT_EQ(svc_.Curl(SocksArg() + " " + Quote(OriginUrl(origin)), "").body, "origin saw /hello");
  // A port another program holds.
  const int taken = contest::FreePort();
  contest::PortBlocker blocker(taken);
  ASSERT_TRUE(blocker.ok());
  json occupied = Post("/update-socks5", "-d port=" + std::to_string(taken));
  EXPECT_EQ(occupied["errMsg"], "port is occupied") << occupied;
  EXPECT_TRUE(svc_.Logged("admin", "update socks5 proxy failed(map[errCode:1 errMsg:port is occupied])"));

  const std::string out = svc_.Output();
  for (const char* secret : {kPass, "NewPass99"}) EXPECT_EQ(out.find(secret), std::string::npos) << secret;
}

}  // namespace
