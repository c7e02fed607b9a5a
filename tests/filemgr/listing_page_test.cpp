/*
 * Tests the data and reply text of folder listings and searches, from breadcrumbs and sort codes
 * to paging and failures. The helpers resolve a path in the caller's root and call the controllers
 * directly, so no request or session is involved. An answer keeps its rows apart from its other
 * data; PageData joins them and ReplyBody turns them into text. Several tests build the same reply
 * in two ways and require identical bytes. The fixture's 30 folders and 30 files explain most of
 * the expected counts.
 */
#include <mutex>

#include <fmt/format.h>

#include "base/http/request.h"
#include "console/controllers/reply.h"
#include "core/header/config.h"
#include "filemgr/controllers/file.h"
#include "fixture.h"
#include "platform/root.h"

namespace {

using controllers::FileAnswer;
using controllers::FileCaller;

// The path as the route's step hands it over: resolved once in the
// caller's root, the root itself for an empty one.
nv::platform::RootPath At(const FileCaller& c, std::string_view path) {
  std::optional<nv::platform::RootPath> at = nv::platform::Root(c.root).Resolve(path.empty() ? c.root : path);
  // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
  // an empty path is returned.
  EXPECT_TRUE(at.has_value()) << path;
  return at.value_or(nv::platform::RootPath());
}

FileAnswer Listing(const FileCaller& c, bool api, std::string_view path, std::string_view page,
                   std::string_view sort, std::string_view catalog, bool written = false) {
  return controllers::FileListing(c, api, At(c, path), page, sort, catalog, written);
}

FileAnswer Search(const FileCaller& c, bool api, std::string_view path, std::string_view keyword) {
  return controllers::FileSearch(c, api, At(c, path), keyword);
}

TEST(BreadcrumbTest, StepsBelowTheRoot) {
  struct Case { const char* path; const char* root; std::vector<std::pair<std::string, std::string>> want; };
  // A single root gets no step: below D:/share the trail starts at "a". With several roots it
  // starts below the drive, so D:/a is a step although it is one of the roots. Doubled slashes
  // collapse.
  for (const Case& c : {Case{"D:/share/a/b/", "D:/share", {{"D:/share/a/", "a"}, {"D:/share/a/b/", "b"}}},
                        {"D:/x", "/", {{"D:/", "D:"}, {"D:/x/", "x"}}},
                        {"/", "/", {}},
                        {"D:/share", "D:/share", {}},
                        {"D:/a/x", "D:/a|E:/b", {{"D:/a/", "a"}, {"D:/a/x/", "x"}}},
                        {"D://a//b", "D:", {{"D:/a/", "a"}, {"D:/a/b/", "b"}}}}) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.root);
    std::vector<std::pair<std::string, std::string>> got;
    for (const controllers::PreDirInfo& p : controllers::BuildPreDirs(c.path, c.root)) got.emplace_back(p.Path, p.Name);
    EXPECT_EQ(got, c.want);
  }
}

TEST(BreadcrumbTest, PrevPathAndSortCode) {
  struct Case { const char* path; const char* want; };
  // The last part is dropped, but after a trailing slash that part is empty: D:/a/b/ gives D:\a\b,
  // not D:\a. Dots are resolved first, so D:/a/../b/c gives D:\b. A drive root is its own parent.
  for (const Case& c : {Case{"D:/a/b", "D:\\a"}, {"D:/a/b/", "D:\\a\\b"}, {"D:/a", "D:\\"}, {"D:/", "D:\\"},
                        {"/", "\\"}, {"D:/a/../b/c", "D:\\b"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(controllers::PrevPathText(c.path), c.want);
  }
  for (const char* s : {"1", "2", "3", "4", "5", "6"}) EXPECT_EQ(controllers::SortCode(s), s);
  // "10" and "12" begin with a valid code but are longer than one character, so they fall back to
  // "0" too.
  for (const char* s : {"", "0", "7", "10", "a", "12"}) EXPECT_EQ(controllers::SortCode(s), "0") << s;
}

class ListingPageTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    for (int i = 0; i < 30; ++i) {
      MakeDir(fmt::format("share/d{:02}", i));
      // Sizes run against the names, from 30 bytes for f00.bin down to 1 for f29.bin, so a size
      // order cannot be mistaken for a name order.
      MakeFile(fmt::format("share/f{:02}.bin", i), std::string(30 - i, 'x'));
    }
    caller_.user = "alice";
    caller_.root = "D:/share";
    header::UserInfo u;
    u.Username = "alice";
    u.LocalFileSwitch = true;
    u.LocalFileDir = caller_.root;
    u.LocalFileReadOnly = true;
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.UserInfo.push_back(u);
  }
  FileCaller caller_;
};

