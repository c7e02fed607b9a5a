// Lock-out arithmetic, the action-log pager, origins and the compression
// of large answers.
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

#include "console/controllers/log.h"
#include "console/controllers/reply.h"
#include "console/oper/auth.h"
#include "console/web/origin.h"
#include "console/web/templates.h"
#include "base/http/form.h"

#include <kainjow/mustache.hpp>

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
      if (*c.host) f.Add("Host", c.host);
      f.Add(c.header, c.value);
      nv::base::http::Request req("POST", "/add-userinfo", 11, std::move(f), {}, {}, tls);
      EXPECT_EQ(web::FromOtherOrigin(req), c.foreign);
    }
  }
}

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
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string_view(text).rfind("127.", 0) != 0) own = text;
  }
  freeifaddrs(list);
  if (!own.empty()) {
    SCOPED_TRACE(own);
    nv::base::http::Fields f;
    f.Add("Host", own + ":8866");
    nv::base::http::Request req("GET", "/", 11, std::move(f), {}, {}, false);
    EXPECT_TRUE(web::HostNamesThisMachine(req));
  }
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

namespace {

namespace mst = kainjow::mustache;

// The whole page data converted at once, with the derived keys and the
// partials set over it: what a page renders from.
mst::data Whole(const nv::base::json& j) {
  switch (j.type()) {
    case nv::base::json::value_t::object: {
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

}  // namespace

// A page renders from the data converted as its tags ask exactly what it
// renders from the data converted whole: rows and their parent's keys, objects
// in sections and dotted names, lists of texts, lists inside rows, missing
// and empty values, partials, the derived "_q" and "_js" keys.
TEST(TemplatesTest, RendersAsFromTheWholeData) {
  const std::string page =
      "<h1>{{title}}</h1>{{title_q}} {{{count_js}}} {{count}} {{nothing}}\n"
      "{{#rows}}<tr><td>{{Name}}</td><td>{{owner}}</td>{{#IsDir}}[{{Name}}/]{{/IsDir}}{{^IsDir}}{{Size}}{{/IsDir}}"
      "{{#tags}}<i>{{.}}</i>{{/tags}}{{#parts}}({{p}}:{{Name}}){{/parts}}{{> row.html}}</tr>\n{{/rows}}"
      "{{^rows}}none{{/rows}}{{#empty}}never{{/empty}}{{^empty}}empty{{/empty}}\n"
      "{{#cfg}}{{port}}-{{#on}}on{{/on}}{{^on}}off{{/on}}{{/cfg}} {{cfg.port}} {{#cfg.on}}yes{{/cfg.on}}"
      "{{^cfg.missing}}no{{/cfg.missing}} {{cfg.deep.x}}{{#cfg.deep}}[{{x}}{{owner}}]{{/cfg.deep}}\n"
      "{{#nulled}}x{{/nulled}}{{^nulled}}null{{/nulled}} {{flag}}";
  const std::string row = "<b>{{Path}}{{title}}</b>";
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
    if (it.value().is_string()) whole.set(it.key() + "_q", nv::base::PercentEncodeQuery(it.value().get<std::string>()));
    whole.set(it.key() + "_js", nv::base::JsonDump(it.value()));
  }
  whole.set("page.html", mst::partial([&page] { return page; }));
  whole.set("row.html", mst::partial([&row] { return row; }));
  mst::mustache t(page);
  const std::string want = t.render(whole);
  ASSERT_TRUE(t.is_valid());
  EXPECT_EQ(*got, want);
  EXPECT_NE(want.find("(1:d&lt;1&gt;)(2:inner)"), std::string::npos) << want;  // the case reaches into the rows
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
  rows.push_back({{"v", std::string("nul\0<byte>", 11)}});
  const nv::base::json data = {{"rows", rows}, {"top", "<top & 'quoted'>"}};
  const std::string page = "{{top}}|{{{top}}}\n{{#rows}}[{{v}}]({{{v}}})\n{{/rows}}";
  web::SetTemplates({{"page.html", page}});
  auto got = web::Render("page.html", data);
  ASSERT_TRUE(got.ok()) << got.status().text;
  mst::mustache t(page);
  const std::string want = t.render(Whole(data));
  EXPECT_EQ(*got, want);
  EXPECT_NE(want.find("[a&amp;b&lt;c&gt;d&quot;e&apos;f]"), std::string::npos) << want;
}

// Renders of one page in turn, long, short, empty and long again, each give
// their own page only (each starts with the room of the one before).
TEST(TemplatesTest, RendersInTurnAreEachTheirOwn) {
  const std::string page = "<ul>{{#rows}}<li>{{v}}</li>{{/rows}}</ul>";
  web::SetTemplates({{"page.html", page}});
  const auto rows = [](int n) {
    nv::base::json r = nv::base::json::array();
    for (int i = 0; i < n; ++i) r.push_back({{"v", std::to_string(i) + "<"}});
    return nv::base::json{{"rows", r}};
  };
  mst::mustache t(page);
  for (int n : {500, 2, 0, 500, 1}) {
    SCOPED_TRACE(n);
    auto got = web::Render("page.html", rows(n));
    ASSERT_TRUE(got.ok()) << got.status().text;
    EXPECT_EQ(*got, t.render(Whole(rows(n))));
  }
}

// ---- Pages written a row at a time -----------------------------------------

namespace {

const std::string_view kRowFields[] = {"Name", "IsDir", "Size", "Num"};
// The same with flags beside them: rows too wide to be written by shape.
const std::vector<std::string_view>& WideFields() {
  static const std::vector<std::string> extra = [] {
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) names.push_back("X" + std::to_string(i));
    return names;
  }();
  static const std::vector<std::string_view> fields = [] {
    std::vector<std::string_view> f(std::begin(kRowFields), std::end(kRowFields));
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  }();
  return fields;
}

nv::base::json Widened(const nv::base::json& rows) {
  nv::base::json out = rows;
  for (auto& r : out)
    for (size_t i = std::size(kRowFields); i < WideFields().size(); ++i) r[std::string(WideFields()[i])] = i % 2 == 0;
  return out;
}

// A JSON row as the writer takes it: texts, flags and whole numbers.
std::vector<web::RowValue> RowValuesOf(const nv::base::json& row,
                                       std::span<const std::string_view> fields = kRowFields) {
  std::vector<web::RowValue> out;
  for (std::string_view f : fields) {
    const nv::base::json& v = row.at(std::string(f));
    web::RowValue r;
    if (v.is_boolean()) {
      r.kind = web::RowValue::Kind::kFlag;
      r.flag = v.get<bool>();
    } else if (v.is_number_integer()) {
      r.kind = web::RowValue::Kind::kNumber;
      r.number = v.get<int64_t>();
    } else {
      r.text = v.get_ref<const std::string&>();
    }
    out.push_back(r);
  }
  return out;
}

// The page written row by row; nullopt when the writer will not write it.
std::optional<std::string> Written(std::string_view name, const nv::base::json& data, const nv::base::json& rows,
                                   const nv::base::json* finalData = nullptr,
                                   std::span<const std::string_view> fields = kRowFields) {
  auto w = web::ListWriter::Open(name, "rows", fields, data);
  if (!w) return std::nullopt;
  for (const auto& r : rows) w->Row(RowValuesOf(r, fields));
  EXPECT_EQ(w->rows(), rows.size());
  auto page = w->Finish(finalData ? *finalData : data);
  EXPECT_TRUE(page.ok()) << page.status().text;
  return page.ok() ? *page : std::string("(failed)");
}

nv::base::json WithRows(nv::base::json data, const nv::base::json& rows) {
  data["rows"] = rows;
  return data;
}

}  // namespace

// Written a row at a time, a page is what the renderer gives with the whole
// list in the data: the renderer's rule for lines that hold only a section
// and blanks (alone, beside text, first and last, "\r\n", a section that
// shows nothing), flags and inverted sections, nested sections, values of
// the page data read from inside a row (texts, derived keys, numbers, flags,
// null, missing), escaped and raw values, comments, partials around the
// list, lines of values and blanks only; for no rows, one row, and rows of
// awkward texts and of several shapes (a flag or a text in one field), by
// shape and, for rows too wide for that, step by step.
TEST(ListWriterTest, WritesWhatTheRendererRenders) {
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"lines", "<ul>\n  {{#rows}}\n  <li>{{Name}}</li>\n  {{/rows}}\n</ul>\n"},
      {"inline", "<p>{{count}}: {{#rows}}[{{Name}}]{{/rows}} end</p>"},
      {"last", "head {{title}}\n  {{#rows}}{{Name}},{{/rows}}  "},
      {"blank last", "head\n\t {{#rows}}{{/rows}} \t"},
      {"crlf", "a\r\n  {{#rows}}\r\n{{Name}}\r\n  {{/rows}}\r\nb\r\n"},
      {"flags", "x\n{{#rows}}\n  {{#IsDir}}\n  D {{Name}}\n  {{/IsDir}}\n  {{^IsDir}}F {{Size}}{{/IsDir}}\n"
                "   {{#IsDir}}{{/IsDir}}   \n {{^IsDir}}{{^Size}}never{{/Size}}{{/IsDir}}\n{{/rows}}\ny\n"},
      {"data", "{{#rows}}{{title}}|{{{title}}}|{{&title}}|{{title_q}}|{{n}}|{{{n_js}}}|{{flag}}{{#flag}}T{{/flag}}"
               "{{^off}}O{{/off}}{{#nulled}}N{{/nulled}}{{^nulled}}n{{/nulled}}{{#missing}}M{{/missing}}"
               "{{^missing}}m{{/missing}}{{missing}}|{{#Num}}<{{Num}}>{{/Num}}|{{{Name}}}{{! a comment }}"
               "{{#title}}{{Name}}{{/title}}\n{{/rows}}"},
      {"around", "{{> top.html}}\n{{#list}}({{.}}){{/list}} {{#cfg}}{{port}}{{/cfg}}\n  {{#rows}}\n"
                 "{{Name}}{{#IsDir}}/{{/IsDir}}\n  {{/rows}}\n{{> top.html}}{{^list}}-{{/list}}"},
      {"values only", "<ul>\n{{#rows}}\n  {{#IsDir}}{{/IsDir}}{{Name}}  \n {{{Size}}} {{#IsDir}}{{/IsDir}}\n"
                      "{{Name}}\n{{#IsDir}} {{/IsDir}}{{^IsDir}}x{{/IsDir}}\n{{/rows}}\n</ul>"},
  };
  std::map<std::string, std::string> set = {{"top.html", "<h1>{{title}}</h1>\n"}};
  for (const auto& [name, text] : pages) set[name] = text;
  web::SetTemplates(set);
  const nv::base::json data = nv::base::json::parse(R"({
    "title": "A <b>&amp; \"q\" 'é' a=b&c", "count": 3, "n": 12, "flag": true, "off": false, "nulled": null,
    "list": ["x", "<y>"], "cfg": {"port": 8866}})");
  const nv::base::json rowSets[] = {
      nv::base::json::array(),
      nv::base::json::parse(R"([{"Name": "one", "IsDir": true, "Size": "0B", "Num": 0}])"),
      nv::base::json::parse(R"([
        {"Name": "a<b>&\"'c", "IsDir": false, "Size": "", "Num": -5},
        {"Name": "", "IsDir": true, "Size": "1.5K", "Num": 1099511627776},
        {"Name": "中文 名\t{{x}}", "IsDir": false, "Size": "12B", "Num": 12},
        {"Name": "  ", "IsDir": false, "Size": "3.0M", "Num": 9223372036854775807},
        {"Name": "\t", "IsDir": true, "Size": " ", "Num": 1},
        {"Name": "  ", "IsDir": true, "Size": true, "Num": 2},
        {"Name": "", "IsDir": false, "Size": false, "Num": 3},
        {"Name": "b", "IsDir": true, "Size": "", "Num": 4}])"),
  };
  for (const auto& [name, text] : pages) {
    for (const nv::base::json& rows : rowSets) {
      SCOPED_TRACE(name + " with " + std::to_string(rows.size()) + " rows");
      auto want = web::Render(name, WithRows(data, rows));
      ASSERT_TRUE(want.ok()) << want.status().text;
      std::optional<std::string> got = Written(name, data, rows);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *want);
      // The plan is kept: a second page of the same name comes out the same.
      EXPECT_EQ(Written(name, data, rows), *want);
      // Rows too wide to be written by their shape are written step by step.
      auto wide = web::Render(name, WithRows(data, Widened(rows)));
      ASSERT_TRUE(wide.ok());
      EXPECT_EQ(*wide, *want);
      EXPECT_EQ(Written(name, data, Widened(rows), nullptr, WideFields()), *want);
    }
  }
}

