#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/header/config.h"
#include "fixture.h"
#include "filemgr/header/fileInfo.h"
#include "filemgr/oper/file.h"
#include "platform/drive.h"

namespace {

// A path of the whole machine, as an account with the root "/" sends it.
nv::platform::RootPath P(std::string_view path) { return nv::platform::Root("/").ResolveDecoded(path).value(); }
const nv::platform::Root& Multi() {
  static const nv::platform::Root root("D:|D:/data|D:/gone|C:");
  return root;
}

std::vector<std::string> Names(const oper::FileList& l) {
  std::vector<std::string> out;
  for (const header::FileInfo& r : l.rows) out.push_back(r.Name);
  return out;
}

class ListingTest : public DriveFixture {
 protected:
  // 30 folders f00..f29 (each holding one file and one folder) and 30 files a00..a29.
  void MakeWideFolder() {
    for (int i = 0; i < 30; ++i) {
      MakeDir(fmt::format("w/f{:02}/inner", i));
      MakeFile(fmt::format("w/f{:02}/x.txt", i));
      MakeFile(fmt::format("w/a{:02}.txt", i), "abc");
    }
  }
};

TEST_F(ListingTest, RowLimitTakesFoldersFirst) {
  MakeWideFolder();
  struct Case { int64_t count; size_t folders; size_t files; };
  for (const Case& c : {Case{20, 20, 0}, {40, 30, 10}, {61, 30, 30}, {-1, 30, 30}, {0, 30, 30}}) {
    SCOPED_TRACE(c.count);
    oper::FileList l = oper::FilesGet(P("D:/w"), nv::platform::Root("D:/w"), c.count, "", "");
    ASSERT_EQ(l.code, 0);
    EXPECT_EQ(l.message, "success");
    ASSERT_EQ(l.rows.size(), c.folders + c.files);
    for (size_t i = 0; i < l.rows.size(); ++i) {
      const header::FileInfo& r = l.rows[i];
      EXPECT_EQ(r.IsDir, i < c.folders) << r.Name;
      if (r.IsDir) {
        EXPECT_EQ(r.Size, c.count >= 1 ? "2项" : "0B") << r.Name;
      } else {
        EXPECT_EQ(r.Size, "3B");
        EXPECT_EQ(r.RealSize, 3);
        EXPECT_TRUE(r.IsTxt);
      }
    }
    EXPECT_EQ(l.rows[0].Path, "D:/w/f00");
    EXPECT_EQ(l.rows[0].PrevName, "");
  }
}

TEST_F(ListingTest, FolderModeAndCounts) {
  MakeWideFolder();
  oper::FileList l = oper::FilesGet(P("D:/w"), nv::platform::Root(""), 5, "", "folder");
  ASSERT_EQ(l.rows.size(), 5u);
  for (const header::FileInfo& r : l.rows) EXPECT_EQ(r.Size, "1项");
  EXPECT_EQ(oper::FilesGet(P("D:/w"), nv::platform::Root(""), -1, "", "folder").rows.size(), 30u);
  EXPECT_EQ(oper::GetDirObjectNum(P("D:/w"), ""), 60);
  EXPECT_EQ(oper::GetDirObjectNum(P("D:/w"), "folder"), 30);
  EXPECT_EQ(oper::GetDirObjectNum(P("D:/missing"), ""), 0);
}

TEST_F(ListingTest, HiddenNames) {
  for (const char* n : {"$Recycle.Bin", ".git", "pagefile.sys", "bootmgr", "System Volume Information",
                        "PAGEFILE.SYS", "visible"})
    MakeFile(std::string("h/") + n);
  oper::FileList l = oper::FilesGet(P("D:/h"), nv::platform::Root(""), -1, "", "");
  EXPECT_EQ(Names(l), (std::vector<std::string>{"PAGEFILE.SYS", "visible"}));
  EXPECT_EQ(oper::GetDirObjectNum(P("D:/h"), ""), 2);
}

TEST_F(ListingTest, SortOrders) {
  MakeFile("s/b", "xx");
  MakeFile("s/a", "xx");
  MakeFile("s/C", "x");
  MakeFile("s/d", "xxxx");
  MakeDir("s/zdir");
  SetTime("s/a", 1000, 0);
  SetTime("s/b", 3000, 0);
  SetTime("s/C", 2000, 0);
  SetTime("s/d", 1000, 5);
  struct Case { const char* sort; std::vector<std::string> files; };
  for (const Case& c : {Case{"1", {"C", "a", "b", "d"}}, {"2", {"d", "b", "a", "C"}}, {"3", {"C", "a", "b", "d"}},
                        {"4", {"d", "a", "b", "C"}}, {"5", {"a", "d", "C", "b"}}, {"6", {"b", "C", "d", "a"}},
                        {"7", {"C", "a", "b", "d"}}, {"", {"C", "a", "b", "d"}}, {"12", {"C", "a", "b", "d"}}}) {
    SCOPED_TRACE(c.sort);
    std::vector<std::string> want = c.files;
    want.insert(want.begin(), "zdir");  // folders come first whatever the order
    EXPECT_EQ(Names(oper::FilesGet(P("D:/s"), nv::platform::Root(""), -1, c.sort, "")), want);
  }
}

// A page is the head of the whole listing in every order: only part of the
// folder is put in order for it, and in name order only its rows are looked
// at, so a wrong cut, a tie broken the wrong way or a link taken for what it
// is not shows here.
TEST_F(ListingTest, PagesAreTheHeadOfTheWholeListing) {
  for (int i = 0; i < 25; ++i) {
    MakeDir(fmt::format("p/g{:02}", i));
    SetTime(fmt::format("p/g{:02}", i), 5000 + i % 4, 0);
  }
  for (int i = 0; i < 60; ++i) {
    const std::string name = fmt::format("p/{}{:02}.txt", i % 2 ? "F" : "e", i);
    MakeFile(name, std::string(static_cast<size_t>(i * 7 % 13), 'x'));
    SetTime(name, 1000 + i % 5, i % 3 == 0 ? 0 : 250);  // many equal times
  }
  std::filesystem::create_symlink("g03", Native("p/lnk"));          // a folder, as it leads to one
  std::filesystem::create_symlink("e00.txt", Native("p/flink"));    // a file
  std::filesystem::create_symlink("nothing", Native("p/dead"));     // never shown
  const nv::platform::Root root("");
  for (const char* sort : {"", "1", "2", "3", "4", "5", "6"}) {
    SCOPED_TRACE(std::string("sort ") + sort);
    const oper::FileList all = oper::FilesGet(P("D:/p"), root, -1, sort, "");
    ASSERT_EQ(all.rows.size(), 87u);
    std::vector<std::string> names = Names(all);
    EXPECT_EQ(std::find(names.begin(), names.end(), "dead"), names.end());
    for (size_t i = 0; i < all.rows.size(); ++i) EXPECT_EQ(all.rows[i].IsDir, i < 26) << all.rows[i].Name;
    for (int64_t count : {1, 9, 20, 25, 26, 27, 40, 86, 87, 200}) {
      SCOPED_TRACE(count);
      const oper::FileList page = oper::FilesGet(P("D:/p"), root, count, sort, "");
      ASSERT_EQ(page.rows.size(), std::min<size_t>(static_cast<size_t>(count), all.rows.size()));
      for (size_t i = 0; i < page.rows.size(); ++i) {
        const header::FileInfo& a = all.rows[i];
        const header::FileInfo& p = page.rows[i];
        ASSERT_EQ(p.Name, a.Name) << i;
        EXPECT_EQ(p.IsDir, a.IsDir) << a.Name;
        EXPECT_EQ(p.ModTime, a.ModTime) << a.Name;
        EXPECT_EQ(p.RealSize, a.RealSize) << a.Name;
        EXPECT_EQ(p.Size, a.IsDir ? "0项" : a.Size) << a.Name;
      }
    }
    const oper::FileList folders = oper::FilesGet(P("D:/p"), root, 20, sort, "folder");
    ASSERT_EQ(folders.rows.size(), 20u);
    for (size_t i = 0; i < folders.rows.size(); ++i) EXPECT_EQ(folders.rows[i].Name, all.rows[i].Name);
  }
  // A link is shown with what it leads to, but sorted by its own entry: a
  // folder row for "lnk"; "flink" sorts by its own time and shows its file's.
  std::vector<std::string> names = Names(oper::FilesGet(P("D:/p"), root, 30, "1", ""));
  EXPECT_NE(std::find(names.begin(), names.begin() + 26, "lnk"), names.begin() + 26);
  SetTime("p/flink", 77, 0);
  const oper::FileList oldest = oper::FilesGet(P("D:/p"), root, 28, "5", "");
  ASSERT_EQ(oldest.rows.size(), 28u);
  EXPECT_EQ(oldest.rows[26].Name, "flink");
  EXPECT_EQ(oldest.rows[27].Name, "F15.txt");
  EXPECT_EQ(oldest.rows[26].ModTime, oldest.rows[27].ModTime);  // e00.txt's time, the same as F15.txt's
}

// A folder of thousands of entries is looked at in chunks, by more than one
// thread: every entry still gets its own size, and the order and the cut are
// those of the whole folder.
TEST_F(ListingTest, AFolderOfThousandsIsLookedAtWhole) {
  constexpr int kFiles = 3000;
  struct Want { size_t size; std::string name; };
  std::vector<Want> want;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("n{:04}", i);
    const size_t size = static_cast<size_t>(i * 37 % 1001);
    MakeFile("big/" + name, std::string(size, 'y'));
    want.push_back({size, name});
  }
  std::filesystem::create_symlink("nothing", Native("big/n1500x"));  // dropped, wherever it falls
  std::sort(want.begin(), want.end(), [](const Want& a, const Want& b) {
    return a.size != b.size ? a.size < b.size : a.name < b.name;
  });
  const oper::FileList all = oper::FilesGet(P("D:/big"), nv::platform::Root(""), -1, "3", "");
  ASSERT_EQ(all.rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(all.rows[i].Name, want[i].name) << i;
    ASSERT_EQ(all.rows[i].RealSize, static_cast<int64_t>(want[i].size)) << want[i].name;
  }
  const oper::FileList largest = oper::FilesGet(P("D:/big"), nv::platform::Root(""), 20, "4", "");
  ASSERT_EQ(largest.rows.size(), 20u);
  EXPECT_EQ(largest.rows[0].RealSize, 1000);
  for (size_t i = 1; i < largest.rows.size(); ++i) EXPECT_GE(largest.rows[i - 1].RealSize, largest.rows[i].RealSize);
}

