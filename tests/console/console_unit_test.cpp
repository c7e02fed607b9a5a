// Lock-out arithmetic, the action-log pager, origins, the compression of
// large answers and the route table's column of where handlers run.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <zlib.h>

#include <map>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "console/controllers/access.h"
#include "console/controllers/log.h"
#include "console/controllers/reply.h"
#include "console/oper/auth.h"
#include "console/web/origin.h"
#include "console/web/templates.h"
#include "base/http/form.h"
#include "base/http/router.h"

#include <kainjow/mustache.hpp>

namespace {

// Calls the console's deciding and formatting functions directly, with no server or socket
// between. The tables of cases run under a SCOPED_TRACE that names the row on failure. The origin
// and compression tests build a Request by hand, with just the headers a row needs, and look at
// the answer or at the changed Response. The template tests install their pages with SetTemplates
// before web::Render reads them, then compare the outcome with kainjow's own rendering of the same
// data as converted by Whole.
TEST(LockoutTest, CountsLocksAndDoubles) {
  // One state is carried through all the calls, so each expectation depends on the calls before
  // it. 5 and 300 are the failures allowed and the seconds of the first lock; the last argument is
  // the present time in seconds.
  oper::LockState s;
  const char* want[] = {"password error (4 times left)", "password error (3 times left)",
                        "password error (2 times left)", "password error (1 times left)",
                        "password error, lock username 300s"};
  // Five failures at 1000 count down 4, 3, 2, 1 and then lock for 300 seconds, that is until 1300.
  for (const char* w : want) EXPECT_EQ(oper::CheckLockout(s, false, true, 5, 300, 1000).text, w);
  // During the lock even the right password is refused, with the rest of the wait: 1300 - 1100 =
  // 200.
  EXPECT_EQ(oper::CheckLockout(s, true, true, 5, 300, 1100).text, "number of errors reaches 5 (unlock after 200s)");
  // With the third argument false the text gives away neither a count nor the lock.
  EXPECT_EQ(oper::CheckLockout(s, false, false, 5, 300, 1100).text, "password error");
  // At 1300 the lock is just over and the count starts again with 4 left, but the length of the
  // last lock is remembered: the fifth failure of this round locks for 600 seconds, until 1900.
  EXPECT_EQ(oper::CheckLockout(s, false, true, 5, 300, 1300).text, "password error (4 times left)");
  for (int i = 0; i < 3; ++i) oper::CheckLockout(s, false, true, 5, 300, 1300);
  EXPECT_EQ(oper::CheckLockout(s, false, true, 5, 300, 1300).text, "password error, lock username 600s");
  // The moment a lock ends is already outside it, so 1900 gets in, and after a success
  // CntLoopFailed is 0.
  EXPECT_TRUE(oper::CheckLockout(s, true, true, 5, 300, 1900).ok);
  EXPECT_EQ(s.CntLoopFailed, 0);
}

TEST(LogPagerTest, FollowsTheTable) {
  struct Case { const char* page; int64_t total; const char* p1; bool prev; bool next; const char* prevPage; const char* nextPage; bool f1; };
  // Page 7 is the last one for 100 entries: fnextPage is false and nextPage stays at 7 instead of
  // going to 8, while page1 is 3 as it is for page 5. Text that is no number gives the neighbours
  // 1 and 2. 0 and 9 lie outside the range, yet keep both flags true and plain neighbours: -1 and
  // 1, 8 and 10.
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
    // Asserted, not just expected: the comparisons below read through both optionals, which is
    // valid only if both hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->scheme, c.want->scheme);
      EXPECT_EQ(got->host, c.want->host);
      EXPECT_EQ(got->port, c.want->port);
    }
  }
}