TEST_F(ListingPageTest, PagedSortedListing) {
  FileAnswer a = Listing(caller_, true, "D:/share", "2", "3", "");
  ASSERT_EQ(a.kind, FileAnswer::kData) << a.data.dump();
  // Page 2 holds everything up to its end rather than the second 20 rows: 2 * 20 = 40, which is 30
  // folders and 10 files. Index 30 is therefore the first file.
  EXPECT_EQ(a.data["count"], 40);
  EXPECT_EQ(controllers::PageData(a)["file"][30]["Name"], "f29.bin");  // the smallest file first
  EXPECT_EQ(a.data["sort"], "3");
  for (const char* k : {"sortSizeFlag1", "sortSizeFlag2"}) EXPECT_EQ(a.data[k], true) << k;
  for (const char* k : {"sortNameFlag1", "sortNameFlag2", "sortTimeFlag1", "sortTimeFlag2"}) EXPECT_EQ(a.data[k], false) << k;
  EXPECT_EQ(a.data["isReadOnly"], true);
  EXPECT_EQ(a.data["notTopDir"], true);
  EXPECT_TRUE(a.data["prepath"].is_null());
  EXPECT_EQ(a.data["prevPath"], "D:\\");
  EXPECT_EQ(a.data["errMsg"], "success");

  struct Case { const char* page; bool api; size_t rows; const char* folderSize; };
  // A page that is not a positive number means the whole folder, 60 rows with folder sizes left at
  // "0B". Page 1 gives 20 rows and counts what each folder holds. Without the API flag the page
  // number has no effect.
  for (const Case& c : {Case{"abc", true, 60, "0B"}, {"0", true, 60, "0B"}, {"", true, 60, "0B"}, {"1", true, 20, "0项"},
                        {"1", false, 60, "0B"}}) {
    SCOPED_TRACE(std::string(c.page) + (c.api ? " api" : " page"));
    FileAnswer r = Listing(caller_, c.api, "", c.page, "7", "");
    ASSERT_EQ(r.kind, FileAnswer::kData);
    EXPECT_EQ(r.data["count"], c.rows);
    EXPECT_EQ(controllers::PageData(r)["file"][0]["Size"], c.folderSize);
    EXPECT_EQ(r.data["sort"], "0");
    EXPECT_EQ(r.data["path"], "D:/share");
  }
  FileAnswer sub = Listing(caller_, true, "D:\\share\\d03\\", "", "", "");
  EXPECT_EQ(sub.data["path"], "D:/share/d03");
  EXPECT_EQ(sub.data["prepath"][0]["Path"], "D:/share/d03/");
}

// The listing's own failure; the refusals before it are the route's step's
// (file_route_test.cpp).
TEST_F(ListingPageTest, AFolderThatCannotBeReadAnswersItsCode) {
  for (bool api : {true, false}) {
    SCOPED_TRACE(api ? "api" : "page");
    FileAnswer a = Listing(caller_, api, "D:/share/none", "", "", "");
    // The API reply has a code and a "get files error:" prefix; the error page gets the bare text.
    if (api) {
      EXPECT_EQ(a.kind, FileAnswer::kReply);
      EXPECT_EQ(a.data["errCode"], 1003);
      EXPECT_EQ(a.data["errMsg"], "get files error:readdir path(D:/share/none)err");
    } else {
      EXPECT_EQ(a.kind, FileAnswer::kErrorPage);
      EXPECT_EQ(a.text, "readdir path(D:/share/none)err");
    }
  }
}