// Entries are looked at in runs handed over while the folder is still being
// read: at every size around a run's edge, each entry is looked at once,
// the last run too. Links (their type unknown until looked at) lie in every
// run and must show as the folders they lead to, even on a page in name
// order, where no file is looked at before its row.
TEST_F(ListingTest, EveryRunIsLookedAtWhileTheFolderIsRead) {
  MakeDir("runs/target");
  for (const int n : {1, 511, 512, 513, 1031, 1836}) {
    SCOPED_TRACE(n);
    const std::string dir = fmt::format("runs/n{}", n);
    struct Want { size_t size; std::string name; };
    std::vector<Want> files;
    std::vector<std::string> links;
    for (int i = 0; i < n; ++i) {
      const std::string name = fmt::format("e{:04}", (i * 7919) % n);
      if (i % 5 == 4) {
        std::filesystem::create_directories(Native(dir));
        std::filesystem::create_directory_symlink("../target", Native(dir + "/" + name));
        links.push_back(name);
      } else {
        const size_t size = static_cast<size_t>(i * 37 % 211);
        MakeFile(dir + "/" + name, std::string(size, 'r'));
        files.push_back({size, name});
      }
    }
    std::sort(links.begin(), links.end());
    std::sort(files.begin(), files.end(), [](const Want& a, const Want& b) {
      return a.size != b.size ? a.size < b.size : a.name < b.name;
    });
    const std::string path = "D:/" + dir;
    const oper::FileList bySize = oper::FilesGet(P(path), nv::platform::Root(""), -1, "3", "");
    ASSERT_EQ(bySize.code, 0);
    ASSERT_EQ(bySize.rows.size(), links.size() + files.size());
    for (size_t i = 0; i < bySize.rows.size(); ++i) {
      const header::FileInfo& r = bySize.rows[i];
      if (i < links.size()) {
        ASSERT_TRUE(r.IsDir) << r.Name;
        continue;
      }
      ASSERT_EQ(r.Name, files[i - links.size()].name) << i;
      ASSERT_EQ(r.RealSize, static_cast<int64_t>(files[i - links.size()].size)) << r.Name;
    }
    // A page in name order as long as the folder: the links first, as folders.
    const oper::FileList byName = oper::FilesGet(P(path), nv::platform::Root(""), n, "1", "");
    ASSERT_EQ(byName.rows.size(), links.size() + files.size());
    for (size_t i = 0; i < links.size(); ++i) {
      ASSERT_EQ(byName.rows[i].Name, links[i]);
      ASSERT_TRUE(byName.rows[i].IsDir) << links[i];
    }
    const oper::FileList folders = oper::FilesGet(P(path), nv::platform::Root(""), -1, "1", "folder");
    ASSERT_EQ(Names(folders), links);
  }
}

