/*
 * Tests how WebDAV names become paths on mapped drives, and what the file layer does with those
 * paths. The resolve tests work on strings alone; the others run on a temporary tree whose folders
 * stand in for drives D to H, reached through a Dir with either one root or a list of them. They
 * cover roots that must stay, walks, symbolic links, files replaced on close, and copy and move
 * status codes. Most check the disk as well as the returned error, since a refused call must also
 * leave the files as they were.
 */
#include "davserver/webdav/file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "core/header/config.h"
#include "davserver/webdav/prop.h"
#include "core/nvInit/nvInit.h"
#include "fs_fixture.h"
#include "no_unnamed_files.h"

namespace webdav {
namespace {

// Entries are separated by "|". An entry's first path segment in a request is its last folder or
// its drive letter, with the label in parentheses optional: "E:/Data(Docs)" answers to both
// "Data(Docs)" and "Data", and "F(Lbl):" to "F(Lbl)" and "F". In "G:/Back (2)(#)" only the last
// pair is a label; "(2)" belongs to the folder name.
const char* kMulti = "/C:|D:/Work|E:/Data(Docs)|F(Lbl):|G:/Back (2)(#)|";
// The same shape over temporary drives only (C: is the machine's root).
const char* kMultiTemp = "/H:|D:/Work|E:/Data(Docs)|F(Lbl):|G:/Back (2)(#)|";

// Dot segments are worked out before the root is looked up, so "Work/../Data/f" lands in E:/Data,
// and ".." at the top stays at the top. The empty name and "/" give the first entry's drive.
TEST(ResolveTest, MultiRoot) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "C:/"},
      {"/", "C:/"},
      {"C", "C:/"},
      {"C/x", "C:/x"},
      {"Work/a/b", "D:/Work/a/b"},
      {"Data(Docs)", "E:/Data"},
      {"Data", "E:/Data"},
      {"Data(Docs)/", "E:/Data"},
      {"Data(Docs)/f", "E:/Data/f"},
      {"Data/f", "E:/Data/f"},
      {"F(Lbl)", "F:/"},
      {"F", "F:/"},
      {"F(Lbl)/x", "F:/x"},
      {"Back (2)(#)/x", "G:/Back (2)/x"},
      {"Back (2)/x", "G:/Back (2)/x"},
      {"Work/../Data/f", "E:/Data/f"},
      {"/../../Work", "D:/Work"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    std::optional<std::string> got = resolve(kMulti, name);
    ASSERT_TRUE(got);
    EXPECT_EQ(nv::platform::CleanWinPath(*got), nv::platform::CleanWinPath(want));
  }
  // Each of these misses for its own reason: "Work/../../x" reduces to "x", which is no root;
  // "D/x" uses the drive letter of an entry named by its folder; "work/a" differs in case;
  // "C(x)/y" adds a label the entry lacks; "Lbl" is a label alone; and the backslash does not
  // separate segments.
  for (const char* name : {"Work/../../x", "Z(q)/x", "Windows/x", "D/x", "work/a", "C(x)/y", "Work\\a", "Lbl"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(resolve(kMulti, name));
  }
  // The explicit length of 8 keeps the NUL and the "b" after it. Built from a plain literal, the
  // string would stop at "Work/a", which resolves.
  EXPECT_FALSE(resolve(kMulti, std::string("Work/a\0b", 8)));
  // The two names refused above resolve once the list has an entry for them, so it was the missing
  // entry that refused them.
  EXPECT_TRUE(resolve("/C:|Z(q):|", "Z(q)/x"));
  EXPECT_TRUE(resolve("/C:|E:/Windows|", "Windows/x"));
}

// A root without the "|" list form is a plain folder: the name is joined to it, ".." cannot climb
// above it, and parentheses mean nothing special. An empty root becomes the current folder.
TEST(ResolveTest, SingleRoot) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "D:/Work/"}, {"/", "D:/Work/"}, {"a/..", "D:/Work/"}, {"a/b", "D:/Work/a/b"},
      {"../../x", "D:/Work/x"}, {"x(y)", "D:/Work/x(y)"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(resolve("D:/Work", name), want);
  }
  EXPECT_EQ(resolve("", "a"), "./a");
}

