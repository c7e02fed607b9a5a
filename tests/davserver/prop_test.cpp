/*
 * Checks how resource properties are found, grouped by status and written as XML. The early tests
 * cover the building blocks: entity tags, HTTP dates and content types. PropTest then asks
 * propnames, props, allprop and patch about a small real tree and inspects the groups they return.
 * The last test runs the same requests through appendPropstats, which writes straight into an
 * answer, and requires the bytes that multistatusWriter makes of those groups. A change to one of
 * the two paths therefore has to be matched in the other.
 */
#include "davserver/webdav/prop.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/http/file_serve.h"
#include "fs_fixture.h"
#include "test_util.h"

namespace webdav {
namespace {

XMLName Dav(const char* local) { return {"DAV:", local}; }

// The names of a group, in order.
std::vector<std::string> Names(const Propstat& ps) {
  // Namespaces are dropped, so a "getcontentlength" of "urn:x" looks the same here as the one of
  // "DAV:".
  std::vector<std::string> out;
  for (const Property& p : ps.Props) out.push_back(p.XMLName.Local);
  return out;
}

// Looks among the properties that were found, those in a group of status 200, and gives nullptr
// otherwise. The pointer leads into `groups`, so it lasts no longer than they do.
const Property* Find(const std::vector<Propstat>& groups, const char* local) {
  for (const Propstat& g : groups)
    for (const Property& p : g.Props)
      if (p.XMLName.Local == local && g.Status == 200) return &p;
  return nullptr;
}

TEST(ETagTest, TimeAndSizeInHex) {
  FileInfo fi;
  fi.size = 16;
  fi.modTime = Time(std::chrono::seconds(1));
  // The tag is the modification time in nanoseconds followed by the size, both in hex with nothing
  // between: one second is 3b9aca00 and 16 bytes are 10. A size of zero still adds its digit, as
  // the second case shows.
  EXPECT_EQ(findETag(fi), "\"3b9aca0010\"");
  fi.size = 0;
  fi.modTime = Time(std::chrono::nanoseconds(0x1234abcdef));
  EXPECT_EQ(findETag(fi), "\"1234abcdef0\"");
}

TEST(HTTPDateTest, FormatsInUTC) {
  EXPECT_EQ(HTTPDate(Time(std::chrono::seconds(784111777))), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The date has whole seconds and the fraction is cut off, not rounded: 1999 ms is second 1.
  EXPECT_EQ(HTTPDate(Time(std::chrono::milliseconds(1999))), "Thu, 01 Jan 1970 00:00:01 GMT");
}

TEST(ContentTypeTest, SniffsTheFirstBytes) {
  // Data holding zero bytes is built with an explicit length, since a plain literal would end at
  // the first zero. In the last row the zero is byte 601, past the part that is looked at, so the
  // data still counts as text.
  const std::pair<std::string, std::string> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"just words\n", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<?xml version='1.0'?><a/>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {std::string("\xFF\xD8\xFF\xE0", 4), "image/jpeg"},
      {std::string("PK\x03\x04zz", 6), "application/zip"},
      {std::string("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
      {std::string("bin\x00ary", 7), "application/octet-stream"},
      {std::string(600, 'a') + std::string("\x00", 1), "text/plain; charset=utf-8"},  // beyond 512 bytes
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(nv::base::http::DetectContentType(data), want) << data.substr(0, 20);
  // Extensions match without regard to case, and an unknown one gives an empty type.
  EXPECT_EQ(nv::base::http::ContentTypeByExtension(".TXT"), "text/plain; charset=utf-8");
  EXPECT_EQ(nv::base::http::ContentTypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(nv::base::http::ContentTypeByExtension(".nosuchext"), "");
  // A dot in a folder's name does not count, and of several dots in the file's name the last one
  // decides.
  EXPECT_EQ(nv::base::http::ExtensionOf("a.b/c"), "");
  EXPECT_EQ(nv::base::http::ExtensionOf("dir.x/c.tar.gz"), ".gz");
}

class PropTest : public davtest::TempTree {
 protected:
  void SetUp() override {
    // Makes the temporary folder, without which the writes below would have no place to go.
    TempTree::SetUp();
    Write("root/a.txt", std::string("\x00\x01", 2));  // binary, but the extension decides
    Write("root/plain", "some text");
    Write("root/empty", "");
    Write("root/bin", std::string("\x00\x01\x02", 3));
    Write("root/R&D.txt", "x");
    MkDir("root/dir");
    // Dir is given the Windows form of its root, which is why Win and not Path is used.
    fs_ = std::make_unique<Dir>(Win("root"));
  }
  std::vector<Propstat> Props(const std::string& name, std::vector<XMLName> names, const std::string& url = "/x",
                              const std::string& label = "") {
    std::vector<Propstat> out;
    Error e = props(*fs_, nullptr, name, names, url, label, &out);
    // The check does not stop the test, because an ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_FALSE(e) << e.text();
    return out;
  }
  std::unique_ptr<Dir> fs_;
};

TEST_F(PropTest, PropnamesOfFoldersAndFiles) {
  std::vector<XMLName> names;
  ASSERT_FALSE(propnames(*fs_, nullptr, "dir", &names));
  std::vector<std::string> got;
  for (auto& n : names) got.push_back(n.Local);
  // Sorted, so that the test does not depend on the order in which the names come.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"displayname", "getlastmodified", "resourcetype", "supportedlock"}));
  // `names` still holds the folder's four names, so this passes only if propnames replaces what
  // its output held.
  ASSERT_FALSE(propnames(*fs_, nullptr, "a.txt", &names));
  got.clear();
  for (auto& n : names) got.push_back(n.Local);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"displayname", "getcontentlength", "getcontenttype", "getetag",
                                           "getlastmodified", "resourcetype", "supportedlock"}));
}

TEST_F(PropTest, FoundAndMissingGroups) {
  // The group of found properties comes first, although the missing one was asked for first. A
  // folder has no content length.
  auto g = Props("dir", {Dav("getcontentlength"), Dav("resourcetype")});
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].Status, 200);
  EXPECT_EQ(Names(g[0]), (std::vector<std::string>{"resourcetype"}));
  EXPECT_EQ(g[0].Props[0].InnerXML, "<D:collection xmlns:D=\"DAV:\"/>");
  EXPECT_EQ(g[1].Status, 404);
  EXPECT_EQ(Names(g[1]), (std::vector<std::string>{"getcontentlength"}));

