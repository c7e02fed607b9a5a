// The pure parts of the HTTP layer: router matching, cookies, forms, the
// multipart reader over any input.
#include <gtest/gtest.h>

#include "base/http/cookie.h"
#include "base/http/form.h"
#include "base/http/multipart.h"
#include "base/http/router.h"

namespace nv::base::http {
namespace {

// Feeds fixed input to the HTTP layer's parsers and formatters and compares what comes back, with
// no socket or server involved. The router, cookie and form tests call these functions directly.
// The multipart test goes through ReadParts, which plays both the connection that hands bytes in
// and the handler that takes them out, so the piece sizes on both sides can be varied. Times are
// passed in as numbers, so no outcome depends on the clock.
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
  // Matching is per method: GET /mapping is redirected because GET has just the wildcard there,
  // while POST has /mapping itself, and DELETE finds nothing at /mapping/. A wildcard's value
  // keeps its leading slash, /api, but a named segment gives the bare 7. A named segment cannot be
  // empty, so /a//b fails, and a trailing slash is not trimmed from /login/.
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
  // The age limit is inclusive: signed at 1000, the value still holds exactly 2592000 seconds
  // later and fails one second after that.
  EXPECT_EQ(VerifyCookieValue(key, "mySession", v, 1000 + 2592000, 2592000), values);
  EXPECT_FALSE(VerifyCookieValue(key, "mySession", v, 1000 + 2592001, 2592000));
  EXPECT_FALSE(VerifyCookieValue(std::string(32, 'x'), "mySession", v, 1000, 2592000));
  // The cookie's name is covered by the signature, so a value cannot be moved to another cookie
  // signed with the same key.
  EXPECT_FALSE(VerifyCookieValue(key, "otherName", v, 1000, 2592000));
  // Any changed character of payload, time or signature is refused.
  for (size_t i = 0; i < v.size(); ++i) {
    std::string w = v;
    // Picks a character that is sure to differ from the old one, so no turn tests an unchanged
    // value.
    w[i] = w[i] == 'A' ? 'B' : 'A';
    SCOPED_TRACE(i);
    EXPECT_FALSE(VerifyCookieValue(key, "mySession", w, 1000, 2592000));
  }
  EXPECT_FALSE(VerifyCookieValue(key, "mySession", "", 1000, 2592000));
  EXPECT_FALSE(VerifyCookieValue(key, "mySession", "a.b.c", 1000, 2592000));
}

TEST(CookieTest, SetCookieCarriesExactlyTheAttributesAsked) {
  SetCookie c{"mySession", "v", "/", "", 21600, 1700000000};
  // Expires is the last field plus Max-Age: 1700000000 + 21600 = 1700021600, the number that
  // ParseHttpDate gives back below.
  EXPECT_EQ(FormatSetCookie(c), "mySession=v; Path=/; Expires=Wed, 15 Nov 2023 04:13:20 GMT; Max-Age=21600");
  auto parsed = ParseCookieHeader("a=1; mySession=\"x y\";bad; b=");
  // Of the four pieces, bad has no equals sign and is dropped, while b= stays with an empty value.
  // The quotes around x y are taken off.
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[1], (std::pair<std::string, std::string>{"mySession", "x y"}));
  EXPECT_EQ(parsed[2].second, "");
  EXPECT_EQ(ParseHttpDate("Wed, 15 Nov 2023 04:13:20 GMT"), 1700021600);
  EXPECT_FALSE(ParseHttpDate("yesterday"));
}

TEST(FormTest, DecodesAndEncodes) {
  // Get answers with the first of repeated keys and All keeps their order. A key without an equals
  // sign still counts as present, and the broken escape %zz is kept as text instead of failing the
  // whole query.
  Values v = ParseQuery("a=1&b=x+y%2Fz&a=2&&c&d=%zz");
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("b"), "x y/z");
  EXPECT_TRUE(v.Has("c"));
  EXPECT_EQ(v.Get("d"), "%zz");
  EXPECT_EQ(QueryEscape("a b&c/ü"), "a+b%26c%2F%C3%BC");
  // A path keeps its slashes and writes a space as %20, where a query uses a plus. Likewise
  // UrlDecode with false leaves a plus alone.
  EXPECT_EQ(PathEscape("/a b/c"), "/a%20b/c");
  EXPECT_EQ(UrlDecode("a+b%20", false), "a+b ");
}

// The parts of a form as a reader hands them out, given input in pieces of
// `in` bytes and reading part data in pieces of `out` bytes.
std::vector<std::pair<std::string, std::string>> ReadParts(const std::string& body, size_t in, size_t out,
                                                           Status* status) {
  size_t at = 0;
  MultipartReader reader(
      [&](char* buf, size_t n) {
        // Hands out at most `in` bytes even if the reader asks for more, and 0 once the body is
        // used up, which is how the reader learns of the end.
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
    // ReadPart gives 0 both at the end of a part and on a failure, so the status is asked
    // afterwards; a part that failed is still in the list with the data read so far. A file shows
    // as name@filename.
    parts.emplace_back(h.form_name + (h.is_file() ? "@" + h.file_name : ""), std::move(data));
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
    // A fixed seed gives the same bytes in every run. The top three bits are a number from 0 to 7,
    // one for each of the eight characters.
    seed = seed * 1664525u + 1013904223u;
    c = "\r\n-XyZab"[seed >> 29];  // dense in the delimiter's characters
  }
  // Breaks each delimiter that came about by chance by turning its last letter, at offset 6, into
  // Q, so the part can end only where the test ends it.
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
  // Input goes from single bytes, where every delimiter is split, to the whole body in one piece.
  for (size_t in : {size_t{1}, size_t{2}, size_t{7}, size_t{4093}, size_t{65536}, size_t{1} << 20, body.size()}) {
    for (size_t out : {size_t{1}, size_t{5}, size_t{4096}, size_t{256} << 10}) {
      SCOPED_TRACE("in " + std::to_string(in) + " out " + std::to_string(out));
      Status st;
      // Tiny pieces over megabytes would only take time: the small form
      // has every tricky cut.
      bool whole = in > 7 && out > 5;
      // For example, 4093 in and 4096 out runs the 3 MiB form, while 7 in, or 5 out, runs the
      // small one.
      Parts got = ReadParts(whole ? body : small, in, out, &st);
      EXPECT_TRUE(st.ok()) << st.text;
      const Parts& w = whole ? want : want_small;
      ASSERT_EQ(got.size(), w.size());
      for (size_t i = 0; i < w.size(); ++i) {
        EXPECT_EQ(got[i].first, w[i].first);
        // Prints the size rather than megabytes of data on failure.
        EXPECT_TRUE(got[i].second == w[i].second) << w[i].first << ": " << got[i].second.size() << " bytes";
      }
    }
  }
  // A body cut inside the large part, right after its data, or inside the
  // closing delimiter.
  for (size_t cut : {body.size() - 3000, body.size() - 11, body.size() - 9, body.size() - 5}) {
    SCOPED_TRACE(cut);
    Status st;
    // The closing delimiter with its line ends is 11 bytes, so a cut of 11 stops right after the
    // data, 9 leaves its first line break and 5 leaves it up to Xy. Each must be an error, never a
    // part that passes for complete.
    ReadParts(body.substr(0, cut), 4093, 4096, &st);
    EXPECT_EQ(st.text, "multipart: unexpected end of body");
  }
}

}  // namespace
}  // namespace nv::base::http
