// The console's request handler over the store: the middleware around the
// route table (cross-origin answers before any route, recovery of a failing
// handler), the trailing-slash redirects by method, the favicon rewrite and
// the no-route reply, driven without sockets.
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/http/request.h"
#include "base/http/router.h"
#include "console/web/web.h"
#include "frontend/asset/asset.h"
#include "http_fake.h"

namespace {

namespace http = nv::base::http;

int g_runs = 0;  // handler runs of the test routes

// "page" is registered for GET and "form" for POST, so that the tests can ask for each with the
// wrong method. Both patterns need the slash after the name, which leaves "/page" and "/form" to
// the redirect logic.
void TestRoutes(http::Router& r) {
  r.Get("page/*t", [](http::Request&, http::Response& res) {
    ++g_runs;
    res.Send(200, "page", "text/plain");
  });
  r.Post("form/*t", [](http::Request&, http::Response& res) {
    ++g_runs;
    res.Send(200, "form", "text/plain");
  });
  r.Get("boom", [](http::Request&, http::Response& res) {
    ++g_runs;
    // Set before the throw, so a test can see whether a half-built answer gets out.
    res.SetHeader("X-Partial", "1");
    throw std::runtime_error("handler failed");
  });
}

struct Answer {
  int status;
  std::string body;
  std::map<std::string, std::string> headers;
};

class ConsoleWebTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    router_ = new http::Router;
    ASSERT_TRUE(web::BuildRouter(*router_, TestRoutes).ok());
  }
  // Runs one request through the complete handler and copies the answer into plain values. An
  // empty origin sends no Origin header at all. A header that occurs twice keeps its last value,
  // and names are looked up in their exact spelling.
  Answer Ask(const char* method, const char* target, const char* origin = "") {
    http::Fields h;
    h.Add("Host", "console.test:8866");
    if (*origin) h.Add("Origin", origin);
    auto ep = [](const char* a) { return asio::ip::tcp::endpoint(asio::ip::make_address(a), 40000); };
    http::Request req(method, target, 11, std::move(h), ep("127.0.0.2"), ep("127.0.0.1"), false);
    http::Response res;
    web::ConsoleHandler(*router_)(req, res);
    Answer a{res.status(), http::fake::BodyOf(res), {}};
    for (const auto& f : res.header()) a.headers[std::string(f.name_string())] = std::string(f.value());
    return a;
  }
  static http::Router* router_;
};
http::Router* ConsoleWebTest::router_ = nullptr;

const char kNoRoute[] = R"({"errCode":404,"errMsg":"404, page not exists!"})";

TEST_F(ConsoleWebTest, RedirectsByMethodAndAnswersEverythingElseWithTheNoRouteReply) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
    const char* body;
  };
  // GET is redirected with 301 and POST with 307, which makes the client repeat the same method
  // and body. The query is carried over undecoded, "%20" included. A redirect needs a slash route
  // for the same method, so GET "/form" gets the no-route reply.
  const Case cases[] = {
      {"GET", "/page", 301, "/page/", ""},
      {"GET", "/page?a=1&b=%20", 301, "/page/?a=1&b=%20", ""},
      {"POST", "/form", 307, "/form/", ""},
      {"GET", "/form", 404, "", kNoRoute},
      {"POST", "/page", 404, "", kNoRoute},
      {"GET", "/page/", 200, "", "page"},
      {"POST", "/form/api", 200, "", "form"},
      {"PROPFIND", "/page/", 404, "", kNoRoute},
      {"GET", "/static/css/nope.css", 404, "", kNoRoute},
      {"GET", "/static/views/../../conf/norvane.cfg", 404, "", kNoRoute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Answer a = Ask(c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    // The count is checked first, so a missing header compares as "" and is not confused with a
    // redirect.
    EXPECT_EQ(a.headers.count("Location") ? a.headers["Location"] : "", c.location);
    EXPECT_EQ(a.body, c.body);
    if (c.status == 404) {
      EXPECT_EQ(a.headers["Content-Type"], "application/json; charset=utf-8");
    }
  }
}

TEST_F(ConsoleWebTest, PreflightsAreAnsweredBeforeAnyRouteAndOtherAnswersKeepTheHeaders) {
  // The counter is shared by the tests of this program, so it is reset before the check that no
  // handler ran.
  g_runs = 0;
  Answer pre = Ask("OPTIONS", "/page/", "http://other.test");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.headers["Access-Control-Allow-Methods"], "PUT,PATCH,POST,GET,DELETE");
  EXPECT_EQ(g_runs, 0);
  // The own origin (scheme + Host) is no cross-origin request: the route table answers.
  Answer own = Ask("OPTIONS", "/page/", "https://console.test:8866");
  // No route is registered for OPTIONS, so reaching the route table shows up as a 404 instead of
  // the 204 of a preflight.
  EXPECT_EQ(own.status, 404);
  EXPECT_EQ(own.headers.count("Access-Control-Allow-Origin"), 0u);
  // One target for each kind of answer: a served page, no route, a missing static file and a
  // redirect. The headers must be on all four.
  for (const char* target : {"/page/", "/nothing", "/static/none.css", "/page"}) {
    SCOPED_TRACE(target);
    Answer a = Ask("GET", target, "http://other.test");
    EXPECT_EQ(a.headers["Access-Control-Allow-Origin"], "*");
    EXPECT_EQ(a.headers["Access-Control-Allow-Credentials"], "true");
    EXPECT_EQ(a.headers["Access-Control-Expose-Headers"], "Content-Type");
    EXPECT_EQ(a.headers.count("Access-Control-Max-Age"), 0u);
  }
}

TEST_F(ConsoleWebTest, AFailingHandlerAnswers500WithAnEmptyBody) {
  Answer a = Ask("GET", "/boom", "http://other.test");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
  // The header set before the throw is dropped together with the rest of the unfinished answer.
  EXPECT_EQ(a.headers.count("X-Partial"), 0u);
  EXPECT_EQ(Ask("GET", "/page/").status, 200);  // and the next request is served
}

TEST_F(ConsoleWebTest, FaviconAndStaticFilesComeFromTheStore) {
  // The expected bytes are read from the store, so the test still holds when the icon is changed.
  auto icon = asset::Asset("static/favicon.ico");
  ASSERT_TRUE(icon.ok());
  for (const char* target : {"/favicon.ico", "/favicon/favicon.ico", "/static/favicon.ico"}) {
    SCOPED_TRACE(target);
    Answer a = Ask("GET", target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, *icon);
  }
  EXPECT_EQ(Ask("HEAD", "/favicon/favicon.ico").status, 200);
  Answer css = Ask("GET", "/static/css/nvmap.css");
  EXPECT_EQ(css.status, 200);
  // rfind with position 0 tests for a prefix, so a charset may follow the type.
  EXPECT_EQ(css.headers["Content-Type"].rfind("text/css", 0), 0u);
  EXPECT_TRUE(css.headers.count("Last-Modified"));
  // A folder: redirected to its slash form, then listed.
  Answer dir = Ask("GET", "/static/css");
  EXPECT_EQ(dir.status, 301);
  Answer list = Ask("GET", "/static/css/");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("<a href=\"nvmap.css\">nvmap.css</a>"), std::string::npos) << list.body;
}

}  // namespace