  g = Props("plain", {Dav("getcontentlength"), Dav("creationdate"), Dav("getcontentlanguage"), Dav("lockdiscovery"),
                      {"urn:x", "getcontentlength"}});
  ASSERT_EQ(g.size(), 2u);
  // "some text" is nine bytes. Within a group the order of the request is kept, and the same local
  // name in another namespace counts as missing.
  EXPECT_EQ(g[0].Props[0].InnerXML, "9");
  EXPECT_EQ(Names(g[1]), (std::vector<std::string>{"creationdate", "getcontentlanguage", "lockdiscovery",
                                                   "getcontentlength"}));

  // When nothing is found there is no empty 200 group beside the 404 one. When nothing is asked, a
  // single empty 200 group stands for the answer.
  g = Props("plain", {Dav("creationdate")});
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Status, 404);
  g = Props("plain", {});
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Status, 200);
  EXPECT_TRUE(g[0].Props.empty());

  std::vector<Propstat> out;
  EXPECT_TRUE(props(*fs_, nullptr, "missing", {Dav("getetag")}, "/x", "", &out).IsNotExist());
}

TEST_F(PropTest, ContentTypesOfFiles) {
  // The content of a.txt is binary, yet it shows as text because of its extension. The others have
  // no extension, so their bytes decide, and an empty file counts as text.
  const std::pair<const char*, const char*> cases[] = {
      {"a.txt", "text/plain; charset=utf-8"},
      {"plain", "text/plain; charset=utf-8"},
      {"empty", "text/plain; charset=utf-8"},
      {"bin", "application/octet-stream"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    auto g = Props(name, {Dav("getcontenttype")});
    const Property* p = Find(g, "getcontenttype");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->InnerXML, want);
  }
}

TEST_F(PropTest, DisplayNames) {
  // The root has an empty display name. The temporary groups live until the end of the full
  // expression, so the pointer from Find is still good when InnerXML is read.
  EXPECT_EQ(Find(Props("", {Dav("displayname")}), "displayname")->InnerXML, "");
  // InnerXML goes into the answer as markup, so the ampersand of the name must already be escaped
  // in it.
  EXPECT_EQ(Find(Props("R&D.txt", {Dav("displayname")}), "displayname")->InnerXML, "R&amp;D.txt");
  EXPECT_EQ(Find(Props("plain", {Dav("displayname")}), "displayname")->InnerXML, "plain");
}