// Entries removed while the folder is read and looked at: whatever the
// timing, the rows are entries of the folder, each once, in order, with
// their own sizes, and no entry that stays is missing. The folder is listed
// again and again for as long as the removing goes on.
TEST_F(ListingTest, EntriesRemovedWhileTheFolderIsListed) {
  constexpr int kFiles = 3000;
  std::vector<size_t> sizes;
  for (int i = 0; i < kFiles; ++i) {
    sizes.push_back(static_cast<size_t>(i * 53 % 401));
    MakeFile(fmt::format("going/g{:04}", i), std::string(sizes.back(), 'g'));
  }
  for (const char* sort : {"3", "6"}) {
    SCOPED_TRACE(sort);
    std::atomic<bool> removed{false};
    std::thread remover([&] {
      for (int i = 1; i < kFiles; i += 2) std::filesystem::remove(Native(fmt::format("going/g{:04}", i)));
      removed = true;
    });
    bool last = false;
    while (!last) {
      last = removed;
      const oper::FileList l = oper::FilesGet(P("D:/going"), nv::platform::Root(""), -1, sort, "");
      ASSERT_EQ(l.code, 0);
      std::set<std::string> seen;
      for (size_t k = 0; k < l.rows.size(); ++k) {
        const header::FileInfo& r = l.rows[k];
        ASSERT_TRUE(seen.insert(r.Name).second) << r.Name;
        const int i = std::stoi(r.Name.substr(1));
        ASSERT_EQ(r.Name, fmt::format("g{:04}", i));
        ASSERT_EQ(r.RealSize, static_cast<int64_t>(sizes[i])) << r.Name;
        if (k > 0 && std::string_view(sort) == "3") {
          ASSERT_LE(l.rows[k - 1].RealSize, r.RealSize);
        }
      }
      for (int i = 0; i < kFiles; i += 2) ASSERT_EQ(seen.count(fmt::format("g{:04}", i)), 1u) << i;
      // Once the removing is over, only the entries that stay are listed.
      if (last) {
        EXPECT_EQ(l.rows.size(), static_cast<size_t>(kFiles / 2));
      }
    }
    remover.join();
    // The next round removes the same entries again: make them anew.
    for (int i = 1; i < kFiles; i += 2) MakeFile(fmt::format("going/g{:04}", i), std::string(sizes[i], 'g'));
  }
}

