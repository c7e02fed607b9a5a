/*
 * Pins down how the WebDAV XML layer turns request bodies into structures and results back into
 * XML. The three readers take a body and fill an output structure and an Error, returning 0 on
 * success or the HTTP status to answer with. The writers send their XML into an http::Response,
 * whose status, headers and exact body text are then compared. multistatusWriter is the one with
 * an order of calls: write for each response, then close to finish the document. Most tests walk a
 * table of cases and name the current row through SCOPED_TRACE.
 */
#include "davserver/webdav/xml.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace webdav {
namespace {

using davtest::Body;
namespace http = nv::base::http;

// A zero-length body is a valid refresh request, yet a body of blanks alone is an error.
// Well-formed requests for a lock that isn't an exclusive write lock give 501, while a wrong root,
// broken XML or a DOCTYPE gives 400.
TEST(ReadLockInfoTest, Table) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const ErrorValue* err;  // null: any error (or none for 0)
  };
  // Element names count here whatever their namespace, unlike in the propfind table, where the
  // root and its children must be in DAV:. In the last row the two tags add 21 bytes to
  // kMaxXMLBody blanks, so the body is over the limit and must give 413 even though the blanks are
  // harmless XML.
  const Case cases[] = {
      {"empty body refreshes", "", 0, nullptr},
      {"blanks only", "  \n\t", 400, &kErrInvalidLockInfo},
      {"exclusive write", "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:lockscope>"
                          "<D:locktype><D:write/></D:locktype></D:lockinfo>", 0, nullptr},
      {"other namespace accepted", "<lockinfo xmlns='urn:x'><lockscope><exclusive/></lockscope>"
                                   "<locktype><write/></locktype></lockinfo>", 0, nullptr},
      {"shared", "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:shared/></D:lockscope>"
                 "<D:locktype><D:write/></D:locktype></D:lockinfo>", 501, &kErrUnsupportedLockInfo},
      {"no lock type", "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:lockscope></D:lockinfo>", 501,
       &kErrUnsupportedLockInfo},
      {"wrong root", "<D:propfind xmlns:D='DAV:'/>", 400, nullptr},
      {"malformed", "<D:lockinfo xmlns:D='DAV:'><D:lockscope>", 400, nullptr},
      {"doctype refused", "<!DOCTYPE lockinfo [<!ENTITY a 'x'>]><lockinfo><lockscope><exclusive/></lockscope>"
                          "<locktype><write/></locktype></lockinfo>", 400, nullptr},
      {"too large", "<lockinfo>" + std::string(kMaxXMLBody, ' ') + "</lockinfo>", 413, &kErrBodyTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = Body(c.body);
    // Both outputs are created anew for each row, so an error or lock field from one case can't
    // satisfy the checks of the next.
    lockInfo li;
    Error err;
    EXPECT_EQ(readLockInfo(*body, &li, &err, 4096), c.status);
    if (c.status == 0) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_TRUE(err);
      // Rows without a named error only require that some error is set, which leaves the parser
      // free to word its own syntax errors.
      if (c.err) {
        EXPECT_TRUE(err.Is(*c.err)) << err.text();
      }
    }
  }
}

// The owner must come back as the raw bytes between its tags: the leading newline, the undecoded
// &amp;, the comment and the single quotes all survive. Property values in a proppatch are treated
// differently, being written out again with their own namespace declarations.
TEST(ReadLockInfoTest, OwnerIsKeptByteForByte) {
  const std::string owner = "\n  <D:href>http://example.org/~me &amp; you</D:href><!-- c --><x:y xmlns:x='u'/>";
  auto body = Body("<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
                   "<D:locktype><D:write/></D:locktype><D:owner>" + owner + "</D:owner></D:lockinfo>\n");
  lockInfo li;
  Error err;
  ASSERT_EQ(readLockInfo(*body, &li, &err, 5), 0) << err.text();
  EXPECT_EQ(li.OwnerInnerXML, owner);
  EXPECT_FALSE(li.empty());

  auto empty = Body("<lockinfo><lockscope><exclusive/></lockscope><locktype><write/></locktype><owner/></lockinfo>");
  // li still holds the owner of the first request here, so the empty result also shows that a
  // later read replaces the old value.
  ASSERT_EQ(readLockInfo(*empty, &li, &err, 7), 0);
  EXPECT_EQ(li.OwnerInnerXML, "");
}