// Gives drives D to H folders of the temporary tree, so that paths like "D:/Work" lead into it. C
// is left alone, which is why these tests use kMultiTemp with H as its first entry. TearDown
// resets the letters before the tree goes, so that none still points at it.
class DirTest : public davtest::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    MkDir("d/Work/a");
    MkDir("e/Data/sub");
    MkDir("f");
    MkDir("g/Back (2)");
    Write("e/Data/f.txt", "data");
    nv::platform::MapDrive('D', Path("d"));
    nv::platform::MapDrive('E', Path("e"));
    nv::platform::MapDrive('F', Path("f"));
    nv::platform::MapDrive('G', Path("g"));
    MkDir("h");
    nv::platform::MapDrive('H', Path("h"));
  }
  void TearDown() override {
    for (char c : {'D', 'E', 'F', 'G', 'H'}) nv::platform::MapDrive(c, "");
    TempTree::TearDown();
  }
};

// A root is refused under each of its spellings, with or without its label, and also when dot
// segments lead back to it, as "Work/a/.." does. Rename is tried with the root on either side,
// because replacing a root would lose it just as well as moving it.
TEST_F(DirTest, RootsAreNeverRemovedOrRenamed) {
  Dir multi(kMultiTemp);
  for (const char* name : {"", "/", "H", "Work", "Data(Docs)", "Data", "F(Lbl)", "F", "Back (2)(#)", "Work/a/.."}) {
    SCOPED_TRACE(name);
    // The virtual top maps to the machine's root: only renames are tried on it.
    if (std::string_view(name) != "" && std::string_view(name) != "/") {
      EXPECT_TRUE(multi.RemoveAll(name).Is(kErrInvalid));
    }
    EXPECT_TRUE(multi.Rename(name, "Work/zz").Is(kErrInvalid));
    EXPECT_TRUE(multi.Rename("Work/a", name).Is(kErrInvalid));
  }
  EXPECT_TRUE(Exists("h"));
  EXPECT_TRUE(Exists("d/Work/a"));
  Dir single(Win("d/Work"));
  for (const char* name : {"", "/", "a/.."}) EXPECT_TRUE(single.RemoveAll(name).Is(kErrInvalid)) << name;
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means that the call
  // succeeded.
  EXPECT_FALSE(single.RemoveAll("a"));
  EXPECT_FALSE(Exists("d/Work/a"));
  EXPECT_FALSE(single.RemoveAll("missing"));  // a missing path is no error
  EXPECT_TRUE(Exists("d/Work"));
}

TEST_F(DirTest, UnmappedNamesAreNotFound) {
  Dir multi(kMultiTemp);
  FileInfo fi;
  // A name with no root gives the bare kErrNotExist, while a missing file below a root gives a
  // path error. Callers can ask IsNotExist for both.
  Error e = multi.Stat("Nope/x", &fi);
  EXPECT_TRUE(e.Is(kErrNotExist));
  EXPECT_TRUE(e.IsNotExist());
  e = multi.Stat("Work/missing", &fi);
  EXPECT_TRUE(e.IsPathError());
  EXPECT_TRUE(e.IsNotExist());
  ASSERT_FALSE(multi.Stat("Data(Docs)/f.txt", &fi));
  EXPECT_EQ(fi.size, 4);
  EXPECT_EQ(fi.name, "f.txt");
}