// The data may change after the rows are written where no row reads it: the
// page around the rows shows the data given last, also on the line the rows
// end on. Where a row, or the line before it, has read a value that then
// changes, the page fails rather than mix the two.
TEST(ListWriterTest, TakesChangedDataRowsDoNotRead) {
  web::SetTemplates({{"page", "[{{count}}]\n{{#rows}}{{Name}}\n{{/rows}}({{count}})"},
                     {"reads", "{{#rows}}{{Name}} of {{count}}\n{{/rows}}"}, {"lead", "x {{count}}{{#rows}}{{Name}}{{/rows}}"}});
  const nv::base::json rows = nv::base::json::parse(R"([{"Name": "a", "IsDir": false, "Size": "1B", "Num": 1}])");
  const nv::base::json before = {{"count", 99}}, after = {{"count", 1}};
  auto want = web::Render("page", WithRows(after, rows));
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(Written("page", before, rows, &after), *want);
  EXPECT_EQ(*want, "[1]\na\n(1)");

  for (const char* name : {"reads", "lead"}) {
    SCOPED_TRACE(name);
    auto w = web::ListWriter::Open(name, "rows", kRowFields, before);
    ASSERT_TRUE(w);
    w->Row(RowValuesOf(rows[0]));
    auto page = w->Finish(after);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.status().text, "rows read changed data");
  }
}