TEST_F(PropTest, TopLevelEntriesShowTheirLabel) {
  MkDir("docs/Docs/deep");
  nv::platform::MapDrive('D', Path("docs"));
  MkDir("ddrive");
  nv::platform::MapDrive('K', Path("ddrive"));
  // Several roots in one text: "|" ends an entry, and a label in parentheses may follow the path.
  // The entries appear as names of a virtual top level, a drive under its letter.
  Dir multi("/" + Win("docs/Docs") + "(Work)|K:|");
  std::vector<Propstat> out;
  // The label passed in is added to the display name, giving "Docs(Work)". Below the top level, as
  // for "deep" further on, the plain name is shown.
  ASSERT_FALSE(props(multi, nullptr, "Docs", {Dav("displayname"), Dav("resourcetype")}, "/", "(Work)", &out));
  EXPECT_EQ(Find(out, "displayname")->InnerXML, "Docs(Work)");
  ASSERT_FALSE(props(multi, nullptr, "K", {Dav("displayname")}, "/", "", &out));
  EXPECT_EQ(Find(out, "displayname")->InnerXML, "K");
  ASSERT_FALSE(props(multi, nullptr, "Docs(Work)/deep", {Dav("displayname")}, "/", "", &out));
  EXPECT_EQ(Find(out, "displayname")->InnerXML, "deep");
  nv::platform::MapDrive('D', "");
  nv::platform::MapDrive('K', "");
}

TEST_F(PropTest, AllpropIncludeAddsMissingNames) {
  std::vector<Propstat> out;
  ASSERT_FALSE(allprop(*fs_, nullptr, "plain", {Dav("creationdate"), {"urn:x", "y"}, Dav("getetag")}, "/x", "", &out));
  ASSERT_EQ(out.size(), 2u);
  // The seven live properties of a file. The included getetag is one of them and is not added
  // twice, while the two names the file lacks go to a 404 group.
  EXPECT_EQ(out[0].Props.size(), 7u);
  EXPECT_EQ(Names(out[1]), (std::vector<std::string>{"creationdate", "y"}));
}