// The callback gets two names: the walk name keeps the label, so it can be used in a further
// request, while the info name is that of the folder itself, "Data" for "Data(Docs)". The result
// is compared unsorted, as the order of the entries in the list is part of what is tested. The
// root whose folder was deleted is left out without an error.
TEST_F(DirTest, TopLevelWalkListsReachableRootsInOrder) {
  std::filesystem::remove_all(Path("g/Back (2)"));  // a root whose folder is gone
  Dir multi(kMultiTemp);
  FileInfo top;
  ASSERT_FALSE(multi.Stat("", &top));
  std::vector<std::pair<std::string, std::string>> seen;  // walk name, info name
  ASSERT_FALSE(walkFS(multi, 1, "", top, [&](const std::string& name, const FileInfo* fi, const Error& err) {
    EXPECT_FALSE(err) << err.text();
    seen.emplace_back(name, fi ? fi->name : "?");
    return Error();
  }));
  std::vector<std::pair<std::string, std::string>> want = {
      {"", "/"}, {"H", "H"}, {"Work", "Work"}, {"Data(Docs)", "Data"}, {"F(Lbl)", "F"}};
  EXPECT_EQ(seen, want);
}

// Depth 0 visits the start only, 1 adds its direct children, and -1 has no limit. Names are sorted
// before the comparison because a directory has no fixed order.
TEST_F(DirTest, WalkDepths) {
  Write("d/Work/a/x.txt", "x");
  Write("d/Work/top.txt", "t");
  Dir single(Win("d/Work"));
  FileInfo top;
  ASSERT_FALSE(single.Stat("", &top));
  auto walk = [&](int depth) {
    std::vector<std::string> names;
    EXPECT_FALSE(walkFS(single, depth, "", top, [&](const std::string& name, const FileInfo*, const Error&) {
      names.push_back(name);
      return Error();
    }));
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(walk(0), (std::vector<std::string>{""}));
  EXPECT_EQ(walk(1), (std::vector<std::string>{"", "a", "top.txt"}));
  EXPECT_EQ(walk(-1), (std::vector<std::string>{"", "a", "a/x.txt", "top.txt"}));
  // Skipping a folder keeps the walk out of it.
  std::vector<std::string> names;
  ASSERT_FALSE(walkFS(single, -1, "", top, [&](const std::string& name, const FileInfo* fi, const Error&) {
    names.push_back(name);
    // The folder itself has been visited by the time the callback answers kErrSkipDir; only its
    // contents are left out, and the walk as a whole still succeeds.
    return name == "a" && fi->isDir ? Error(kErrSkipDir) : Error();
  }));
  EXPECT_EQ(std::count(names.begin(), names.end(), "a/x.txt"), 0);
}

TEST_F(DirTest, LinksDoNotLeadOutOfTheRoot) {
  MkDir("outside");
  Write("outside/secret", "s");
  Write("d/Work/inside.txt", "i");
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("d/Work/out").c_str()), 0);
  ASSERT_EQ(::symlink(Path("outside/secret").c_str(), Path("d/Work/s").c_str()), 0);
  ASSERT_EQ(::symlink("inside.txt", Path("d/Work/in").c_str()), 0);
  Dir single(Win("d/Work"));
  FileInfo fi;
  // "out/new" does not exist behind the link, so it shows that O_CREAT cannot make a file outside
  // the root either; the Exists check after the loop confirms it on disk.
  for (const char* name : {"out", "out/secret", "s", "out/new"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(single.Stat(name, &fi).IsNotExist());
    std::unique_ptr<File> f;
    EXPECT_TRUE(single.OpenFile(name, O_RDWR | O_CREAT, 0666, &f));
    EXPECT_TRUE(single.Mkdir(std::string(name) + "/d", 0777));
  }
  EXPECT_FALSE(Exists("outside/new"));
  ASSERT_FALSE(single.Stat("in", &fi));
  // One byte is the size of inside.txt. The link itself would report 10, the length of its
  // target's name.
  EXPECT_EQ(fi.size, 1);
  // A listing leaves the outward links out.
  FileInfo top;
  ASSERT_FALSE(single.Stat("", &top));
  std::vector<std::string> names;
  ASSERT_FALSE(walkFS(single, -1, "", top, [&](const std::string& name, const FileInfo*, const Error& err) {
    // Passing over path errors lets the walk go on past an entry that cannot be opened; another
    // kind of error still ends it and fails the test.
    if (err) return err.IsPathError() ? Error() : err;
    names.push_back(name);
    return Error();
  }));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"", "a", "in", "inside.txt"}));
}

