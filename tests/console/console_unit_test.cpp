// Lock-out arithmetic, the action-log pager, origins and the compression
// of large answers.
#include <gtest/gtest.h>
#include <zlib.h>

#include "console/controllers/log.h"
#include "console/controllers/reply.h"
#include "console/oper/auth.h"
#include "console/web/origin.h"

namespace {

TEST(LockoutTest, CountsLocksAndDoubles) {
  oper::LockState s;
  const char* want[] = {"password error (4 times left)", "password error (3 times left)",
                        "password error (2 times left)", "password error (1 times left)",
                        "password error, lock username 300s"};
  for (const char* w : want) EXPECT_EQ(oper::CheckLockout(s, false, true, 5, 300, 1000).text, w);
  EXPECT_EQ(oper::CheckLockout(s, true, true, 5, 300, 1100).text, "number of errors reaches 5 (unlock after 200s)");
  EXPECT_EQ(oper::CheckLockout(s, false, false, 5, 300, 1100).text, "password error");
  EXPECT_EQ(oper::CheckLockout(s, false, true, 5, 300, 1300).text, "password error (4 times left)");
  for (int i = 0; i < 3; ++i) oper::CheckLockout(s, false, true, 5, 300, 1300);
  EXPECT_EQ(oper::CheckLockout(s, false, true, 5, 300, 1300).text, "password error, lock username 600s");
  EXPECT_TRUE(oper::CheckLockout(s, true, true, 5, 300, 1900).ok);
  EXPECT_EQ(s.CntLoopFailed, 0);
}

TEST(LogPagerTest, FollowsTheTable) {
  struct Case { const char* page; int64_t total; const char* p1; bool prev; bool next; const char* prevPage; const char* nextPage; bool f1; };
  const Case cases[] = {{"1", 0, "1", false, false, "1", "2", true}, {"5", 100, "3", true, true, "4", "6", false},
                        {"7", 100, "3", true, false, "6", "7", false}, {"abc", 100, "1", true, true, "1", "2", false},
                        {"0", 100, "1", true, true, "-1", "1", false}, {"9", 100, "1", true, true, "8", "10", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    auto j = controllers::LogPager(c.page, c.total);
    EXPECT_EQ(j["page1"], c.p1);
    EXPECT_EQ(j["fprevPage"], c.prev);
    EXPECT_EQ(j["fnextPage"], c.next);
    EXPECT_EQ(j["prevPage"], c.prevPage);
    EXPECT_EQ(j["nextPage"], c.nextPage);
    EXPECT_EQ(j["fpage1"], c.f1);
  }
}

TEST(OriginTest, ParsesOriginsAndTheOriginOfAUrl) {
  struct Case {
    const char* text;
    std::optional<web::Origin> want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8866", web::Origin{"http", "127.0.0.1", 8866}},
      {"HTTP://LocalHost:8866", web::Origin{"http", "localhost", 8866}},
      {"http://127.0.0.1", web::Origin{"http", "127.0.0.1", 80}},
      {"https://box", web::Origin{"https", "box", 443}},
      {"http://[::1]:8866", web::Origin{"http", "[::1]", 8866}},
      {"http://[::1]", web::Origin{"http", "[::1]", 80}},
      {"http://127.0.0.1:8866/user/?a=1#x", web::Origin{"http", "127.0.0.1", 8866}},
      {"http://127.0.0.1:8866?x", web::Origin{"http", "127.0.0.1", 8866}},
      {"http://me@evil.example/", web::Origin{"http", "evil.example", 80}},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"http://", std::nullopt},
      {"http://host:80a", std::nullopt},
      {"http://host:123456", std::nullopt},
      {"http://[::1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<web::Origin> got = web::ParseOrigin(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->scheme, c.want->scheme);
      EXPECT_EQ(got->host, c.want->host);
      EXPECT_EQ(got->port, c.want->port);
    }
  }
}

TEST(OriginTest, OnlyReadingMethodsAreSafe) {
  for (const char* m : {"GET", "HEAD", "OPTIONS"}) EXPECT_FALSE(web::ChangesState(m)) << m;
  for (const char* m : {"POST", "PUT", "DELETE", "PATCH", "PROPPATCH", "MOVE", "get"}) EXPECT_TRUE(web::ChangesState(m)) << m;
}

std::string Gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16 << 10];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "(broken)";
}

TEST(CompressLargeTest, LargeAnswersGoGzipToClientsThatTakeIt) {
  namespace http = nv::base::http;
  std::string page;
  for (int i = 0; i < 5000; ++i) page += "<tr><td>file" + std::to_string(i) + ".txt</td><td>0B</td></tr>\n";
  struct Case {
    const char* accept;
    int status;
    size_t size;
    bool head;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip, deflate, br", 200, page.size(), false, true},
      {"GZIP;q=0.5", 200, page.size(), false, true},
      {"*", 200, page.size(), false, true},
      {"", 200, page.size(), false, false},
      {"deflate, br", 200, page.size(), false, false},
      {"gzip;q=0", 200, page.size(), false, false},
      {"br, gzip ; q=0.000", 200, page.size(), false, false},
      {"gzip", 200, 1000, false, false},       // small: not worth it
      {"gzip", 404, page.size(), false, false},  // only whole successes
      {"gzip", 200, page.size(), true, false},   // HEAD carries no body
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.accept) + " " + std::to_string(c.status) + " " + std::to_string(c.size));
    http::Fields f;
    if (*c.accept) f.Add("Accept-Encoding", c.accept);
    http::Request req(c.head ? "HEAD" : "GET", "/file-management/", 11, std::move(f), {}, {}, false);
    http::Response res;
    std::string body = page.substr(0, c.size);
    res.Send(c.status, body, "text/html; charset=utf-8");
    controllers::CompressLarge(req, res);
    if (c.gzip) {
      EXPECT_EQ(res.Header("Content-Encoding"), "gzip");
      EXPECT_EQ(res.Header("Vary"), "Accept-Encoding");
      EXPECT_LT(res.body().size(), body.size() / 4);
      EXPECT_TRUE(Gunzip(res.body()) == body);
    } else {
      EXPECT_EQ(res.Header("Content-Encoding"), "");
      EXPECT_TRUE(res.body() == body);
    }
    EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  }
}

}  // namespace
