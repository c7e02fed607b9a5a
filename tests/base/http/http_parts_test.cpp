// The pure parts of the HTTP layer: router matching, cookies, forms, the
// multipart reader over any input.
#include <gtest/gtest.h>

#include "base/http/cookie.h"
#include "base/http/form.h"
#include "base/http/multipart.h"
#include "base/http/router.h"
#include "base/http/wire.h"

namespace nv::base::http {
namespace {

TEST(RouterTest, MatchesTheConsoleShapes) {
  Router r;
  auto none = [](Request&, Response&) {};
  // Patterns may be registered without a leading slash; the router reports them with one, so
  // "login" comes back as "/login".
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
  // A wildcard's value keeps its slash, so "/mapping/api" gives "/api". GET "/mapping" lacks that
  // slash and is redirected, while POST has a route of exactly that name and is found. A parameter
  // cannot be empty, hence no match for "/a//b", and a trailing slash is not dropped, hence none
  // for "/login/". Without a match the pattern is empty.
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

// A look-up tries only the routes that a path's first segment can match;
// among them the order stays that of the whole list: rank, then
// registration, wildcard first segments in their place.
TEST(RouterTest, FirstSegmentsNarrowTheRoutesButNotTheirOrder) {
  Router r;
  auto none = [](Request&, Response&) {};
  for (const char* p : {"/:a/x", "/b/:c", "/b/y", "/*all", "/b/*rest", "/", "/:a"}) r.Get(p, none);
  struct Case {
    const char* path;
    const char* pattern;
    const char* param;  // the first parameter's value
  };
  for (const Case& c : {
           Case{"/b/x", "/:a/x", "b"},  // registered before "/b/:c", same rank
           Case{"/b/z", "/b/:c", "z"},
           Case{"/b/y", "/b/y", ""},
           Case{"/b/z/w", "/b/*rest", "/z/w"},
           Case{"/b/", "/b/*rest", "/"},
           Case{"/b", "/:a", "b"},
           Case{"/q/x", "/:a/x", "q"},  // a first segment no static route has
           Case{"/q", "/:a", "q"},
           Case{"/q/r/s", "/*all", "/q/r/s"},
           Case{"/", "/*all", "/"},  // registered before "/"
           Case{"", "/*all", "/"},
       }) {
    SCOPED_TRACE(c.path);
    Router::Match m = r.Find("GET", c.path);
    EXPECT_EQ(m.kind, Router::Match::kFound);
    EXPECT_EQ(m.pattern, c.pattern);
    EXPECT_EQ(m.params.empty() ? std::string() : m.params[0].second, c.param);
    EXPECT_FALSE(r.IsQuick("GET", c.path));
  }
  // The mark belongs to one method and one route. "/b/x" fits "/b/:c" too but resolves to "/:a/x",
  // so it is not quick, and marking GET says nothing of HEAD.
  r.SetQuick("GET", "/b/:c");
  EXPECT_TRUE(r.IsQuick("GET", "/b/z"));
  EXPECT_FALSE(r.IsQuick("GET", "/b/x"));
  EXPECT_FALSE(r.IsQuick("HEAD", "/b/z"));
}

// A quick tail marks one form of a wildcard route: only the path whose
// wildcard is exactly that text, as Find and IsQuick both tell.
TEST(RouterTest, AQuickTailMarksOnlyThatFormOfAWildcardRoute) {
  Router r;
  auto none = [](Request&, Response&) {};
  r.Get("/m/*t", none);
  r.Get("/m/api/x", none);
  r.SetQuick("GET", "/m/*t", "/api");
  struct Case {
    const char* path;
    bool quick;
  };
  // The wildcard's value must equal "/api" as a whole: "/m/api/" gives "/api/" and "/m/x/api"
  // gives "/x/api". "/m/api/x" resolves to its own static route, which carries no mark, and
  // "/n/api" has no route at all.
  for (const Case& c : {Case{"/m/api", true}, Case{"/m/", false}, Case{"/m/api/", false}, Case{"/m/x/api", false},
                        Case{"/m/xapi", false}, Case{"/m/api/x", false}, Case{"/n/api", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(r.IsQuick("GET", c.path), c.quick);
    EXPECT_EQ(r.Find("GET", c.path).quick, c.quick);
  }
  // A tail on a route that has no wildcard could never match, so SetQuick ends the process; the
  // death test runs it in a child.
  EXPECT_DEATH(r.SetQuick("GET", "/m/api/x", "/api"), "without a wildcard");
}

TEST(CookieTest, SignedValuesRefuseChangesOtherKeysAndAge) {
  std::string key(32, 'k');
  std::map<std::string, std::string> values{{"userAbc12345", "admin"}, {"share1", "pw"}};
  std::string v = SignCookieValue(key, "mySession", values, 1000);
  EXPECT_EQ(VerifyCookieValue(key, "mySession", v, 1000, 2592000), values);
  // The limit of 2592000 seconds is 30 days. A value exactly that old still passes, and one second
  // more is refused.
  EXPECT_EQ(VerifyCookieValue(key, "mySession", v, 1000 + 2592000, 2592000), values);
  EXPECT_FALSE(VerifyCookieValue(key, "mySession", v, 1000 + 2592001, 2592000));
  EXPECT_FALSE(VerifyCookieValue(std::string(32, 'x'), "mySession", v, 1000, 2592000));
  // The cookie's name goes into the signature, so a value signed for one cookie cannot be
  // presented as another.
  EXPECT_FALSE(VerifyCookieValue(key, "otherName", v, 1000, 2592000));
  // Any changed character of payload, time or signature is refused.
  for (size_t i = 0; i < v.size(); ++i) {
    std::string w = v;
    // Writing 'B' where an 'A' already stands makes sure that each round really changes the value.
    w[i] = w[i] == 'A' ? 'B' : 'A';
    SCOPED_TRACE(i);
    EXPECT_FALSE(VerifyCookieValue(key, "mySession", w, 1000, 2592000));
  }
  EXPECT_FALSE(VerifyCookieValue(key, "mySession", "", 1000, 2592000));
  EXPECT_FALSE(VerifyCookieValue(key, "mySession", "a.b.c", 1000, 2592000));
}

TEST(CookieTest, SetCookieCarriesExactlyTheAttributesAsked) {
  // The expiry is the last two fields added, 1700000000 + 21600 = 1700021600, the same number that
  // ParseHttpDate gives back below. The empty fourth field adds no attribute.
  SetCookie c{"mySession", "v", "/", "", 21600, 1700000000};
  EXPECT_EQ(FormatSetCookie(c), "mySession=v; Path=/; Expires=Wed, 15 Nov 2023 04:13:20 GMT; Max-Age=21600");
  // Quotes around a value are stripped and the space after a semicolon is optional. "bad" has no
  // equals sign and is dropped, whereas "b=" stays with an empty value, which makes three.
  auto parsed = ParseCookieHeader("a=1; mySession=\"x y\";bad; b=");
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[1], (std::pair<std::string, std::string>{"mySession", "x y"}));
  EXPECT_EQ(parsed[2].second, "");
  EXPECT_EQ(ParseHttpDate("Wed, 15 Nov 2023 04:13:20 GMT"), 1700021600);
  EXPECT_FALSE(ParseHttpDate("yesterday"));
}

TEST(FormTest, DecodesAndEncodes) {
  // Get returns the first of repeated names and All returns them in order. The empty pair in "&&"
  // is skipped, "c" exists without a value, and the invalid escape "%zz" is left as it stands
  // rather than failing the query.
  Values v = ParseQuery("a=1&b=x+y%2Fz&a=2&&c&d=%zz");
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("b"), "x y/z");
  EXPECT_TRUE(v.Has("c"));
  EXPECT_EQ(v.Get("d"), "%zz");
  // In a query a space becomes '+' and a slash is escaped; in a path a space becomes %20 and
  // slashes stay as separators. The ü is two bytes in UTF-8 and so gives two escapes.
  EXPECT_EQ(PercentEncodeQuery("a b&c/ü"), "a+b%26c%2F%C3%BC");
  EXPECT_EQ(PercentEncodePath("/a b/c"), "/a%20b/c");
  // With false a '+' stays a plus and only percent escapes are decoded.
  EXPECT_EQ(PercentDecode("a+b%20", false), "a+b ");
}

// The parts of a form as a reader hands them out, given input in pieces of
// `in` bytes and reading part data in pieces of `out` bytes.
std::vector<std::pair<std::string, std::string>> ReadParts(const std::string& body, size_t in, size_t out,
                                                           Status* status) {
  size_t at = 0;
  MultipartReader reader(
      [&](char* buf, size_t n) {
        // The smallest of what the reader asks for, the piece size and what is left; once the body
        // is used up this is 0, which the reader takes as the end of input.
        size_t take = std::min({n, in, body.size() - at});
        std::memcpy(buf, body.data() + at, take);
        at += take;
        return take;
      },
      "XyZ");
  std::vector<std::pair<std::string, std::string>> parts;
  std::vector<char> buf(out);
  for (;;) {
    PartHeader h;
    auto more = reader.NextPart(h);
    if (!more.ok()) {
      *status = more.status();
      break;
    }
    if (!*more) break;
    std::string data;
    while (size_t n = reader.ReadPart(buf.data(), buf.size())) data.append(buf.data(), n);
    // A file part is recorded as "field@filename", so a file and a plain field of the same name
    // compare as different.
    parts.emplace_back(h.form_name + (h.is_file() ? "@" + h.file_name : ""), std::move(data));
    // ReadPart returns 0 both at the end of a part and on an error, so only the status tells a
    // complete part from one cut short.
    if (!reader.status().ok()) {
      *status = reader.status();
      break;
    }
  }
  return parts;
}

TEST(MultipartTest, PartBytesAreExactWhateverThePiecesOfInputAndOutput) {
  // Data that nearly holds the delimiter "\r\n--XyZ", wherever a read cuts it.
  const std::string tricky = "a\r\n--XyQ\r\n--Xy\r\n-\r\n\r\r\n--X";
  std::string big(3 << 20, '\0');
  uint32_t seed = 5;
  for (char& c : big) {
    // A fixed seed makes the bytes the same in every run. The top three bits of the 32-bit value,
    // 0 to 7, pick one of the eight characters.
    seed = seed * 1664525u + 1013904223u;
    c = "\r\n-XyZab"[seed >> 29];  // dense in the delimiter's characters
  }
  // Chance can still build a complete delimiter, which would end the part early. Offset 6 is its
  // Z, and turning that into Q leaves a near miss in its place.
  for (size_t k; (k = big.find("\r\n--XyZ")) != std::string::npos;) big[k + 6] = 'Q';
  const std::string head = "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nC:/x\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"t\"; filename=\"t.bin\"\r\n\r\n" +
                           tricky + "\r\n";
  const std::string small = head + "--XyZ--\r\n";
  const std::string body =
      head + "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b\"\r\n\r\n" + big + "\r\n--XyZ--\r\n";
  using Parts = std::vector<std::pair<std::string, std::string>>;
  const Parts want_small = {{"path", "C:/x"}, {"empty", ""}, {"t@t.bin", tricky}};
  Parts want = want_small;
  want.emplace_back("file@b", big);
  // The delimiter is seven bytes long, so pieces of 1 and 2 bytes always split it. 4093 is no
  // divisor or multiple of the buffer sizes, so its cuts drift through the data.
  for (size_t in : {size_t{1}, size_t{2}, size_t{7}, size_t{4093}, size_t{65536}, size_t{1} << 20, body.size()}) {
    for (size_t out : {size_t{1}, size_t{5}, size_t{4096}, size_t{256} << 10}) {
      SCOPED_TRACE("in " + std::to_string(in) + " out " + std::to_string(out));
      Status st;
      // Tiny pieces over megabytes would only take time: the small form
      // has every tricky cut.
      bool whole = in > 7 && out > 5;
      Parts got = ReadParts(whole ? body : small, in, out, &st);
      EXPECT_TRUE(st.ok()) << st.text;
      const Parts& w = whole ? want : want_small;
      ASSERT_EQ(got.size(), w.size());
      for (size_t i = 0; i < w.size(); ++i) {
        EXPECT_EQ(got[i].first, w[i].first);
        // Compared inside EXPECT_TRUE so that a mismatch prints a size and not megabytes of bytes.
        EXPECT_TRUE(got[i].second == w[i].second) << w[i].first << ": " << got[i].second.size() << " bytes";
      }
    }
  }
  // A body cut inside the large part, right after its data, or inside the
  // closing delimiter.
  for (size_t cut : {body.size() - 3000, body.size() - 11, body.size() - 9, body.size() - 5}) {
    SCOPED_TRACE(cut);
    Status st;
    ReadParts(body.substr(0, cut), 4093, 4096, &st);
    EXPECT_EQ(st.text, "multipart: unexpected end of body");
  }
}

// The parts of a form as the streaming parser hands them out, given input
// in pieces of `in` bytes; the error of Feed or Finish in `status`.
std::vector<std::pair<std::string, std::string>> StreamParts(const std::string& body, size_t in, Status* status) {
  std::vector<std::pair<std::string, std::string>> parts;
  bool open = false;
  // The three callbacks are the start of a part, a run of its data and its end. The `open` flag
  // checks that they come in that order and that parts never overlap, and data calls must not be
  // empty.
  MultipartStream stream("XyZ", {[&](const PartHeader& h) {
                                   EXPECT_FALSE(open);
                                   open = true;
                                   parts.emplace_back(h.form_name + (h.is_file() ? "@" + h.file_name : ""), "");
                                 },
                                 [&](std::string_view d) {
                                   EXPECT_TRUE(open);
                                   EXPECT_FALSE(d.empty());
                                   parts.back().second.append(d);
                                 },
                                 [&] {
                                   EXPECT_TRUE(open);
                                   open = false;
                                 }});
  // substr shortens the last piece by itself, and feeding stops at the first error, which Finish
  // then reports.
  for (size_t at = 0; at < body.size() && stream.status().ok(); at += in)
    stream.Feed(std::string_view(body).substr(at, in));
  *status = stream.Finish();
  // After an error a part may rightly be left open, so its end is required only on success.
  if (status->ok()) {
    EXPECT_FALSE(open);
  }
  return parts;
}

TEST(MultipartTest, TheStreamingParserAgreesWithTheReaderWhateverThePieces) {
  const std::string tricky = "a\r\n--XyQ\r\n--Xy\r\n-\r\n\r\r\n--X";
  std::string big(1 << 20, '\0');
  uint32_t seed = 7;
  for (char& c : big) {
    seed = seed * 1664525u + 1013904223u;
    c = "\r\n-XyZab"[seed >> 29];
  }
  for (size_t k; (k = big.find("\r\n--XyZ")) != std::string::npos;) big[k + 6] = 'Q';
  // The second delimiter line has two spaces after the boundary, padding that both parsers must
  // accept.
  const std::string head = "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nC:/x\r\n"
                           "--XyZ  \r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"t\"; filename=\"t.bin\"\r\n\r\n" +
                           tricky + "\r\n";
  // Text after the closing delimiter is ignored, as the preamble is.
  const std::string small = head + "--XyZ--\r\nepilogue";
  const std::string body =
      head + "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b\"\r\n\r\n" + big + "\r\n--XyZ--\r\n";
  for (size_t in : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{8}, size_t{4093}, size_t{256} << 10,
                    body.size()}) {
    SCOPED_TRACE("in " + std::to_string(in));
    for (const std::string* b : {&small, &body}) {
      if (b == &body && in < 7) continue;  // tiny pieces over a megabyte only take time
      Status want_status, got_status;
      // The reader, run with one fixed pair of sizes, supplies the expected parts and, further
      // down, the expected error texts.
      auto want = ReadParts(*b, 65536, 4096, &want_status);
      auto got = StreamParts(*b, in, &got_status);
      EXPECT_TRUE(want_status.ok() && got_status.ok()) << got_status.text;
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first);
        EXPECT_TRUE(got[i].second == want[i].second) << want[i].first << ": " << got[i].second.size() << " bytes";
      }
    }
  }
  // Cut or malformed bodies fail as the reader fails them.
  const std::string bad_line = "--XyZ junk\r\n\r\n\r\nx\r\n--XyZ--";
  // A header line of 20 KiB, more than a part's head may take.
  const std::string long_head = "--XyZ\r\nX: " + std::string(20 << 10, 'h') + "\r\n\r\nx\r\n--XyZ--";
  for (const std::string& b : {body.substr(0, body.size() - 3000), body.substr(0, body.size() - 9),
                               body.substr(0, body.size() - 5), std::string("no delimiter at all"), bad_line,
                               long_head}) {
    SCOPED_TRACE(b.substr(0, 40));
    Status want_status, got_status;
    ReadParts(b, 4093, 4096, &want_status);
    StreamParts(b, 4093, &got_status);
    // Checked on its own because two successes would also have equal, empty texts.
    EXPECT_FALSE(got_status.ok());
    EXPECT_EQ(got_status.text, want_status.text);
  }
}