TEST_F(DirTest, LinksBetweenRootsAreNotFollowed) {
  // A link in one root to the folder of another root still leads out of its
  // own root; the other root's files stay reachable under their own name.
  ASSERT_EQ(::symlink(Path("e/Data").c_str(), Path("d/Work/data").c_str()), 0);
  ASSERT_EQ(::symlink("../../e/Data/f.txt", Path("d/Work/rel").c_str()), 0);
  MkDir("d/Work/a/inner");
  // This link passes through ".." but ends at d/Work/a/inner, still under its own root, so it is
  // followed. What counts is where a link ends, not how its target is written.
  ASSERT_EQ(::symlink("../a/inner", Path("d/Work/a/up").c_str()), 0);
  Dir multi(kMultiTemp);
  FileInfo fi;
  for (const char* name : {"Work/data", "Work/data/f.txt", "Work/rel"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(multi.Stat(name, &fi).IsNotExist());
  }
  EXPECT_FALSE(multi.Stat("Work/a/up", &fi));
  EXPECT_TRUE(fi.isDir);
  ASSERT_FALSE(multi.Stat("Data/f.txt", &fi));
  EXPECT_EQ(fi.size, 4);
}

// Despite O_TRUNC, the visible file keeps its content through the writes: they go to a temporary
// file that takes the name only at Close. Abort drops that file and leaves the old one in place.
TEST_F(DirTest, ReplaceOnCloseKeepsTheOldFileUntilDone) {
  Write("d/Work/f.txt", "old");
  Dir single(Win("d/Work"));
  std::unique_ptr<File> f;
  ASSERT_FALSE(single.OpenFile("f.txt", O_RDWR | O_CREAT | O_TRUNC | kOpenReplaceOnClose, 0666, &f));
  ASSERT_FALSE(f->Write("new content"));
  EXPECT_EQ(Read("d/Work/f.txt"), "old");
  f->Abort();
  EXPECT_EQ(Read("d/Work/f.txt"), "old");
  ASSERT_FALSE(single.OpenFile("f.txt", O_RDWR | O_CREAT | O_TRUNC | kOpenReplaceOnClose, 0666, &f));
  ASSERT_FALSE(f->Write("new content"));
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(Read("d/Work/f.txt"), "new content");
  // No temporary file is left beside it.
  int count = 0;
  for (auto& e : std::filesystem::directory_iterator(Path("d/Work"))) count += e.is_regular_file();
  EXPECT_EQ(count, 1);
}

// A signed 64-bit count of nanoseconds ends near 9223372036.85 seconds, in the year 2262. The year
// 3000 is 32503680000 seconds and would overflow it, so times are held to 9223372035 seconds on
// either side of 1970.
TEST(InfoTest, FileTimesOutsideTheRangeOfTimeAreClamped) {
  struct Case {
    int64_t secs;
    long nsec;
    int64_t wantSecs;
    const char* date;
  };
  const Case cases[] = {
      {1700000000, 123456789, 1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {-86400, 0, -86400, "Wed, 31 Dec 1969 00:00:00 GMT"},
      {32503680000, 999999999, 9223372035, "Fri, 11 Apr 2262 23:47:15 GMT"},  // the year 3000
      {-30610224000, 0, -9223372035, "Tue, 21 Sep 1677 00:12:45 GMT"},      // the year 1000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secs);
    struct stat st {};
    st.st_mtim.tv_sec = static_cast<time_t>(c.secs);
    st.st_mtim.tv_nsec = c.nsec;
    const FileInfo fi = InfoOf(st, "f");
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(fi.modTime).time_since_epoch().count(), c.wantSecs);
    EXPECT_EQ(HTTPDate(fi.modTime), c.date);
  }
}

// A folder made at the name while the body is written stays, empty or not:
// the close fails and leaves nothing beside it, with an unnamed temporary
// file and a named one.
TEST_F(DirTest, AFolderMadeMeanwhileStays) {
  Dir single(Win("d/Work"));
  auto round = [&] {
    for (bool full : {false, true}) {
      SCOPED_TRACE(full ? "full" : "empty");
      std::unique_ptr<File> f;
      ASSERT_FALSE(single.OpenFile("f", O_RDWR | O_CREAT | O_TRUNC | kOpenReplaceOnClose, 0666, &f));
      ASSERT_FALSE(f->Write("body"));
      MkDir("d/Work/f");
      if (full) Write("d/Work/f/in", "in");
      Error e = f->Close();
      EXPECT_TRUE(e);
      // Leaving off the first letter matches both "Is a directory" and "is a directory".
      EXPECT_NE(e.text().find("s a directory"), std::string::npos) << e.text();
      EXPECT_TRUE(std::filesystem::is_directory(Path("d/Work/f")));
      // SetUp made a/, so a temporary file left behind would raise the count to 3.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Path("d/Work")), {}), 2);  // a/ and f/
      std::filesystem::remove_all(Path("d/Work/f"));
    }
  };
  {
    SCOPED_TRACE("unnamed");
    round();
  }
  {
    SCOPED_TRACE("named");
    nvtest::WithoutUnnamedFiles(round);
  }
}

// A replace cut short leaves nothing after the next start: its unnamed
// temporary file goes with the process; where the file system has no unnamed
// files, the start-up sweep removes the named one.
TEST_F(DirTest, AReplaceCutShortIsSweptAtTheNextStart) {
  MkDir("tmp");
  {
    // The configuration is global and guarded by this lock. The lock is released before any file
    // is opened, and the setting is cleared at the end so that later tests do not inherit it.
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.BasicData.TmpStorage = Win("tmp");
  }
  Dir single(Win("d/Work"));
  // The temporary files beside the target, and the uploads listed.
  const auto temps = [this] {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(Path("d/Work")))
      n += e.path().filename().string().starts_with(".nvupload-");
    return n;
  };
  const auto listed = [this] {
    // Without a named temporary file the list folder may not exist, and iterating over a missing
    // folder would throw.
    if (!Exists("tmp/.nvuploads")) return size_t{0};
    auto it = std::filesystem::directory_iterator(Path("tmp/.nvuploads"));
    return static_cast<size_t>(std::distance(begin(it), end(it)));
  };
  // named: whether the temporary files have names (and are listed).
  auto round = [&](bool named) {
    Write("d/Work/f.txt", "old");
    // A process killed in the middle of a write: nothing of it cleans up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::unique_ptr<File> f;
      // The child reports through its exit code, since a failed check in it would not reach the
      // parent's results. It leaves by _exit, which runs no destructors, so the half-written file
      // is neither closed nor aborted by its own code.
      if (single.OpenFile("f.txt", O_RDWR | O_CREAT | O_TRUNC | kOpenReplaceOnClose, 0666, &f) || f->Write("half"))
        ::_exit(1);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // One that is still being written.
    std::unique_ptr<File> live;
    ASSERT_FALSE(single.OpenFile("f.txt", O_RDWR | O_CREAT | O_TRUNC | kOpenReplaceOnClose, 0666, &live));
    ASSERT_FALSE(live->Write("whole"));
    // In the named round the two are the killed child's file and the live one. The sweep has to
    // tell them apart and remove only the first, after which the live upload must still close
    // normally.
    EXPECT_EQ(temps(), named ? 2u : 0u);
    EXPECT_EQ(listed(), named ? 2u : 0u);
    nvInit::ClearAbandonedTemporaries(Path("tmp"), "", true, ::time(nullptr));
    EXPECT_EQ(temps(), named ? 1u : 0u);  // the live one stays
    EXPECT_EQ(Read("d/Work/f.txt"), "old");
    ASSERT_FALSE(live->Close());
    EXPECT_EQ(temps(), 0u);
    EXPECT_EQ(listed(), 0u);
    EXPECT_EQ(Read("d/Work/f.txt"), "whole");
  };
  {
    SCOPED_TRACE("unnamed");
    round(false);
  }
  {
    SCOPED_TRACE("named");
    nvtest::WithoutUnnamedFiles([&] { round(true); });
  }
  {
    // A failed ASSERT inside `round` returns from that lambda only, so this clean-up is still
    // reached.
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.BasicData.TmpStorage.clear();
  }
}