// Both schemes before the Host are the console's own on a plain and on a
// TLS connection (a proxy in front may end or begin TLS); every other host
// or port stays foreign.
TEST(OriginTest, EitherSchemeOfTheHostIsOwnOnBothConnections) {
  struct Case {
    const char* host;
    const char* header;  // "Origin" or "Referer"
    const char* value;
    bool foreign;
  };
  const Case cases[] = {
      {"files.example.org", "Origin", "https://files.example.org", false},
      {"files.example.org", "Origin", "http://files.example.org", false},
      {"Files.Example.org", "Origin", "HTTPS://files.example.ORG", false},
      {"files.example.org", "Referer", "https://files.example.org/setting", false},
      {"files.example.org", "Referer", "http://files.example.org/file-management?path=C:/", false},
      {"files.example.org:8866", "Origin", "https://files.example.org:8866", false},
      {"files.example.org:8866", "Origin", "http://files.example.org:8866", false},
      {"files.example.org", "Origin", "https://files.example.org:443", false},
      {"files.example.org", "Origin", "http://files.example.org:80", false},
      {"[::1]:8866", "Origin", "https://[::1]:8866", false},
      {"files.example.org", "Origin", "https://files.example.org:8443", true},
      {"files.example.org", "Origin", "http://files.example.org:443", true},
      {"files.example.org:8866", "Origin", "https://files.example.org", true},
      {"files.example.org", "Origin", "https://evil.example", true},
      {"files.example.org", "Origin", "https://files.example.org.evil.example", true},
      {"files.example.org", "Referer", "https://evil.example/files.example.org", true},
      {"files.example.org", "Origin", "ftp://files.example.org", true},
      {"files.example.org", "Origin", "null", true},
      {"", "Origin", "https://files.example.org", true},
  };
  for (bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tls ? "tls " : "plain ") + c.host + " " + c.header + ": " + c.value);
      nv::base::http::Fields f;
      // An empty host in the table leaves the header out, and a request without a Host has nothing
      // its Origin could match.
      if (*c.host) f.Add("Host", c.host);
      f.Add(c.header, c.value);
      nv::base::http::Request req("POST", "/add-userinfo", 11, std::move(f), {}, {}, tls);
      EXPECT_EQ(web::FromOtherOrigin(req), c.foreign);
    }
  }
}

// Method names are case-sensitive, so get is not GET and counts as changing state, like the
// writing methods.
TEST(OriginTest, OnlyReadingMethodsAreSafe) {
  for (const char* m : {"GET", "HEAD", "OPTIONS"}) EXPECT_FALSE(web::ChangesState(m)) << m;
  for (const char* m : {"POST", "PUT", "DELETE", "PATCH", "PROPPATCH", "MOVE", "get"}) EXPECT_TRUE(web::ChangesState(m)) << m;
}

TEST(OriginTest, OnlyTheMachinesOwnNamesAreThisMachine) {
  struct Case {
    const char* host;  // nullptr: no Host header
    bool own;
  };
  for (const Case& c : {Case{"127.0.0.1:8866", true}, Case{"127.0.0.1", true}, Case{"127.9.8.7:1", true},
                        Case{"localhost:8866", true}, Case{"LocalHost", true}, Case{"[::1]:8866", true},
                        Case{"[::ffff:127.0.0.1]:8866", true}, Case{"evil.example:8866", false},
                        Case{"localhost.evil.example", false}, Case{"127.0.0.1.evil.example", false},
                        Case{"8.8.8.8", false}, Case{"", false}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.host ? c.host : "(none)");
    nv::base::http::Fields f;
    // Unlike the test above, an empty host is sent here as an empty header; nullptr alone leaves
    // it out.
    if (c.host) f.Add("Host", c.host);
    nv::base::http::Request req("GET", "/", 11, std::move(f), {}, {}, false);
    EXPECT_EQ(web::HostNamesThisMachine(req), c.own);
  }
  // An address of one of this machine's interfaces, where it has one
  // besides loopback.
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  std::string own;
  for (ifaddrs* i = list; i != nullptr && own.empty(); i = i->ifa_next) {
    // An interface can be listed without an address, so the null test has to come before the
    // family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    // The first IPv4 address outside 127.x fills own, and the loop condition then ends the walk.
    if (std::string_view(text).rfind("127.", 0) != 0) own = text;
  }
  // own holds a copy of the text, so the list can be freed before the request is built.
  freeifaddrs(list);
  // A machine with nothing but loopback has no such address, and this part is passed over.
  if (!own.empty()) {
    SCOPED_TRACE(own);
    nv::base::http::Fields f;
    f.Add("Host", own + ":8866");
    nv::base::http::Request req("GET", "/", 11, std::move(f), {}, {}, false);
    EXPECT_TRUE(web::HostNamesThisMachine(req));
  }
}