TEST(ReadPropfindTest, Table) {
  // Spliced into the rows to bind the prefix D to DAV:. Elements without that prefix fall outside
  // the namespace, which the two rows about other namespaces rely on.
  const std::string d = "xmlns:D='DAV:'";
  struct Case {
    const char* name;
    std::string body;
    int status;
    bool allprop, propname;
    std::vector<XMLName> prop, include;
  };
  // A request must choose exactly one of allprop, propname and a non-empty prop, and include is
  // accepted only beside allprop. An empty body stands for allprop, but a propfind element with no
  // child is refused. Inside prop, blanks and comments between names are passed over, whereas
  // blanks inside a name element are an error.
  const Case cases[] = {
      {"empty asks for all", "", 0, true, false, {}, {}},
      {"blanks only", " \n", 400, false, false, {}, {}},
      {"no child", "<D:propfind " + d + "/>", 400, false, false, {}, {}},
      {"allprop", "<D:propfind " + d + "><D:allprop/></D:propfind>", 0, true, false, {}, {}},
      {"allprop with include",
       "<D:propfind " + d + "><D:allprop/><D:include><x:a xmlns:x='urn:x'/></D:include></D:propfind>", 0, true,
       false, {}, {{"urn:x", "a"}}},
      {"include alone", "<D:propfind " + d + "><D:include><D:a/></D:include></D:propfind>", 400, false, false, {}, {}},
      {"allprop and prop", "<D:propfind " + d + "><D:allprop/><D:prop><D:a/></D:prop></D:propfind>", 400, false,
       false, {}, {}},
      {"prop and propname", "<D:propfind " + d + "><D:propname/><D:prop><D:a/></D:prop></D:propfind>", 400, false,
       false, {}, {}},
      {"propname", "<D:propfind " + d + "><D:propname/></D:propfind>", 0, false, true, {}, {}},
      {"prop names in order, comments passed over",
       "<D:propfind " + d + "><D:prop>\n <D:getetag/><!-- c --><z:q xmlns:z='urn:z'></z:q>\n</D:prop></D:propfind>",
       0, false, false, {{"DAV:", "getetag"}, {"urn:z", "q"}}, {}},
      {"empty prop", "<D:propfind " + d + "><D:prop></D:prop></D:propfind>", 400, false, false, {}, {}},
      {"blanks inside a name", "<D:propfind " + d + "><D:prop><D:getetag> </D:getetag></D:prop></D:propfind>", 400,
       false, false, {}, {}},
      {"root in another namespace", "<propfind><allprop/></propfind>", 400, false, false, {}, {}},
      {"allprop of another namespace does not count", "<D:propfind " + d + "><allprop/></D:propfind>", 400, false,
       false, {}, {}},
      {"doctype", "<!DOCTYPE x><D:propfind " + d + "><D:allprop/></D:propfind>", 400, false, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = Body(c.body);
    propfind pf;
    Error err;
    // A wrong status ends the whole test at this row, because the fields compared below mean
    // nothing unless the read went as expected.
    ASSERT_EQ(readPropfind(*body, &pf, &err, 7), c.status) << err.text();
    // The flags and lists in failing rows are only fillers; nothing is promised about pf after an
    // error.
    if (c.status) continue;
    EXPECT_EQ(pf.Allprop, c.allprop);
    EXPECT_EQ(pf.Propname, c.propname);
    // Vector equality makes order part of the check: getetag must come before q, as in the
    // request.
    EXPECT_EQ(pf.Prop, c.prop);
    EXPECT_EQ(pf.Include, c.include);
  }
}

// Both bodies give 400, so only the text tells an empty prop from blanks inside a name. The texts
// are compared exactly, and rewording either message in the reader breaks this test.
TEST(ReadPropfindTest, ReaderErrorTexts) {
  Error err;
  propfind pf;
  auto empty = Body("<D:propfind xmlns:D='DAV:'><D:prop/></D:propfind>");
  ASSERT_EQ(readPropfind(*empty, &pf, &err, 7), 400);
  EXPECT_EQ(err.text(), "prop must not be empty");
  auto blanks = Body("<D:propfind xmlns:D='DAV:'><D:prop><D:a> </D:a></D:prop></D:propfind>");
  ASSERT_EQ(readPropfind(*blanks, &pf, &err, 7), 400);
  EXPECT_EQ(err.text(), "unexpected token xml.CharData");
}

TEST(ReadProppatchTest, Table) {
  const std::string head = "<D:propertyupdate xmlns:D='DAV:' xmlns:Z='urn:z'>";
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // Each row must fail, including the empty body, which the other two readers accept. A remove may
  // only name properties, so giving one a value is an error, and children other than set and
  // remove are refused too.
  const Case cases[] = {
      {"empty", "", 400},
      {"remove with a value", head + "<D:remove><D:prop><Z:a>v</Z:a></D:prop></D:remove></D:propertyupdate>", 400},
      {"other child", head + "<D:frob><D:prop><Z:a/></D:prop></D:frob></D:propertyupdate>", 400},
      {"empty prop", head + "<D:set><D:prop/></D:set></D:propertyupdate>", 400},
      {"wrong root", "<D:propfind xmlns:D='DAV:'/>", 400},
      {"too large", head + std::string(kMaxXMLBody, ' ') + "</D:propertyupdate>", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = Body(c.body);
    std::vector<Proppatch> patches;
    Error err;
    EXPECT_EQ(readProppatch(*body, &patches, &err, 65536), c.status);
    EXPECT_TRUE(err);
    // Callers must never see a partly read list of patches, even when the fault lies deep inside a
    // set or remove.
    EXPECT_TRUE(patches.empty());
  }
}

// The three instructions stay separate and in document order, so the two sets aren't merged around
// the remove. For the language, a property's own xml:lang wins, then that of its prop element.
// Values on set or on the root are not inherited.
TEST(ReadProppatchTest, KeepsOrderLanguageAndValues) {
  auto body = Body(
      "<D:propertyupdate xmlns:D='DAV:' xmlns:Z='urn:z' xml:lang='pu'>"
      "<D:set xml:lang='set'><D:prop xml:lang='en'><Z:a>one <Z:b k='v'>two</Z:b></Z:a><Z:c xml:lang='fr'/></D:prop></D:set>"
      "<D:remove><D:prop><Z:d/></D:prop></D:remove>"
      "<D:set><D:prop><D:displayname>x</D:displayname></D:prop></D:set>"
      "</D:propertyupdate>");
  std::vector<Proppatch> patches;
  Error err;
  ASSERT_EQ(readProppatch(*body, &patches, &err, 7), 0) << err.text();
  // Stops the test if the count is wrong, since the lines below index up to patches[2].
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_FALSE(patches[0].Remove);
  ASSERT_EQ(patches[0].Props.size(), 2u);
  EXPECT_EQ(patches[0].Props[0].XMLName, (XMLName{"urn:z", "a"}));
  EXPECT_EQ(patches[0].Props[0].Lang, "en");
  // The prefix Z is declared on the request's root, so a copied <Z:b> would lose its meaning once
  // stored. The reader writes the element with its namespace as a default declaration instead,
  // which lets the value stand alone; quotes around attributes become double on the way.
  EXPECT_EQ(patches[0].Props[0].InnerXML, "one <b xmlns=\"urn:z\" k=\"v\">two</b>");
  EXPECT_EQ(patches[0].Props[1].Lang, "fr");
  EXPECT_TRUE(patches[1].Remove);
  EXPECT_EQ(patches[1].Props[0].XMLName, (XMLName{"urn:z", "d"}));
  // The root carries xml:lang='pu', yet this property has no language because neither it nor its
  // prop sets one.
  EXPECT_EQ(patches[1].Props[0].Lang, "");
  EXPECT_EQ(patches[2].Props[0].XMLName, (XMLName{"DAV:", "displayname"}));
}

TEST(ReadProppatchTest, BoundsTheNestingOfValues) {
  // propertyupdate, set, prop and the property itself are four levels.
  auto nested = [](int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      open += "<Z:n>";
      close += "</Z:n>";
    }
    return "<D:propertyupdate xmlns:D='DAV:' xmlns:Z='urn:z'><D:set><D:prop><Z:a>" + open + "v" + close +
           "</Z:a></D:prop></D:set></D:propertyupdate>";
  };
  struct Case {
    const char* name;
    int levels;
    int status;
  };
  // With kMaxXMLDepth - 4 inner elements the total is exactly kMaxXMLDepth and is accepted; one
  // more is refused. The last row is about 550,000 bytes of tags at 11 bytes a level, and it must
  // still end in the ordinary depth error.
  for (const Case& c : {Case{"at the bound", kMaxXMLDepth - 4, 0}, Case{"one past", kMaxXMLDepth - 3, 400},
                        Case{"fifty thousand", 50000, 400}}) {
    SCOPED_TRACE(c.name);
    const std::string text = nested(c.levels);
    auto body = Body(text);
    std::vector<Proppatch> patches;
    Error err;
    EXPECT_EQ(readProppatch(*body, &patches, &err, 4096), c.status) << err.text();
    if (c.status) {
      EXPECT_EQ(err.text(), "webdav: XML nested too deeply");
    } else {
      EXPECT_EQ(patches.size(), 1u);
    }
  }
}

TEST(WriteLockInfoTest, WritesTheDiscoveryBody) {
  struct Case {
    LockDetails ld;
    const char* token;
    const char* depth;
    const char* timeout;
    const char* tokenOut;
    const char* rootOut;
  };
  // The token and the root are escaped, as "t&1" becoming "t&amp;1" shows, while the owner XML
  // goes in as it stands, matching the raw form that readLockInfo keeps. The last field picks the
  // depth: true gives 0 and false gives infinity. Timeouts are cut down to whole seconds, so 1500
  // ms is sent as Second-1, and zero is sent as Second-0, distinct from Infinite.
  const Case cases[] = {
      {{"/a", kInfiniteTimeout, "<D:href>me</D:href>", false}, "1", "infinity", "Infinite", "1", "/a"},
      {{"/a&b", std::chrono::seconds(3600), "", true}, "t&1", "0", "Second-3600", "t&amp;1", "/a&amp;b"},
      {{"/z", Duration(std::chrono::milliseconds(1500)), "", true}, "2", "0", "Second-1", "2", "/z"},
      {{"/z", Duration::zero(), "", true}, "2", "0", "Second-0", "2", "/z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ld.Root);
    http::Response w;
    ASSERT_FALSE(writeLockInfo(w, c.token, c.ld));
    // The comparison covers tabs and line breaks too, so a change of layout in writeLockInfo shows
    // up here. This declaration has lower-case utf-8 and a newline after it; the one from
    // multistatusWriter has neither.
    std::string want = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") +
                       "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>\n" +
                       "\t<D:locktype><D:write/></D:locktype>\n" + "\t<D:lockscope><D:exclusive/></D:lockscope>\n" +
                       "\t<D:depth>" + c.depth + "</D:depth>\n" + "\t<D:owner>" + c.ld.OwnerXML + "</D:owner>\n" +
                       "\t<D:timeout>" + c.timeout + "</D:timeout>\n" + "\t<D:locktoken><D:href>" + c.tokenOut +
                       "</D:href></D:locktoken>\n" + "\t<D:lockroot><D:href>" + c.rootOut +
                       "</D:href></D:lockroot>\n" + "</D:activelock></D:lockdiscovery></D:prop>";
    EXPECT_EQ(w.body(), want);
  }
}

TEST(MultistatusWriterTest, ValidatesResponses) {
  propstat ok{{}, "HTTP/1.1 200 OK", {}, {}};
  struct Case {
    const char* name;
    response r;
    bool valid;
  };
  // A response needs at least one href. With a single href it carries either propstats or a
  // status, not both and not neither. With several hrefs it must carry a status and no propstats.
  const Case cases[] = {
      {"no href", {{}, {ok}, "", {}, {}}, false},
      {"one href, propstat", {{"/a"}, {ok}, "", {}, {}}, true},
      {"one href, status", {{"/a"}, {}, "HTTP/1.1 404 Not Found", {}, {}}, true},
      {"one href, both", {{"/a"}, {ok}, "HTTP/1.1 200 OK", {}, {}}, false},
      {"one href, neither", {{"/a"}, {}, "", {}, {}}, false},
      {"two hrefs, status", {{"/a", "/b"}, {}, "HTTP/1.1 423 Locked", {}, {}}, true},
      {"two hrefs, propstat", {{"/a", "/b"}, {ok}, "HTTP/1.1 423 Locked", {}, {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response w;
    multistatusWriter mw(w);
    Error e = mw.write(c.r);
    EXPECT_EQ(!e, c.valid);
    if (!c.valid) {
      EXPECT_TRUE(e.Is(kErrInvalidResponse));
      // A refused response must leave the reply untouched, so the caller can still answer with
      // another status instead of 207.
      EXPECT_NE(w.status(), 207);
      EXPECT_FALSE(w.header().Has("Content-Type"));
    }
  }
}

TEST(MultistatusWriterTest, StreamsTheDocument) {
  http::Response w;
  multistatusWriter mw(w);
  // The first property has no language and gets no xml:lang attribute. Names in DAV: are written
  // with the D prefix, others declare their namespace on the element itself, and the value is
  // inserted as XML without escaping.
  propstat found{{{{"DAV:", "getcontentlength"}, "", "12"}, {{"urn:x", "p"}, "en", "<i>v</i>"}},
                 "HTTP/1.1 200 OK", {}, {}};
  propstat denied{{{{"DAV:", "displayname"}, "", ""}}, "HTTP/1.1 403 Forbidden",
                  "<D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>", {}};
  ASSERT_FALSE(mw.write({{"/a&b"}, {found, denied}, "", {}, {}}));
  // The status and content type are already in place after the first write, before close.
  EXPECT_EQ(w.status(), 207);
  EXPECT_EQ(w.Header("Content-Type"), "text/xml; charset=utf-8");
  ASSERT_FALSE(mw.close());
  // Checked only after close, which adds the end tag of multistatus. An empty value is written as
  // an opening and a closing tag, and the propstat's error XML follows its status inside D:error.
  EXPECT_EQ(w.body(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
            "<D:href>/a&amp;b</D:href><D:propstat><D:prop><D:getcontentlength>12</D:getcontentlength>"
            "<p xmlns=\"urn:x\" xml:lang=\"en\"><i>v</i></p></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
            "</D:propstat><D:propstat><D:prop><D:displayname></D:displayname></D:prop>"
            "<D:status>HTTP/1.1 403 Forbidden</D:status><D:error><D:cannot-modify-protected-property "
            "xmlns:D=\"DAV:\"/></D:error></D:propstat></D:response></D:multistatus>");

  // Many responses go out in pieces, not as one document built in memory.
  http::Response big;
  multistatusWriter mw2(big);
  for (int i = 0; i < 5000; ++i) ASSERT_FALSE(mw2.write({{"/f" + std::to_string(i)}, {found}, "", {}, {}}));
  // Tested before close, so these bytes must have been sent while writing. Each response is over
  // 200 bytes, making more than 1,000,000 in total, so the bound of 65,536 leaves ample room for
  // output still held in a buffer.
  EXPECT_GT(big.body().size(), 64u * 1024);
  ASSERT_FALSE(mw2.close());
  EXPECT_TRUE(big.body().ends_with("</D:response></D:multistatus>"));
}

// The XML header and the opening tag wait for the first response, not for the constructor. Closing
// an unused writer is no error and leaves the reply free for a different status.
TEST(MultistatusWriterTest, CloseWithoutResponseWritesNothing) {
  http::Response w;
  multistatusWriter mw(w);
  EXPECT_FALSE(mw.close());
  EXPECT_NE(w.status(), 207);
  EXPECT_FALSE(w.header().Has("Content-Type"));
  EXPECT_EQ(w.body(), "");
}

TEST(EscapeTest, Table) {
  // The last four rows end in & on purpose: without one of the five markup characters the string
  // would be returned unchanged and the other replacements wouldn't be reached. Tab, newline and
  // carriage return become numeric references. A byte that isn't valid UTF-8, or a control
  // character such as \x01, becomes U+FFFD, the bytes EF BF BD, while the valid three-byte
  // sequence E2 82 AC passes through.
  const std::pair<std::string, std::string> cases[] = {
      {"plain /a b", "plain /a b"},
      {"a&b<c>\"'", "a&amp;b&lt;c&gt;&#34;&#39;"},
      {"t\tn\nr\r&", "t&#x9;n&#xA;r&#xD;&amp;"},
      {std::string("bad\xff&"), "bad\xEF\xBF\xBD&amp;"},
      {std::string("nul\x01&", 5), "nul\xEF\xBF\xBD&amp;"},
      {"\xE2\x82\xAC&", "\xE2\x82\xAC&amp;"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escape(in), want) << in;
  // The same tab would become &#x9; if the string also held an &, as in the third row above.
  EXPECT_EQ(escape("no\tmarkup"), "no\tmarkup");  // nothing of the five: unchanged
}

}  // namespace
}  // namespace webdav
