// The share folder page's own cost, without the listing and the network:
// ROWS rows (default 5,000, named as bench/share.sh names its files) written
// into the store's page a row at a time, next to the same page rendered from
// the rows' JSON list; rounds alternate, min/median/max ms per page.
//   build-rel/bench/bench_share_page [ROWS] [ROUNDS] [written]
// With "written" only the first round renders (to compare the pages), for a
// profile of the writer alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/web/templates.h"
#include "filemgr/header/fileInfo.h"
#include "share/controllers/folderPage.h"

namespace {

using Clock = std::chrono::steady_clock;
using nv::base::json;

json PageData() {
  return {{"isLogin", false}, {"isEdit", false}, {"shareID", "a1b2c3d4e5f6g7h"}, {"notTopDir", false},
          {"prepath", json::array()}, {"currentPath", "C:/tmp/many/"}, {"fileMangementFlag", true}, {"isMobile", false}};
}

std::string Spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char out[64];
  std::snprintf(out, sizeof out, "%.2f/%.2f/%.2f", v.front(), v[v.size() / 2], v.back());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
  const bool onlyWritten = argc > 3 && std::string(argv[3]) == "written";
  if (auto st = web::UseStoreTemplates(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.text.c_str());
    return 1;
  }
  std::vector<header::FileInfo> list(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    header::FileInfo& f = list[static_cast<size_t>(i)];
    char name[32];
    std::snprintf(name, sizeof name, "file%05d.txt", rows - i);
    f.Name = name;
    f.ShortName = name;
    f.Path = "C:/tmp/many/" + f.Name;
    f.IsTxt = true;
    f.Size = "0B";
    f.ModTime = "2026-12-17 00:40:37";
  }
  std::vector<double> written, rendered;
  size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    controllers::FolderPageRows sink("shareFileList.html", "file", "count", PageData());
    sink.Begin(list.size());
    for (const header::FileInfo& f : list) sink.Take(f);
    auto a = sink.Page();
    auto t1 = Clock::now();
    written.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (!a.ok()) {
      std::fprintf(stderr, "%s\n", a.status().text.c_str());
      return 1;
    }
    bytes = a->size();
    if (onlyWritten && r > 0) continue;
    json data = PageData();
    data["count"] = list.size();
    data["file"] = header::ToJsonList(std::vector<header::FileInfo>(list));
    auto b = web::Render("shareFileList.html", data);
    auto t2 = Clock::now();
    if (!b.ok() || *a != *b) {
      std::fprintf(stderr, "the two pages differ\n");
      return 1;
    }
    rendered.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::printf("%d rows, %zu bytes a page, ms min/median/max over %d rounds:\n", rows, bytes, rounds);
  std::printf("  written a row at a time  %s\n", Spread(written).c_str());
  std::printf("  rendered from the JSON   %s (the copy of the rows included)\n", Spread(rendered).c_str());
  return 0;
}