// Unpacks a gzip body for comparison with the plain one. A stream that does not reach its proper
// end gives the text (broken), which differs from the page and so fails the caller's check.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  // Window bits of 15 plus 16 make zlib accept the gzip wrapper alone; a zlib or raw deflate
  // stream under the gzip label would be refused.
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16 << 10];
  int rc;
  // Each turn moves up to 16 KiB to out. Z_OK asks for another turn; input cut short ends in
  // Z_BUF_ERROR once no progress is possible, so the loop cannot spin.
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
  // The rows come to 208,890 bytes: 38 fixed bytes in each of 5000 rows and 18,890 digits.
  for (int i = 0; i < 5000; ++i) page += "<tr><td>file" + std::to_string(i) + ".txt</td><td>0B</td></tr>\n";
  struct Case {
    const char* accept;
    int status;
    size_t size;
    bool head;
    bool gzip;
  };
  // A weight of zero refuses gzip however it is spelled (q=0 or q=0.000), a star admits it, and
  // the coding's name is matched in any case. An empty accept stands for a request without the
  // header, which gets the plain answer.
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
    // Kept as the plain copy, since CompressLarge works on the response in place.
    std::string body = page.substr(0, c.size);
    res.Send(c.status, body, "text/html; charset=utf-8");
    controllers::CompressLarge(req, res);
    if (c.gzip) {
      EXPECT_EQ(res.Header("Content-Encoding"), "gzip");
      // Tells caches to keep the packed answer apart from the plain one, so a client without gzip
      // is not handed bytes it cannot read.
      EXPECT_EQ(res.Header("Vary"), "Accept-Encoding");
      EXPECT_LT(res.body().size(), body.size() / 4);
      // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 200 KB.
      EXPECT_TRUE(Gunzip(res.body()) == body);
    } else {
      EXPECT_EQ(res.Header("Content-Encoding"), "");
      EXPECT_TRUE(res.body() == body);
    }
    EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  }
}

}  // namespace

