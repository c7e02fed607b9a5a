// Writes from a page of the console's own host, whatever the scheme the page
// was loaded with: the real binary over curl, plain and with TLS, and plain
// behind nginx ending TLS in front of it (the page is https, the console
// http). A page of another host or port stays refused.
#include <gtest/gtest.h>

#include "console_harness.h"
#include "tls_proxy.h"

namespace {

using contest::json;
using contest::Quote;
using contest::Reply;
using contest::Service;
namespace fs = std::filesystem;

const char kRefused[] = R"({"errCode":1,"errMsg":"cross-origin request refused"})";
const char kSuccess[] = R"({"errCode":0,"errMsg":"success"})";

bool HasUser(const json& cfg, const std::string& name) {
  for (const auto& u : cfg["user"])
    if (u["username"] == name) return true;
  return false;
}

struct Case {
  const char* name;
  std::string headers;  // what the browser sends beside the form
  bool refused;
};

// The headers a browser sends with a page's POST from `origin`.
std::string PageHeaders(const std::string& origin) {
  return "-H " + Quote("Origin: " + origin) + " -H " + Quote("Referer: " + origin + "/user/");
}

// Logs the administrator in through `base` (curl options `more` before the
// URL) and posts one new account per case, as a page of the case's origin
// would; checks each answer and the configuration.
void PostFromPages(const Service& svc, const std::string& base, const std::string& more, const std::vector<Case>& cases) {
  const std::string jar = svc.Jar("admin");
  Reply login = svc.Curl(more + " -c " + Quote(jar) + " -d username=admin -d password=" +
                         contest::Md5(contest::AdminPassword()) + " " + Quote(base + "/login"));
  ASSERT_EQ(login.body, kSuccess) << login.status;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "made" + std::to_string(++n);
    Reply add = svc.Curl(more + " -b " + Quote(jar) + " " + c.headers + " -d username=" + name + " -d password=" +
                         contest::Md5("pw") + " -d isAdmin=no " + Quote(base + "/add-userinfo"));
    EXPECT_EQ(add.body, c.refused ? kRefused : kSuccess);
    EXPECT_EQ(HasUser(svc.Config(), name), !c.refused);
  }
}

// A console reached as files.example.org: both schemes of that name are its
// own, on a plain and on a TLS console.
TEST(OriginE2E, BothSchemesOfTheHostWriteOnAPlainAndATlsConsole) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls console" : "plain console");
    Service svc;
    std::string more = "-H 'Host: files.example.org' ";
    if (tls) {
      const fs::path conf = svc.Svc() / "conf";
      ASSERT_TRUE(e2e::MakeSelfSigned(conf / "cert.pem", conf / "key.pem"));
      more += "--cacert " + Quote((conf / "cert.pem").string()) + " ";
    }
    svc.StartWith([&](json& cfg) { cfg["admin"]["webProtocol"] = tls ? "https" : "http"; });
    ASSERT_TRUE(svc.Running()) << svc.Output();
    const std::vector<Case> cases = {
        {"an https page", PageHeaders("https://files.example.org"), false},
        {"an http page", PageHeaders("http://files.example.org"), false},
        {"the browser's same-origin word", "-H 'Sec-Fetch-Site: same-origin' " + PageHeaders("https://files.example.org"),
         false},
        {"an https page of another host", PageHeaders("https://evil.example"), true},
        {"another port of the host", PageHeaders("https://files.example.org:8443"), true},
        {"a look-alike host", PageHeaders("https://files.example.org.evil.example"), true},
        {"an own origin with another's referer",
         "-H 'Origin: https://files.example.org' -H 'Referer: https://evil.example/'", true},
    };
    PostFromPages(svc, svc.Url("", tls ? "https" : "http"), more, cases);
  }
}

// nginx ends TLS and hands the requests on to the plain console with the
// browser's Host: the page is https, the connection http.
TEST(OriginE2E, APagesPostSucceedsBehindATlsEndingProxy) {
  Service svc;
  svc.StartDefault();
  ASSERT_TRUE(svc.Running()) << svc.Output();
  e2e::TlsProxy proxy;
  ASSERT_TRUE(proxy.Start(svc.Dir() / "nginx", svc.port())) << proxy.Errors();
  const std::string host = "files.example.org:" + std::to_string(proxy.port());
  const std::string more = "--resolve " + host + ":127.0.0.1 -k ";
  const std::string base = "https://" + host;
  // The login page comes through the proxy.
  Reply page = svc.Curl(more + Quote(base + "/login"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>登陆</title>"), std::string::npos);
  const std::vector<Case> cases = {
      {"a page of the console", "-H 'Sec-Fetch-Site: same-origin' " + PageHeaders(base), false},
      {"the page's origin in plain http", PageHeaders("http://" + host), false},
      {"a page of another host", "-H 'Sec-Fetch-Site: cross-site' " + PageHeaders("https://evil.example"), true},
      {"the proxy's host without its port", PageHeaders("https://files.example.org"), true},
  };
  PostFromPages(svc, base, more, cases);
}

}  // namespace