// The listing and search replies written straight from the rows are the
// bytes the JSON reply makes of the whole page data: rows with every flag
// and text that needs escaping, no rows at all (null), paged and whole.
TEST_F(ListingPageTest, RepliesAreTheJsonReplyOfThePageData) {
  for (const char* name : {"a<b>&c\"d\\e.txt", "\xE4\xB8\xAD\xE6\x96\x87.docx", "bad\xFF.pdf", "tab\tline.mp3",
                           "p.png", "s.xlsx", "t.pptx", "z.zip", "m.mkv", "sep\xE2\x80\xA8.c"})
    MakeFile(std::string("share/d00/") + name, "12345");
  MakeDir("share/empty");
  // A null keyword marks a listing, otherwise the case is a search. Page and sort are null for
  // searches and are not read there.
  struct Case { const char* path; const char* page; const char* sort; const char* keyword; };
  for (const Case& c : {Case{"D:/share/d00", "", "1", nullptr}, {"D:/share", "1", "6", nullptr},
                        {"D:/share", "", "4", nullptr}, {"D:/share/empty", "", "", nullptr},
                        {"D:/share", nullptr, nullptr, "a"}, {"D:/share", nullptr, nullptr, "nothing"}}) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.keyword ? c.keyword : c.sort));
    FileAnswer a = c.keyword ? Search(caller_, true, c.path, c.keyword)
                             : Listing(caller_, true, c.path, c.page, c.sort, "");
    ASSERT_EQ(a.kind, FileAnswer::kData);
    nv::base::http::Response res;
    controllers::JsonReply(res, controllers::PageData(a));
    EXPECT_EQ(controllers::ReplyBody(a), res.body());
    if (c.keyword) continue;
    // Written while the rows are made: the same bytes, no rows kept.
    FileAnswer w = Listing(caller_, true, c.path, c.page, c.sort, "", true);
    ASSERT_EQ(w.kind, FileAnswer::kData);
    EXPECT_EQ(w.reply, res.body());
    EXPECT_TRUE(w.rows.empty());
    EXPECT_EQ(w.data["count"], a.data["count"]);
  }
  // The drive list and a multi-folder root's parts, and a folder that cannot
  // be read (no reply is written, the refusal is the answer).
  FileCaller all = caller_, multi = caller_;
  // The root "/" lists the drives, while the root with "|" below lists its own parts as rows.
  all.root = "/";
  multi.root = "D:/share/d00|D:/share/d01";
  for (const auto& [who, path] : {std::pair{all, "/"}, {multi, ""}, {caller_, "D:/share/none"}}) {
    SCOPED_TRACE(std::string(who.root) + " " + path);
    FileAnswer a = Listing(who, true, path, "", "", "");
    FileAnswer w = Listing(who, true, path, "", "", "", true);
    ASSERT_EQ(w.kind, a.kind);
    if (a.kind != FileAnswer::kData) {
      EXPECT_EQ(w.data, a.data);
      continue;
    }
    // Requires several rows, so that the comparison also covers the separators between them.
    EXPECT_GT(a.rows.size(), 1u);
    EXPECT_EQ(w.reply, controllers::ReplyBody(a));
  }
}