namespace {

namespace mst = kainjow::mustache;

// The whole page data converted at once, with the derived keys and the
// partials set over it: what a page renders from.
mst::data Whole(const nv::base::json& j) {
  // Goes down to the leaves by recursion. Null becomes false, so its section stays shut and its
  // inverted section opens. Mustache data has no number type, so numbers reach the default and
  // become their JSON text.
  switch (j.type()) {
    case nv::base::json::value_t::object: {
      // The type is given up front so that an empty object still converts to an object; the list
      // below does the same for an empty array.
      mst::data d{mst::data::type::object};
      for (auto it = j.begin(); it != j.end(); ++it) d.set(it.key(), Whole(it.value()));
      return d;
    }
    case nv::base::json::value_t::array: {
      mst::data d{mst::data::type::list};
      for (const auto& v : j) d.push_back(Whole(v));
      return d;
    }
    case nv::base::json::value_t::string: return mst::data(j.get<std::string>());
    case nv::base::json::value_t::boolean: return mst::data(j.get<bool>());
    case nv::base::json::value_t::null: return mst::data(false);
    default: return mst::data(j.dump());
  }
}

// The route table's last column marks the router: an inline route for
// every path, an inline-API route for its "/api" form only, the rest for
// none; a route whose refusal would be the file-manager page (a listing) or
// a link login cannot be inline.
TEST(RouteColumnTest, InlineRoutesMarkTheRouterAndPageRefusalsCannotBeInline) {
  using controllers::Routes;
  nv::base::http::Router router;
  Routes r(router);
  // Does nothing, as no request is dispatched: the test only asks where a handler would run.
  auto h = [](nv::base::http::Request&, nv::base::http::Response&) {};
  r.Get("json", controllers::LoginJson("not login"), h, controllers::kInline);
  r.Get("denied-json", controllers::AdminJson(), h, controllers::kInline);
  r.Get("page/*t", controllers::PageAdmin(), h, controllers::kInlineApi);
  r.Get("plain", controllers::Login(), h);
  struct Case {
    const char* path;
    bool quick;
  };
  for (const Case& c : {Case{"/json", true}, Case{"/denied-json", true}, Case{"/page/api", true},
                        Case{"/page/", false}, Case{"/page/x", false}, Case{"/plain", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(router.IsQuick("GET", c.path), c.quick);
  }
  ASSERT_EQ(r.rows().size(), 4u);
  EXPECT_EQ(r.rows()[2].runs, controllers::Runs::kInlineApi);
  EXPECT_EQ(r.rows()[3].runs, controllers::Runs::kPool);
  // EXPECT_DEATH makes the call in a child process and matches its error output, so the test
  // itself goes on. PageAdmin, accepted above with kInlineApi, is refused with kInline.
  EXPECT_DEATH(r.Get("admin", controllers::Admin(), h, controllers::kInline), "cannot run inline");
  EXPECT_DEATH(r.Get("admin-page/*t", controllers::PageAdmin(), h, controllers::kInline), "cannot run inline");
  EXPECT_DEATH(r.Get("files/*t", controllers::PageFiles(true), h, controllers::kInline), "cannot run inline");
}

}  // namespace

// A page renders from the data converted as its tags ask exactly what it
// renders from the data converted whole: rows and their parent's keys, objects
// in sections and dotted names, lists of texts, lists inside rows, missing
// and empty values, partials, the derived "_q" and "_js" keys.
TEST(TemplatesTest, RendersAsFromTheWholeData) {
  // The tags are chosen so that a key missed by the conversion shows: inside rows the page reads
  // owner from the top level, the partial reads title from there, and parts read Name from the row
  // around them.
  const std::string page =
      "<h1>{{title}}</h1>{{title_q}} {{{count_js}}} {{count}} {{nothing}}\n"
      "{{#rows}}<tr><td>{{Name}}</td><td>{{owner}}</td>{{#IsDir}}[{{Name}}/]{{/IsDir}}{{^IsDir}}{{Size}}{{/IsDir}}"
      "{{#tags}}<i>{{.}}</i>{{/tags}}{{#parts}}({{p}}:{{Name}}){{/parts}}{{> row.html}}</tr>\n{{/rows}}"
      "{{^rows}}none{{/rows}}{{#empty}}never{{/empty}}{{^empty}}empty{{/empty}}\n"
      "{{#cfg}}{{port}}-{{#on}}on{{/on}}{{^on}}off{{/on}}{{/cfg}} {{cfg.port}} {{#cfg.on}}yes{{/cfg.on}}"
      "{{^cfg.missing}}no{{/cfg.missing}} {{cfg.deep.x}}{{#cfg.deep}}[{{x}}{{owner}}]{{/cfg.deep}}\n"
      "{{#nulled}}x{{/nulled}}{{^nulled}}null{{/nulled}} {{flag}}";
  const std::string row = "<b>{{Path}}{{title}}</b>";
  // The second part has its own Name and the second row its own owner, which hide the outer ones;
  // the first of each falls back to the level above. No tag asks for Unused.
  nv::base::json data = nv::base::json::parse(R"({
    "title": "A <b>&amp; \"q\" é", "count": 3, "owner": "top", "flag": true, "nulled": null, "empty": [],
    "rows": [
      {"Name": "d<1>", "IsDir": true, "Size": "0B", "Path": "C:/d", "tags": ["x", "y&z"], "Unused": "u",
       "parts": [{"p": 1}, {"p": 2, "Name": "inner"}]},
      {"Name": "f", "IsDir": false, "Size": "1.5K", "Path": "C:/f", "tags": [], "owner": "row"}],
    "cfg": {"port": 8866, "on": false, "deep": {"x": "X"}}})");
  web::SetTemplates({{"page.html", page}, {"row.html", row}});
  auto got = web::Render("page.html", data);
  ASSERT_TRUE(got.ok()) << got.status().text;

  mst::data whole = Whole(data);
  for (auto it = data.begin(); it != data.end(); ++it) {
    // Derived keys belong to the top level alone: _q, percent-encoded, for texts, and _js, JSON
    // text, for values of every type.
    if (it.value().is_string()) whole.set(it.key() + "_q", nv::base::PercentEncodeQuery(it.value().get<std::string>()));
    whole.set(it.key() + "_js", nv::base::JsonDump(it.value()));
  }
  // kainjow looks a partial up as data under its name. The lambdas hold references, so page and
  // row have to outlive the render below.
  whole.set("page.html", mst::partial([&page] { return page; }));
  whole.set("row.html", mst::partial([&row] { return row; }));
  mst::mustache t(page);
  const std::string want = t.render(whole);
  ASSERT_TRUE(t.is_valid());
  EXPECT_EQ(*got, want);
  // Guards the expectation itself, since two renders that both left the rows out would be equal:
  // part 1 shows the row's own d<1> escaped, part 2 its inner.
  EXPECT_NE(want.find("(1:d&lt;1&gt;)(2:inner)"), std::string::npos) << want;  // the case reaches into the rows
  // In order: the port and off inside cfg, the dotted port, nothing for cfg.on, no for the missing
  // key, the dotted x, then the deep section with its x and the top level's owner.
  EXPECT_NE(want.find("8866-off 8866 no X[Xtop]"), std::string::npos) << want;
}

// Escaped values are the renderer's own escapes of them, the entities at
// the ends, side by side and alone, and plain runs around them whole.
TEST(TemplatesTest, EscapesAsTheRendererDoes) {
  nv::base::json rows = nv::base::json::array();
  for (const char* v : {"", "plain", "&", "<>", "\"'", "&amp;", "a&b<c>d\"e'f", "'start", "end\"", "&&&&",
                        "\xE4\xB8\xAD<\xE6\x96\x87>", "tab\tnew\nline"})
    rows.push_back({{"v", v}});
  rows.push_back({{"v", std::string(300, 'x') + "<" + std::string(300, 'y')}});
  // The explicit length keeps the NUL in the middle, where a plain C string would end; 11 also
  // takes in the literal's closing NUL.
  rows.push_back({{"v", std::string("nul\0<byte>", 11)}});
  const nv::base::json data = {{"rows", rows}, {"top", "<top & 'quoted'>"}};
  // Each value is rendered escaped and, in triple braces, raw, so that a change to either form is
  // seen.
  const std::string page = "{{top}}|{{{top}}}\n{{#rows}}[{{v}}]({{{v}}})\n{{/rows}}";
  web::SetTemplates({{"page.html", page}});
  auto got = web::Render("page.html", data);
  ASSERT_TRUE(got.ok()) << got.status().text;
  mst::mustache t(page);
  const std::string want = t.render(Whole(data));
  EXPECT_EQ(*got, want);
  // One value with all five escaped characters pins the entities, so the two sides cannot agree on
  // unescaped text.
  EXPECT_NE(want.find("[a&amp;b&lt;c&gt;d&quot;e&apos;f]"), std::string::npos) << want;
}

// Renders of one page in turn, long, short, empty and long again, each give
// their own page only (each starts with the room of the one before).
TEST(TemplatesTest, RendersInTurnAreEachTheirOwn) {
  const std::string page = "<ul>{{#rows}}<li>{{v}}</li>{{/rows}}</ul>";
  web::SetTemplates({{"page.html", page}});
  // Every value ends in a character that needs an escape: two rows give 0< and 1<.
  const auto rows = [](int n) {
    nv::base::json r = nv::base::json::array();
    for (int i = 0; i < n; ++i) r.push_back({{"v", std::to_string(i) + "<"}});
    return nv::base::json{{"rows", r}};
  };
  mst::mustache t(page);
  // 2 rows or none after 500 would show leftovers of the longer page, and 500 after none shows
  // that a short render does not limit the next.
  for (int n : {500, 2, 0, 500, 1}) {
    SCOPED_TRACE(n);
    auto got = web::Render("page.html", rows(n));
    ASSERT_TRUE(got.ok()) << got.status().text;
    EXPECT_EQ(*got, t.render(Whole(rows(n))));
  }
}