// A folder of thousands of folders and files, a few entries that cannot be
// shown among them: every order and mode keeps folders first, each part in
// its own order, and drops exactly the entries that cannot be shown.
TEST_F(ListingTest, AFolderOfThousandsMixedKeepsFoldersFirst) {
  std::vector<std::string> folders, files;
  for (int i = 0; i < 2500; ++i) {
    const std::string name = fmt::format("m{:04}", (i * 7919) % 2500);  // not in the order they are made
    if (i % 3 == 0) {
      MakeDir("mix/" + name);
      folders.push_back(name);
    } else {
      MakeFile("mix/" + name);
      files.push_back(name);
    }
  }
  const std::set<std::string> folderSet(folders.begin(), folders.end());
  for (const char* gone : {"m0100x", "m1200x", "m2400x"})
    std::filesystem::create_symlink("nothing", Native(std::string("mix/") + gone));
  struct Case { const char* sort; const char* mode; bool descending; };
  for (const Case& c : {Case{"1", "", false}, Case{"2", "", true}, Case{"2", "folder", true}}) {
    SCOPED_TRACE(std::string(c.sort) + c.mode);
    std::vector<std::string> want = folders, tail = files;
    if (std::string_view(c.mode) == "folder") tail.clear();
    for (std::vector<std::string>* part : {&want, &tail}) {
      std::sort(part->begin(), part->end());
      if (c.descending) std::reverse(part->begin(), part->end());
    }
    want.insert(want.end(), tail.begin(), tail.end());
    const oper::FileList l = oper::FilesGet(P("D:/mix"), nv::platform::Root(""), -1, c.sort, c.mode);
    ASSERT_EQ(l.code, 0);
    ASSERT_EQ(Names(l), want);
    for (const header::FileInfo& r : l.rows) ASSERT_EQ(r.IsDir, folderSet.count(r.Name) == 1) << r.Name;
  }
}