TEST(WireTest, RequestHeadsAreParsedWhateverTheirPiecesOrRefused) {
  const std::string head =
      "\r\nPOST /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nX-Two:  a b \r\nContent-Length: 5\r\n\r\nbody!";
  // Fed a byte at a time, as a trickling client sends it.
  HeadParser p(1 << 10);
  size_t used = 0;
  // Each call gets the whole head so far, not just the new byte. The result stays 0 until the
  // blank line has arrived and then gives the length of the head.
  for (size_t n = 1; n <= head.size() && used == 0; ++n) {
    auto r = p.Parse(std::string_view(head).substr(0, n));
    ASSERT_TRUE(r.ok());
    used = *r;
  }
  // The five bytes of "body!" are not counted, but the empty line before the request line is: it
  // is skipped, not refused.
  EXPECT_EQ(used, head.size() - 5);
  EXPECT_EQ(p.method, "POST");
  EXPECT_EQ(p.target, "/a%20b?x=1");
  EXPECT_EQ(p.version, 11u);
  // Field names match in any case, and the spaces around a value are trimmed.
  EXPECT_EQ(p.fields.Get("x-two"), "a b");
  struct Case {
    std::string head;
    int code;
  };
  // A malformed head gives 400, and one longer than the 1024 bytes allowed gives 431. Two
  // different lengths, or a length together with chunked coding, are refused because they leave it
  // unclear where the body ends and the next request begins. The last case must fail before its
  // blank line comes, or a client could make the parser hold an endless head.
  const Case bad[] = {
      {"GET /a b HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: \x01\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nCookie: " + std::string(2000, 'c') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nCookie: " + std::string(2000, 'c'), 431},  // not even complete
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.head.substr(0, 60));
    HeadParser q(1 << 10);
    auto r = q.Parse(c.head);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code, c.code);
  }
  // Equal repeated lengths are one length.
  HeadParser same(1 << 10);
  EXPECT_TRUE(same.Parse("POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n").ok());
}