// Pages the writer leaves to the renderer: the list read elsewhere (also by
// its derived keys, an inverted section or a partial), inside another
// section or not at all, rows that read a partial, a dotted name, ".", or a
// list or object of the data, a page with other delimiters, a page not in
// the set, and a set where a page does not parse.
TEST(ListWriterTest, LeavesToTheRendererWhatRowsCannotGive) {
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"js", "{{{rows_js}}}\n{{#rows}}{{Name}}{{/rows}}"},
      {"q", "{{#rows}}{{Name}}{{/rows}}{{rows_q}}"},
      {"inverted", "{{^rows}}none{{/rows}}{{#rows}}{{Name}}{{/rows}}"},
      {"twice", "{{#rows}}{{Name}}{{/rows}}{{#rows}}{{Size}}{{/rows}}"},
      {"dotted key", "{{rows.0}}{{#rows}}{{Name}}{{/rows}}"},
      {"via partial", "{{> keyed.html}}\n{{#rows}}{{Name}}{{/rows}}"},
      {"nested", "{{#flag}}{{#rows}}{{Name}}{{/rows}}{{/flag}}"},
      {"none", "{{title}}"},
      {"row partial", "{{#rows}}{{> top.html}}{{/rows}}"},
      {"row partial name", "{{#rows}}{{plain}}{{/rows}}"},
      {"row dotted", "{{#rows}}{{cfg.port}}{{/rows}}"},
      {"row dot", "{{#rows}}{{.}}{{/rows}}"},
      {"row object", "{{#rows}}{{#cfg}}{{port}}{{/cfg}}{{/rows}}"},
      {"row list", "{{#rows}}{{#list}}{{.}}{{/list}}{{/rows}}"},
      {"row key", "{{#rows}}{{#rows}}{{Name}}{{/rows}}{{/rows}}"},
      {"delimiters", "{{=<% %>=}}<%#rows%><%Name%><%/rows%>"},
  };
  std::map<std::string, std::string> set = {{"top.html", "<h1>{{title}}</h1>"},
                                            {"keyed.html", "{{#rows}}{{Size}}{{/rows}}"}, {"plain", "<p>"}};
  for (const auto& [name, text] : pages) set[name] = text;
  web::SetTemplates(set);
  const nv::base::json data = nv::base::json::parse(R"({"title": "t", "flag": true, "list": [1], "cfg": {"port": 1}})");
  const nv::base::json rows = nv::base::json::parse(R"([{"Name": "a", "IsDir": false, "Size": "1B", "Num": 1}])");
  for (const auto& [name, text] : pages) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Written(name, data, rows).has_value());
    EXPECT_TRUE(web::Render(name, WithRows(data, rows)).ok());  // the renderer still renders it
  }
  EXPECT_FALSE(Written("nothing.html", data, rows).has_value());
  // A writable page beside one that does not parse.
  web::SetTemplates({{"fine", "{{#rows}}{{Name}}{{/rows}}"}, {"broken", "{{#open}}"}});
  EXPECT_FALSE(Written("fine", data, rows).has_value());
}