// A sink takes the rows the list would hold, in its order and byte for byte,
// though one row object is reused for all: class flags, short names and
// sizes of one row never carry over to the next.
TEST_F(ListingTest, SinkTakesTheRowsOfTheList) {
  struct Sink final : oper::RowSink {
    std::string json;
    size_t most = 0, begun = 0, taken = 0;
    void Begin(size_t n) override {
      most = n;
      ++begun;
    }
    void Take(const header::FileInfo& row) override {
      json += taken++ ? "," : "[";
      header::AppendJson(json, row);
    }
  };
  for (const char* name : {"p.jpg", "t.txt", "w.docx", "plain", "a name long enough to be cut short.mkv", "s.mp3",
                           "x.xlsx", "y.pptx", "z.pdf", "r.zip", "\xE4\xB8\xAD.txt"})
    MakeFile(std::string("cls/") + name, std::string(std::strlen(name) * 100, 'x'));
  for (const char* name : {"dir.jpg", "another folder with a long name"}) MakeDir(std::string("cls/") + name);
  MakeFile("cls/dir.jpg/in.txt");
  for (const char* sort : {"1", "2", "3", "4", "5", "6"})
    for (int64_t count : {int64_t{-1}, int64_t{20}, int64_t{3}})
      for (const char* mode : {"", "folder"}) {
        SCOPED_TRACE(fmt::format("sort {} count {} mode {}", sort, count, mode));
        const oper::FileList l = oper::FilesGet(P("D:/cls"), nv::platform::Root(""), count, sort, mode);
        ASSERT_EQ(l.code, 0);
        Sink sink;
        const oper::FileList none = oper::FilesGet(P("D:/cls"), nv::platform::Root(""), count, sort, mode, &sink);
        ASSERT_EQ(none.code, 0);
        EXPECT_TRUE(none.rows.empty());
        EXPECT_EQ(sink.begun, 1u);
        EXPECT_EQ(sink.most, l.rows.size());
        std::string want;
        header::AppendJsonRowsOrNull(want, l.rows);
        EXPECT_EQ(sink.json + (sink.taken ? "]" : "null"), want);
      }
  // A folder that cannot be read gives its failure and no Begin.
  struct Never final : oper::RowSink {
    void Begin(size_t) override { ADD_FAILURE() << "Begin"; }
    void Take(const header::FileInfo&) override { ADD_FAILURE() << "Take"; }
  } never;
  EXPECT_EQ(oper::FilesGet(P("D:/none"), nv::platform::Root(""), -1, "1", "", &never).code, 1);
}

// A row written field by field is the JSON writer's text of the row's
// object, for awkward texts, each flag alone and the ends of the size range;
// a list of rows likewise, and none is "null".
TEST(FileInfoJsonTest, RowsAreTheJsonWritersObjects) {
  std::vector<header::FileInfo> rows;
  bool header::FileInfo::*const flags[] = {&header::FileInfo::IsDir,  &header::FileInfo::IsPic, &header::FileInfo::IsWord,
                                           &header::FileInfo::IsExcel, &header::FileInfo::IsPpt, &header::FileInfo::IsPdf,
                                           &header::FileInfo::IsTxt,  &header::FileInfo::IsRar, &header::FileInfo::IsVideo,
                                           &header::FileInfo::IsMusic, &header::FileInfo::IsOpen};
  const char* texts[] = {"", "D:/a b/<x>&\"y\".txt", "\xe4\xb8\xad\xe6\x96\x87\x01\xff", "\xe2\x80\xa8\\"};
  for (size_t i = 0; i < std::size(flags); ++i) {
    header::FileInfo f{texts[i % 4], texts[(i + 1) % 4], texts[(i + 2) % 4], texts[(i + 3) % 4]};
    f.*flags[i] = true;
    f.Size = texts[i % 4];
    f.RealSize = i % 3 == 0 ? INT64_MIN : i % 3 == 1 ? INT64_MAX : 0;
    f.ModTime = texts[(i + 1) % 4];
    rows.push_back(f);
  }
  for (const header::FileInfo& f : rows) {
    SCOPED_TRACE(f.Path + f.Name);
    std::string got = "[";
    header::AppendJson(got, f);
    EXPECT_EQ(got, "[" + nv::base::JsonDump(header::ToJson(header::FileInfo(f))));
  }
  std::string list;
  header::AppendJsonRowsOrNull(list, rows);
  EXPECT_EQ(list, nv::base::JsonDump(header::ToJsonList(std::vector<header::FileInfo>(rows))));
  std::string none;
  header::AppendJsonRowsOrNull(none, {});
  EXPECT_EQ(none, "null");
}