// Rows that drop out after the head was written (fewer rows than were
// announced, down to none) leave the reply a listing of the rows written
// makes, its count one with fewer digits.
TEST_F(ListingPageTest, WrittenReplyOfFewerRowsThanAnnounced) {
  FileAnswer a = Listing(caller_, true, "D:/share", "", "1", "");
  ASSERT_EQ(a.kind, FileAnswer::kData);
  ASSERT_GE(a.rows.size(), 12u);
  // Twelve rows are announced. Taking 0, 1 or 3 shortens the count from two digits to one, while
  // 11 and 12 keep its width.
  for (size_t taken : {size_t{0}, size_t{1}, size_t{3}, size_t{11}, size_t{12}}) {
    SCOPED_TRACE(taken);
    // The writer changes the count in the object it is given, so each round works on its own copy.
    nv::base::json data = a.data;
    controllers::ReplyWriter writer(data);
    writer.Begin(12);
    for (size_t i = 0; i < taken; ++i) writer.Take(a.rows[i]);
    FileAnswer want = a;
    want.rows.resize(taken);
    want.data["count"] = taken;
    EXPECT_EQ(writer.Finish(), controllers::ReplyBody(want));
    EXPECT_EQ(data["count"], taken);
  }
}

// The rows taken into a JSON list (the share page's way) are the list their
// copies make, key for key and byte for byte, and none is left behind.
TEST_F(ListingPageTest, RowsTakenIntoJsonAreTheirCopies) {
  for (const char* name : {"a<b>&c\"d.txt", "\xE4\xB8\xAD\xE6\x96\x87.docx", "bad\xFF.pdf", "p.png",
                           "a name long enough to be cut short.mkv"})
    MakeFile(std::string("share/t/") + name, "12345");
  MakeDir("share/t/sub");
  for (const char* sort : {"1", "6"}) {
    SCOPED_TRACE(sort);
    FileAnswer a = Listing(caller_, true, "D:/share/t", "", sort, "");
    ASSERT_EQ(a.kind, FileAnswer::kData);
    ASSERT_EQ(a.rows.size(), 6u);
    const std::string copies = nv::base::JsonDump(nv::base::json(a.rows));
    // A second copy is handed over, because the call must leave its argument empty and a.rows is
    // still needed for comparison.
    std::vector<header::FileInfo> rows = a.rows;
    EXPECT_EQ(nv::base::JsonDump(header::ToJsonList(std::move(rows))), copies);
    EXPECT_TRUE(rows.empty());
  }
  std::vector<header::FileInfo> none;
  EXPECT_EQ(header::ToJsonList(std::move(none)), nv::base::json(std::vector<header::FileInfo>{}));
}

TEST_F(ListingPageTest, Search) {
  MakeFile("share/d01/needle.txt");
  FileAnswer a = Search(caller_, true, "D:/share/", "needle");
  ASSERT_EQ(a.kind, FileAnswer::kData);
  EXPECT_EQ(a.data["count"], 1);
  EXPECT_EQ(controllers::PageData(a)["file"][0]["PrevName"], "D:/share/d01");
  EXPECT_EQ(a.data["path"], "D:/share");
  EXPECT_EQ(a.data["searchComplete"], true);
  EXPECT_EQ(a.data["notTopDir"], true);
  EXPECT_EQ(a.data["keyword"], "needle");
  EXPECT_FALSE(a.data.contains("flagVersion"));
  EXPECT_FALSE(a.data.contains("errCode"));
  // An empty keyword finds nothing here, whereas oper::FindFiles treats it as matching every
  // entry.
  FileAnswer none = Search(caller_, true, "", "");
  EXPECT_EQ(none.data["count"], 0);
  EXPECT_EQ(none.data["searchComplete"], true);
  {
    // The block releases the lock before the next search runs. The limit needs no reset, since
    // SetUp clears the configuration for each test.
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.BasicData.MaxSearchNum = 5;
  }
  FileAnswer cut = Search(caller_, true, "", "f");
  // Thirty files match "f", so the search stops at the limit of 5 and reports itself incomplete.
  EXPECT_EQ(cut.data["count"], 5);
  EXPECT_EQ(cut.data["searchComplete"], false);
}

}  // namespace
