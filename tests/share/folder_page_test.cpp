// The visitor's folder page written a row at a time: each row's values are
// its JSON object's, and the page is the one rendered from the whole list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/web/templates.h"
#include "filemgr/header/fileInfo.h"
#include "share/controllers/folderPage.h"

namespace {

using nv::base::json;

// A row whose flags are all false but the one at `on` (-1: none).
header::FileInfo RowWithFlag(int on) {
  header::FileInfo f;
  f.Path = "C:/d/<a> & \"b\"";
  f.Name = "<a> & \"b\"";
  f.ShortName = "short";
  f.PrevName = "prev";
  bool* flags[] = {&f.IsDir, &f.IsPic, &f.IsWord, &f.IsExcel, &f.IsPpt, &f.IsPdf,
                   &f.IsTxt, &f.IsRar, &f.IsVideo, &f.IsMusic, &f.IsOpen};
  if (on >= 0) *flags[on] = true;
  f.Size = "1.5K";
  f.RealSize = -1 - on;
  f.ModTime = "2024-05-06 07:08:09";
  return f;
}

// Field by field, the values given to the page are the row's JSON object's,
// under the same names in the same order: each flag alone set tells a swap.
TEST(FolderPageTest, RowValuesAreTheRowsJson) {
  ASSERT_EQ(controllers::FolderRowFields().size(), controllers::kFolderRowFields);
  for (int on = -1; on < 11; ++on) {
    SCOPED_TRACE(on);
    const header::FileInfo row = RowWithFlag(on);
    std::array<web::RowValue, controllers::kFolderRowFields> values;
    controllers::FolderRowValues(row, values);
    const json j = header::ToJson(header::FileInfo(row));
    ASSERT_EQ(j.size(), values.size());
    size_t i = 0;
    for (auto it = j.begin(); it != j.end(); ++it, ++i) {
      SCOPED_TRACE(it.key());
      EXPECT_EQ(controllers::FolderRowFields()[i], it.key());
      const web::RowValue& v = values[i];
      if (it.value().is_string()) {
        EXPECT_EQ(v.kind, web::RowValue::Kind::kText);
        EXPECT_EQ(v.text, it.value().get<std::string>());
      } else if (it.value().is_boolean()) {
        EXPECT_EQ(v.kind, web::RowValue::Kind::kFlag);
        EXPECT_EQ(v.flag, it.value().get<bool>());
      } else {
        EXPECT_EQ(v.kind, web::RowValue::Kind::kNumber);
        EXPECT_EQ(v.number, it.value().get<int64_t>());
      }
    }
  }
}

// Rows of a listing: folders and files of every class, names with HTML,
// script and template characters, empty and long names, large sizes.
std::vector<header::FileInfo> ListingRows() {
  std::vector<header::FileInfo> rows;
  const auto add = [&rows](std::string name, bool dir, std::string size, int64_t real) {
    header::FileInfo& f = rows.emplace_back();
    f.Path = "C:/share/" + name;
    f.Name = name;
    f.ShortName = name.size() > 26 ? name.substr(0, 19) + "..." : name;
    f.IsDir = dir;
    f.Size = std::move(size);
    f.RealSize = real;
    f.ModTime = "2023-11-14 22:13:20";
    return &f;
  };
  add("sub dir", true, "0B", 4096);
  add("<i>&dir", true, "0B", 4096);
  add("<b>&\"x'.txt", false, "4B", 4)->IsTxt = true;
  add("<script>alert(1)<%2Fscript>.js", false, "4B", 4);
  add("{{Name}} {{{shareID}}}.doc", false, "1.0K", 1024)->IsWord = true;
  add("a.xlsx", false, "0B", 0)->IsExcel = true;
  add("b.pptx", false, "1.5K", 1536)->IsPpt = true;
  add("中文 名字.pdf", false, "1023B", 1023)->IsPdf = true;
  add("UPPER.JPG", false, "1.0M", 1048576)->IsPic = true;
  add("y.rar", false, "5.0G", 5368709120)->IsRar = true;
  add("z.mp4", false, "1.0T", 1099511627776)->IsVideo = true;
  add("tab\tin name.mp3", false, "4B", 4)->IsMusic = true;
  add("a name of more than twenty-six bytes", false, "4B", 4);
  add("new\nline", false, "4B", 4);
  return rows;
}

json FolderData(bool edit, bool mobile, int crumbs) {
  json prepath = json::array();
  for (int i = 0; i < crumbs; ++i) prepath.push_back({{"Path", "C:/share/<p" + std::to_string(i) + ">/"}, {"Name", "<p&>"}});
  return {{"isLogin", false}, {"isEdit", edit}, {"shareID", "abc\"<def>&1234"}, {"notTopDir", false},
          {"prepath", prepath}, {"currentPath", "C:/share/'x'/"}, {"fileMangementFlag", true}, {"isMobile", mobile}};
}

// The page of a listing, its rows given as the listing gives them; `lost`
// rows are announced but never come (entries gone while being listed).
std::string Written(json data, const std::vector<header::FileInfo>& rows, size_t lost = 0) {
  controllers::FolderPageRows sink("shareFileList.html", "file", "count", std::move(data));
  sink.Begin(rows.size() + lost);
  for (const header::FileInfo& r : rows) sink.Take(r);
  auto page = sink.Page();
  EXPECT_TRUE(page.ok()) << page.status().text;
  return page.ok() ? *page : std::string();
}

std::string Rendered(json data, std::vector<header::FileInfo> rows) {
  data["count"] = rows.size();
  data["file"] = header::ToJsonList(std::move(rows));
  auto page = web::Render("shareFileList.html", data);
  EXPECT_TRUE(page.ok()) << page.status().text;
  return page.ok() ? *page : std::string("(failed)");
}

// The store's share folder page written a row at a time is the page
// rendered from the whole list: editing or not, on a phone or not, with a
// breadcrumb or none, for no rows, all kinds of rows, and rows announced
// that never came.
TEST(FolderPageTest, StorePageIsTheRenderedPage) {
  ASSERT_TRUE(web::UseStoreTemplates().ok());
  ASSERT_TRUE(web::ListWriter::Open("shareFileList.html", "file", controllers::FolderRowFields(),
                                    FolderData(false, false, 0)))
      << "the store's page is written a row at a time";
  const std::vector<header::FileInfo> all = ListingRows();
  const std::vector<header::FileInfo> none, one(all.begin(), all.begin() + 1);
  for (bool edit : {false, true})
    for (bool mobile : {false, true})
      for (int crumbs : {0, 2})
        for (const auto* rows : {&none, &one, &all}) {
          SCOPED_TRACE(testing::Message() << "edit " << edit << " mobile " << mobile << " crumbs " << crumbs << " rows "
                                          << rows->size());
          const json data = FolderData(edit, mobile, crumbs);
          const std::string want = Rendered(data, *rows);
          EXPECT_EQ(Written(data, *rows), want);
          EXPECT_EQ(Written(data, *rows, 3), want);
          EXPECT_NE(want.find("[" + std::to_string(rows->size()) + "个对象]"), std::string::npos);
        }
}

// A page that reads the list elsewhere is rendered from the rows kept.
TEST(FolderPageTest, OtherPagesAreRenderedFromTheRowsKept) {
  web::SetTemplates({{"shareFileList.html", "{{count}} {{file_js}}\n{{#file}}<{{Name}}>\n{{/file}}"}});
  ASSERT_FALSE(web::ListWriter::Open("shareFileList.html", "file", controllers::FolderRowFields(), json::object()));
  const std::vector<header::FileInfo> rows = ListingRows();
  const json data = FolderData(true, false, 1);
  const std::string want = Rendered(data, rows);
  EXPECT_NE(want.find("&lt;i&gt;&amp;dir"), std::string::npos);
  EXPECT_EQ(Written(data, rows), want);
  EXPECT_EQ(Written(data, rows, 2), want);
}

}  // namespace