TEST_F(DirTest, CopyFiles) {
  Write("d/Work/src/a.txt", "A");
  Write("d/Work/src/sub/b.txt", "B");
  Dir fs(Win("d/Work"));
  Error err;
  // The number after the overwrite flag is the depth: 0 copies the folder without its contents, -1
  // the whole tree. The next one is the recursion count, and a call that starts it at 1000 is
  // refused below.
  EXPECT_EQ(copyFiles(fs, "src", "shallow", true, 0, 0, &err), 201);
  EXPECT_TRUE(std::filesystem::is_empty(Path("d/Work/shallow")));
  EXPECT_EQ(copyFiles(fs, "src", "deep", true, -1, 0, &err), 201);
  EXPECT_EQ(Read("d/Work/deep/sub/b.txt"), "B");
  // The status tells the cases apart: 201 for a new destination, 204 for one replaced, 412 when it
  // exists and overwriting is off, 404 for a missing source and 409 for a missing parent folder.
  EXPECT_EQ(copyFiles(fs, "src/a.txt", "deep/a.txt", false, -1, 0, &err), 412);
  EXPECT_TRUE(err.Is(kErrExist));
  Write("d/Work/deep/a.txt", "changed");
  EXPECT_EQ(copyFiles(fs, "src/a.txt", "deep/a.txt", true, -1, 0, &err), 204);
  EXPECT_EQ(Read("d/Work/deep/a.txt"), "A");
  EXPECT_EQ(copyFiles(fs, "missing", "x", true, -1, 0, &err), 404);
  EXPECT_EQ(copyFiles(fs, "src/a.txt", "nodir/a.txt", true, -1, 0, &err), 409);
  EXPECT_EQ(copyFiles(fs, "src", "x", true, -1, 1000, &err), 500);
  EXPECT_TRUE(err.Is(kErrRecursionTooDeep));
}