// Making a large buffer's pages ready leaves every byte as it was, whatever
// the buffer's size and alignment.
TEST(ReadyLargeBufferTest, KeepsTheBytes) {
  for (size_t size : {size_t{100}, size_t{5} << 20, (size_t{9} << 20) + 123}) {
    SCOPED_TRACE(size);
    std::string buf(size, '\0');
    for (size_t i = 0; i < size; ++i) buf[i] = static_cast<char>(i * 131 % 251);
    const std::string before = buf;
    oper::ReadyLargeBuffer(buf.data() + 1, size - 1);
    EXPECT_TRUE(buf == before);
    buf.reserve(size * 2);
    oper::ReadyLargeBuffer(buf.data(), buf.capacity());
    EXPECT_TRUE(buf == before);
  }
}

TEST_F(ListingTest, PathsAndFailures) {
  MakeFile("top.txt");
  oper::FileList bare = oper::FilesGet(P("D:"), nv::platform::Root(""), -1, "", "");
  ASSERT_EQ(bare.code, 0);
  ASSERT_EQ(bare.rows.size(), 1u);
  EXPECT_EQ(bare.rows[0].Path, "D:/top.txt");
  EXPECT_EQ(oper::FilesGet(P("D:/"), nv::platform::Root(""), -1, "", "").rows[0].Path, "D:/top.txt");

  oper::FileList missing = oper::FilesGet(P("D:/nope"), nv::platform::Root(""), -1, "", "");
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.message, "readdir path(D:/nope)err");
  EXPECT_EQ(oper::FilesGet(P("Q:/x"), nv::platform::Root(""), -1, "", "").message, "abs path err");
  EXPECT_EQ(oper::FilesGet(P("relative/x"), nv::platform::Root(""), -1, "", "").message, "abs path err");
}

TEST_F(ListingTest, DriveListAndMultiRoot) {
  MakeDir("data/one");
  MakeFile("data/two.txt");
  nv::platform::MapDrive('E', root_ + "/absent");  // mapped, but its folder cannot be opened
  oper::FileList drives = oper::FilesGet(P("/"), nv::platform::Root("/"), 20, "3", "");
  nv::platform::MapDrive('E', "");
  ASSERT_EQ(drives.code, 0);
  EXPECT_EQ(Names(drives), (std::vector<std::string>{"C", "D"}));
  EXPECT_EQ(drives.rows[1].Path, "D:/");
  EXPECT_EQ(drives.rows[1].Size, "1项");
  EXPECT_EQ(drives.rows[1].ModTime, "none");
  EXPECT_EQ(drives.rows[1].ShortName, "");
  EXPECT_TRUE(drives.rows[1].IsDir);

  oper::FileList multi = oper::FilesGet(Multi().ResolveDecoded(Multi().text()).value(), Multi(), -1, "", "");
  ASSERT_EQ(multi.code, 0);
  ASSERT_EQ(multi.rows.size(), 3u);
  EXPECT_EQ(multi.rows[0].Path, "D:/");
  EXPECT_EQ(multi.rows[0].Name, "D");
  EXPECT_EQ(multi.rows[1].Path, "D:/data");
  EXPECT_EQ(multi.rows[1].Name, "data");
  EXPECT_EQ(multi.rows[1].Size, "2项");
  EXPECT_EQ(multi.rows[2].Path, "C:/");
}