TEST(WireTest, ChunkedBodiesDecodeAcrossAnySplitAndStopAtTheLimit) {
  // The chunk sizes are hexadecimal, so 1a announces 26 bytes. The extension ";name=v" and the
  // trailer "T: 1" are read past and do not reach the output.
  const std::string framed = "4;name=v\r\nabcd\r\n1a\r\n" + std::string(26, 'z') + "\r\n0\r\nT: 1\r\n\r\nNEXT";
  for (size_t step : {size_t{1}, size_t{3}, size_t{1000}}) {
    SCOPED_TRACE(step);
    ChunkedDecoder d;
    std::string out;
    size_t pos = 0;
    while (!d.done() && pos < framed.size()) {
      size_t end = std::min(framed.size(), pos + step);
      auto used = d.Put(std::string_view(framed).substr(pos, end - pos), out, 1 << 20);
      ASSERT_TRUE(used.ok());
      // Put may take less than it was given, so the position moves by what it reports; bytes not
      // taken are offered again in the next round.
      pos += *used;
      // No progress would repeat for ever, so the loop stops and the checks below report it.
      if (*used == 0) break;
    }
    EXPECT_TRUE(d.done());
    EXPECT_EQ(out, "abcd" + std::string(26, 'z'));
    EXPECT_EQ(framed.substr(pos), "NEXT");  // the next request stays unread
  }
  ChunkedDecoder d;
  std::string out;
  // Reaching the limit is no error: three of the first chunk's four bytes come out, and done()
  // stays false.
  auto used = d.Put(framed, out, 3);
  ASSERT_TRUE(used.ok());
  EXPECT_EQ(out, "abc");
  EXPECT_FALSE(d.done());
  // In turn: a size that is not hexadecimal, chunk data not followed by a line break, seventeen
  // hex digits that overflow 64 bits, and an empty size line.
  for (const char* bad : {"g\r\n", "4\r\nabcdX\r\n", "1234567890abcdef0\r\n", "\r\n"}) {
    SCOPED_TRACE(bad);
    ChunkedDecoder e;
    std::string o;
    EXPECT_EQ(e.Put(bad, o, 1 << 20).status().code, 400);
  }
}