TEST_F(DirTest, MoveFiles) {
  Write("d/Work/a.txt", "A");
  Write("d/Work/b.txt", "B");
  Dir fs(Win("d/Work"));
  Error err;
  EXPECT_EQ(moveFiles(fs, "a.txt", "b.txt", false, &err), 412);
  EXPECT_EQ(Read("d/Work/a.txt"), "A");
  EXPECT_EQ(moveFiles(fs, "a.txt", "b.txt", true, &err), 204);
  EXPECT_EQ(Read("d/Work/b.txt"), "A");
  EXPECT_EQ(moveFiles(fs, "b.txt", "c.txt", false, &err), 201);
  EXPECT_TRUE(Exists("d/Work/c.txt"));

  Dir multi(kMultiTemp);
  Write("d/Work/m.txt", "M");
  // A top-level entry as the destination cannot be removed: 403, entry kept.
  EXPECT_EQ(moveFiles(multi, "Work/m.txt", "Data(Docs)", true, &err), 403);
  EXPECT_EQ(copyFiles(multi, "Work/m.txt", "F", true, -1, 0, &err), 403);
  // Looks at a file inside the root, because a removal that emptied the folder before failing on
  // the root itself would also have returned 403.
  EXPECT_TRUE(Exists("e/Data/f.txt"));
}

// Names are compared by where they lead, so the labelled and the short spelling of a root are the
// same place, and a path contains itself. The match has to end at a whole segment: "Work/a" is a
// prefix of "Work/ab" as text but does not contain it.
TEST_F(DirTest, ContainsSeesThroughAliases) {
  Dir multi(kMultiTemp);
  EXPECT_TRUE(multi.Contains("Data", "Data(Docs)/sub"));
  EXPECT_TRUE(multi.Contains("Data(Docs)/f.txt", "Data/f.txt"));
  EXPECT_TRUE(multi.Contains("Work", "Work/a/b"));
  EXPECT_FALSE(multi.Contains("Work/a", "Work/ab"));
  EXPECT_FALSE(multi.Contains("Work", "Data"));
}

}  // namespace
}  // namespace webdav