TEST_F(ListingTest, ShortNamesClassesAndTimes) {
  const std::string n26(26, 'n');
  const std::string n27 = std::string(27, 'm') + ".jpg";
  MakeFile("t/" + n26);
  MakeFile("t/" + n27);
  MakeFile("t/UP.JPG");
  MakeFile("t/README");
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  SetTime("t/UP.JPG", 1714950489, 0);        // 2024-05-06 07:08:09 +0800
  SetTime("t/README", 1714950489, 500000000);
  oper::FileList l = oper::FilesGet(P("D:/t"), nv::platform::Root(""), -1, "", "");
  ::unsetenv("TZ");
  ::tzset();
  ASSERT_EQ(l.rows.size(), 4u);
  EXPECT_EQ(l.rows[0].Name, "README");
  EXPECT_EQ(l.rows[0].ModTime, "2024-05-06 07:08:09");
  EXPECT_FALSE(l.rows[0].IsPic || l.rows[0].IsTxt || l.rows[0].IsRar);
  EXPECT_EQ(l.rows[1].Name, "UP.JPG");
  EXPECT_TRUE(l.rows[1].IsPic);
  EXPECT_EQ(l.rows[1].ModTime, "2024-05-06 07:08:09 +0800 CST");
  EXPECT_EQ(l.rows[2].ShortName, std::string(19, 'm') + "...");
  EXPECT_EQ(l.rows[3].ShortName, n26);
  // A cut that ends inside a multi-byte character stays a byte cut.
  EXPECT_EQ(oper::ShortName("ab" + std::string(10, '\xe4') + "\xb8\xad" + std::string(20, 'z')).size(), 22u);
}

class SearchTest : public DriveFixture {
 protected:
  void SetLimit(int64_t n) {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.BasicData.MaxSearchNum = n;
  }
};

TEST_F(SearchTest, WalkOrderAndRows) {
  MakeFile("data/sub/hit.txt");
  MakeFile("data/hit2.log", "12345");
  MakeFile("data/data.txt");
  MakeDir("data/hitdir");
  oper::FileList all = oper::FindFiles(P("D:/data"), "");
  ASSERT_EQ(all.code, 0);
  std::vector<std::string> paths;
  for (const header::FileInfo& r : all.rows) paths.push_back(r.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"D:/data/", "D:/data/data.txt", "D:/data/hit2.log", "D:/data/hitdir",
                                             "D:/data/sub", "D:/data/sub/hit.txt"}));
  oper::FileList hits = oper::FindFiles(P("D:/data"), "hit");
  ASSERT_EQ(hits.rows.size(), 3u);
  EXPECT_EQ(hits.rows[0].Path, "D:/data/hit2.log");
  EXPECT_EQ(hits.rows[0].PrevName, "D:/data");
  EXPECT_EQ(hits.rows[0].Size, "5B");
  EXPECT_EQ(hits.rows[0].RealSize, 0);
  EXPECT_TRUE(hits.rows[1].IsDir);
  EXPECT_EQ(hits.rows[2].PrevName, "D:/data/sub");
  EXPECT_TRUE(hits.rows[2].IsTxt);
  EXPECT_TRUE(oper::FindFiles(P("D:/data"), "Data").rows.empty());
  oper::FileList none = oper::FindFiles(P("D:/absent"), "x");
  EXPECT_EQ(none.code, 0);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(oper::FindFiles(P("/"), "x").code, -1);
  EXPECT_EQ(oper::FindFiles(P("/"), "x").message, "path undefine");
}

TEST_F(SearchTest, StopsPastTheLimit) {
  for (int i = 0; i < 150; ++i) MakeFile(fmt::format("lots/m{:03}", i));
  SetLimit(100);
  oper::FileList over = oper::FindFiles(P("D:/lots"), "m");
  EXPECT_EQ(over.code, 1);
  EXPECT_EQ(over.rows.size(), 100u);
  EXPECT_EQ(over.rows.back().Name, "m099");
  SetLimit(150);
  oper::FileList exact = oper::FindFiles(P("D:/lots"), "m");
  EXPECT_EQ(exact.code, 0);
  EXPECT_EQ(exact.rows.size(), 150u);
}

TEST_F(SearchTest, NeverFollowsLinks) {
  MakeFile("outside/match-secret");
  MakeDir("data");
  std::filesystem::create_symlink(Native("outside"), Native("data/match-link"));
  oper::FileList l = oper::FindFiles(P("D:/data"), "match");
  // The link itself is a hit by name; what lies behind it is not walked.
  ASSERT_EQ(l.rows.size(), 1u);
  EXPECT_EQ(l.rows[0].Path, "D:/data/match-link");
}

TEST_F(SearchTest, NeverEntersKernelTrees) {
  oper::FileList l = oper::FindFiles(P("C:/proc"), "status");
  EXPECT_EQ(l.code, 0);
  EXPECT_TRUE(l.rows.empty());
  oper::FileList dev = oper::FindFiles(P("C:/dev"), "");
  ASSERT_EQ(dev.rows.size(), 1u);  // the start itself, nothing below it
}

}  // namespace