// A request whose body the connection has read, as a handler gets it.
std::unique_ptr<Request> FormRequest(std::string_view type, std::string body, FormLimits limits) {
  Fields f;
  f.Add("Content-Type", type);
  // The length is taken here because the body is moved into the request further down.
  f.Add("Content-Length", std::to_string(body.size()));
  auto req = std::make_unique<Request>("POST", "/f", 11, std::move(f), tcp::endpoint{}, tcp::endpoint{}, false);
  req->SetHeldBody(std::move(body), true);
  req->SetFormLimits(limits);
  return req;
}

TEST(FormTest, FormsPastAnyLimitFailWith413AndNothingIsCutShort) {
  // As the cases show: at most 4 fields, 40 bytes for all of them together and 10 bytes for one
  // value.
  const FormLimits lim{4, 40, 10};
  const std::string url = "application/x-www-form-urlencoded";
  const std::string mp = "multipart/form-data; boundary=B";
  // Without a file name the part is an ordinary field; with one it is a file, which the limits
  // treat differently.
  auto part = [](const std::string& name, const std::string& value, const char* file = nullptr) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
           (file ? std::string("; filename=\"") + file + "\"" : std::string()) + "\r\n\r\n" + value + "\r\n";
  };
  struct Case {
    const char* what;
    std::string type, body;
    bool ok;
  };
  // Sizes count after decoding: ten escapes are 30 characters but 10 bytes and pass, while ten x's
  // and one escape make 11 and fail. Names count towards the total: four values of 10 make 40, and
  // their names bring it to 44. The multipart values add up to only 21, so there too the names go
  // over. The 100 bytes of a file part count towards neither limit.
  const Case cases[] = {
      {"within", url, "a=1&b=22&c=%41%42", true},
      {"fields", url, "a&b&c&d&e", false},
      {"empty pairs do not count", url, "a=1&&&&&&&&b=2", true},
      {"a field's bytes", url, "a=" + std::string(11, 'x'), false},
      {"a field's bytes decoded", url, "a=" + std::string(10, 'x') + "%41", false},
      {"escapes count decoded", url, "a=%41%41%41%41%41%41%41%41%41%41", true},
      {"all bytes", url, "a=xxxxxxxxxx&b=xxxxxxxxxx&c=xxxxxxxxxx&d=xxxxxxxxxx", false},
      {"multipart within", mp, part("a", "1") + part("f", std::string(100, 'f'), "f.bin") + "--B--\r\n", true},
      {"multipart fields", mp, part("a", "") + part("b", "") + part("c", "") + part("d", "") + part("e", "") +
                                   "--B--\r\n", false},
      {"multipart field bytes", mp, part("a", std::string(11, 'x')) + "--B--\r\n", false},
      {"multipart all bytes", mp, part("aaaaaaaaa", "xxxxxxxxxx") + part("bbbbbbbbb", "xxxxxxxxxx") +
                                      part("ccccccccc", "x") + "--B--\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto req = FormRequest(c.type, c.body, lim);
    if (c.ok) {
      EXPECT_NO_THROW(req->PostForm());
      // A second call must still give the form, although the first has already parsed the body.
      EXPECT_FALSE(req->PostForm().empty());
    } else {
      try {
        req->PostForm();
        // Reached only when PostForm returns without throwing.
        ADD_FAILURE() << "no refusal";
      } catch (const StatusError& e) {
        EXPECT_EQ(e.status, 413);
      }
    }
  }
  // A body too large to be held is refused the same way.
  Fields f;
  f.Add("Content-Type", url);
  // Only the announced length is present, with no body set. PostForm throws on it, while Body
  // reports the same 413 as a status.
  f.Add("Content-Length", "100000000");
  Request big("POST", "/f", 11, std::move(f), tcp::endpoint{}, tcp::endpoint{}, false);
  EXPECT_THROW(big.PostForm(), StatusError);
  EXPECT_EQ(big.Body(1 << 20).status().code, 413);
}

}  // namespace
}  // namespace nv::base::http