TEST_F(PropTest, PatchChangesNothing) {
  std::vector<Propstat> out;
  // One protected property spoils the whole request: protected names are reported with 403, and
  // the rest with 424 because they failed along with them. Both protected names share one group
  // although they come from different entries.
  std::vector<Proppatch> live = {{false, {{Dav("displayname"), "", "x"}, {{"urn:x", "a"}, "", "v"}}},
                                 {true, {{Dav("lockdiscovery"), "", ""}}}};
  ASSERT_FALSE(patch(*fs_, nullptr, "dir", live, &out));  // decided before the folder would be opened
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Status, 403);
  EXPECT_EQ(out[0].XMLError, "<D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>");
  EXPECT_EQ(Names(out[0]), (std::vector<std::string>{"displayname", "lockdiscovery"}));
  EXPECT_EQ(out[1].Status, 424);
  EXPECT_EQ(Names(out[1]), (std::vector<std::string>{"a"}));

  // With no protected name involved, all are refused with 403 and without an error element.
  std::vector<Proppatch> dead = {{false, {{{"urn:x", "a"}, "", "v"}}}, {true, {{{"urn:x", "b"}, "", ""}}}};
  ASSERT_FALSE(patch(*fs_, nullptr, "plain", dead, &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Status, 403);
  EXPECT_EQ(out[0].XMLError, "");
  EXPECT_EQ(Names(out[0]), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(patch(*fs_, nullptr, "dir", dead, &out).IsPathError());  // a folder cannot be opened for writing
}

}  // namespace
// The groups written straight into an answer are the bytes that the
// multi-status writer makes of the groups that propnames, props and allprop
// build, for every kind of request and resource.
TEST_F(PropTest, WrittenGroupsAreTheWritersBytes) {
  // Names that need care on output: markup characters, quotes, letters beyond ASCII, and a byte
  // that is not valid UTF-8. That last literal is split because "b" would be read as part of the
  // hex escape.
  Write("root/page.html", "<p>x</p>");
  Write("root/a <b> & \"c\".txt", "quoted");
  Write("root/\xE4\xB8\xAD\xE6\x96\x87", "words");
  Write("root/bad\xFF" "byte", std::string("\x00", 1));
  propfind all;
  all.Allprop = true;
  propfind include = all;
  include.Include = {Dav("creationdate"), {"urn:x", "y"}, Dav("getetag"), Dav("displayname")};
  propfind names;
  names.Propname = true;
  propfind some;
  // Mixes found and missing names, one asked twice, the same local name in two namespaces, a name
  // without a namespace, and a namespace that itself needs escaping.
  some.Prop = {Dav("getetag"), {"urn:x", "getetag"}, Dav("resourcetype"), Dav("nosuch"), Dav("getcontenttype"),
               Dav("getetag"), {"", "bare"}, {"urn:a&b", "q"}, Dav("getcontentlength")};
  propfind missingOnly;
  missingOnly.Prop = {Dav("creationdate"), {"urn:x", "z"}};
  // Neither a flag nor a name is set, so this takes the props branch with an empty list.
  const propfind empty;
  const std::pair<const char*, const propfind*> requests[] = {{"allprop", &all}, {"include", &include},
                                                              {"propname", &names}, {"prop", &some},
                                                              {"missing", &missingOnly}, {"empty prop", &empty}};
  for (const char* name : {"", "a.txt", "plain", "empty", "bin", "R&D.txt", "dir", "page.html",
                           "a <b> & \"c\".txt", "\xE4\xB8\xAD\xE6\x96\x87", "bad\xFF" "byte", "dir/../plain"}) {
    for (const auto& [what, pf] : requests) {
      SCOPED_TRACE(std::string(what) + " of \"" + name + "\"");
      std::vector<Propstat> groups;
      if (pf->Propname) {
        std::vector<XMLName> got;
        ASSERT_FALSE(propnames(*fs_, nullptr, name, &got));
        // propnames gives bare names, so they are wrapped in one 200 group with empty values, the
        // shape the writer needs.
        groups.push_back({{}, 200, {}, {}});
        for (XMLName& n : got) groups[0].Props.push_back({std::move(n), "", ""});
      } else if (pf->Allprop) {
        ASSERT_FALSE(allprop(*fs_, nullptr, name, pf->Include, "/x", "", &groups));
      } else {
        ASSERT_FALSE(props(*fs_, nullptr, name, pf->Prop, "/x", "", &groups));
      }
      response resp;
      resp.Href.push_back("/h");
      for (Propstat& g : groups) {
        propstat ps;
        ps.Prop = std::move(g.Props);
        // Any status other than 200 gets the text for 404, the other status these lookups yield in
        // the tests above.
        ps.Status = "HTTP/1.1 " + std::to_string(g.Status) + (g.Status == 200 ? " OK" : " Not Found");
        resp.Propstat.push_back(std::move(ps));
      }
      nv::base::http::Response rec;
      multistatusWriter mw(rec);
      ASSERT_FALSE(mw.write(resp));
      ASSERT_FALSE(mw.close());
      // The writer makes a whole document, so the frame around the groups is cut away to leave the
      // bytes that appendPropstats must produce. The start is searched for, because the XML
      // declaration and the opening element stand before it.
      const std::string head = "<D:response><D:href>/h</D:href>", tail = "</D:response></D:multistatus>";
      const size_t at = rec.body().find(head);
      ASSERT_NE(at, std::string::npos);
      ASSERT_TRUE(rec.body().ends_with(tail));
      const std::string want = rec.body().substr(at + head.size(), rec.body().size() - at - head.size() - tail.size());

      FileInfo fi;
      // The file information is fetched first and handed in, as appendPropstats expects it from
      // its caller.
      ASSERT_FALSE(statForProps(*fs_, name, &fi));
      // Text already in the answer has to survive, which shows that the groups are appended.
      std::string got = "kept";
      ASSERT_FALSE(appendPropstats(*fs_, name, fi, *pf, "/x", "", &got));
      EXPECT_EQ(got, "kept" + want);
    }
  }
  // A failure (the file to sniff is gone) leaves the answer as it was.
  FileInfo fi;
  // Taken before the file is removed, so that the failure happens inside appendPropstats, when it
  // opens the file to find its type. The name has no extension, so the content has to be read.
  ASSERT_FALSE(statForProps(*fs_, "plain", &fi));
  std::filesystem::remove(Path("root/plain"));
  std::string got = "kept";
  EXPECT_TRUE(appendPropstats(*fs_, "plain", fi, all, "/x", "", &got).IsNotExist());
  EXPECT_EQ(got, "kept");
}

}  // namespace webdav
