// The pure parts of the HTTP layer: router matching, cookies, forms.
#include <gtest/gtest.h>

#include "base/http/cookie.h"
#include "base/http/form.h"
#include "base/http/router.h"

namespace nv::base::http {
namespace {

TEST(RouterTest, MatchesTheConsoleShapes) {
  Router r;
  auto none = [](Request&, Response&) {};
  for (const char* p : {"/", "login", "logout", "logout/api", "mapping/*t", "user/*t", "user-logout",
                        "favicon/*filepath", "favicon.ico", "share-fileManagement/*p", "a/:id/b"})
    r.Get(p, none);
  r.Post("login", none);
  r.Post("mapping", none);
  r.Delete("mapping", none);
  struct Case {
    const char* method;
    const char* path;
    Router::Match::Kind kind;
    const char* pattern;
    const char* tail;  // the value of the first wildcard
  };
  using K = Router::Match::Kind;
  const Case cases[] = {
      {"GET", "/", K::kFound, "/", ""},
      {"GET", "/login", K::kFound, "/login", ""},
      {"POST", "/login", K::kFound, "/login", ""},
      {"PUT", "/login", K::kNone, "", ""},
      {"GET", "/login/", K::kNone, "", ""},
      {"GET", "/logout/api", K::kFound, "/logout/api", ""},
      {"GET", "/mapping", K::kRedirect, "/mapping/*t", ""},
      {"POST", "/mapping", K::kFound, "/mapping", ""},
      {"GET", "/mapping/", K::kFound, "/mapping/*t", "/"},
      {"GET", "/mapping/api", K::kFound, "/mapping/*t", "/api"},
      {"GET", "/mapping/api/", K::kFound, "/mapping/*t", "/api/"},
      {"GET", "/mapping/a/b", K::kFound, "/mapping/*t", "/a/b"},
      {"DELETE", "/mapping/", K::kNone, "", ""},
      {"GET", "/user-logout", K::kFound, "/user-logout", ""},
      {"GET", "/user", K::kRedirect, "/user/*t", ""},
      {"GET", "/favicon.ico", K::kFound, "/favicon.ico", ""},
      {"GET", "/favicon/favicon.ico", K::kFound, "/favicon/*filepath", "/favicon.ico"},
      {"GET", "/a/7/b", K::kFound, "/a/:id/b", "7"},
      {"GET", "/a//b", K::kNone, "", ""},
      {"GET", "/nothing", K::kNone, "", ""},
      {"OPTIONS", "/login", K::kNone, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Router::Match m = r.Find(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.pattern, c.pattern);
    EXPECT_EQ(m.params.empty() ? std::string() : m.params[0].second, c.tail);
  }
}

TEST(CookieTest, SignedValuesRefuseChangesOtherKeysAndAge) {
  std::string key(32, 'k');
  std::map<std::string, std::string> values{{"userAbc12345", "admin"}, {"share1", "pw"}};
  std::string v = SignCookieValue(key, "mySession", values, 1000);
  EXPECT_EQ(VerifyCookieValue(key, "mySession", v, 1000, 2592000), values);
  EXPECT_EQ(VerifyCookieValue(key, "mySession", v, 1000 + 2592000, 2592000), values);
  EXPECT_FALSE(VerifyCookieValue(key, "mySession", v, 1000 + 2592001, 2592000));
  EXPECT_FALSE(VerifyCookieValue(std::string(32, 'x'), "mySession", v, 1000, 2592000));
  EXPECT_FALSE(VerifyCookieValue(key, "otherName", v, 1000, 2592000));
  // Any changed character of payload, time or signature is refused.
  for (size_t i = 0; i < v.size(); ++i) {
    std::string w = v;
    w[i] = w[i] == 'A' ? 'B' : 'A';
    SCOPED_TRACE(i);
    EXPECT_FALSE(VerifyCookieValue(key, "mySession", w, 1000, 2592000));
  }
  EXPECT_FALSE(VerifyCookieValue(key, "mySession", "", 1000, 2592000));
  EXPECT_FALSE(VerifyCookieValue(key, "mySession", "a.b.c", 1000, 2592000));
}

TEST(CookieTest, SetCookieCarriesExactlyTheAttributesAsked) {
  SetCookie c{"mySession", "v", "/", "", 21600, 1700000000};
  EXPECT_EQ(FormatSetCookie(c), "mySession=v; Path=/; Expires=Wed, 15 Nov 2023 04:13:20 GMT; Max-Age=21600");
  auto parsed = ParseCookieHeader("a=1; mySession=\"x y\";bad; b=");
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[1], (std::pair<std::string, std::string>{"mySession", "x y"}));
  EXPECT_EQ(parsed[2].second, "");
  EXPECT_EQ(ParseHttpDate("Wed, 15 Nov 2023 04:13:20 GMT"), 1700021600);
  EXPECT_FALSE(ParseHttpDate("yesterday"));
}

TEST(FormTest, DecodesAndEncodes) {
  Values v = ParseQuery("a=1&b=x+y%2Fz&a=2&&c&d=%zz");
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("b"), "x y/z");
  EXPECT_TRUE(v.Has("c"));
  EXPECT_EQ(v.Get("d"), "%zz");
  EXPECT_EQ(QueryEscape("a b&c/ü"), "a+b%26c%2F%C3%BC");
  EXPECT_EQ(PathEscape("/a b/c"), "/a%20b/c");
  EXPECT_EQ(UrlDecode("a+b%20", false), "a+b ");
}

}  // namespace
}  // namespace nv::base::http
