/*
 * Checks two separate gates on file access: whether a path lies inside a root, and what a named
 * user may do. The root checks start with plain text comparison, go on to request paths with
 * escaped slashes, and end with real opens through symbolic links, because text alone cannot show
 * where a link leads. The user checks fill the global configuration first and then query it by
 * name, taking gConfigLock around each change they make to it.
 */
#include <fcntl.h>

#include <filesystem>
#include <mutex>

#include "filemgr/oper/filePermission.h"
#include "core/header/config.h"
#include "fixture.h"
#include "platform/root.h"

namespace {

TEST(IsPathContainTest, SingleRoot) {
  struct Case { const char* path; bool want; };
  // Dot segments are folded before comparing, so "D:/data/x/.." counts as the root itself while
  // "D:/data/../private" becomes "D:/private" and falls outside. The match needs a whole folder
  // name, which is why "D:/data2" fails despite the shared prefix, and it is case-sensitive even
  // for the drive letter.
  for (const Case& c : {Case{"D:/data", true}, {"D:/data/", true}, {"D:/data/x/y.txt", true},
                        {"D:/data/x/..", true}, {"D:/data2", false}, {"D:/database/x", false},
                        {"D:/data/../private", false}, {"D:/data\\..\\private", false}, {"d:/data", false},
                        {"D://data//x", true}, {"D:/data/./x", true}, {"/", false}, {"", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(oper::IsPathContain(c.path, "D:/data"), c.want);
  }
  EXPECT_FALSE(oper::IsPathContain("/", "C:/data"));
  EXPECT_TRUE(oper::IsPathContain("C:/", "C:"));
  EXPECT_TRUE(oper::IsPathContain("C:/Windows/x", "C:"));
  // Going up stops at the drive, so this path folds to "C:", which is above the root and not in
  // it.
  EXPECT_FALSE(oper::IsPathContain("C:/../..", "C:/a"));
}

TEST(IsPathContainTest, EveryRootAndNone) {
  // Root "/" accepts even texts that are not absolute paths, whereas an empty root accepts
  // nothing.
  for (const char* p : {"/", "C:/", "Z:/x/y", "", "../x"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(oper::IsPathContain(p, "/"));
    EXPECT_FALSE(oper::IsPathContain(p, ""));
  }
}

TEST(IsPathContainTest, MultiRoot) {
  struct Case { const char* path; bool want; };
  // The whole root list given as the path is accepted only when it is the identical text; the same
  // list with a trailing slash is refused.
  for (const Case& c : {Case{"C:|D:/data", true}, {"C:/", true}, {"C:/Windows", true}, {"D:/data/x", true},
                        {"D:/datax", false}, {"E:/", false}, {"C:|D:/data/", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(oper::IsPathContain(c.path, "C:|D:/data"), c.want);
  }
  EXPECT_TRUE(oper::IsPathContain("E:/m", "D:/a||E:/m"));  // empty parts are skipped
}

TEST(IsPathContainTest, Normalisation) {
  struct Case { const char* in; const char* want; };
  // Backslashes count as separators, so "D:/data\..\private" loses "data" and gives "D:/private".
  // A trailing slash is dropped, which turns "/" into an empty text.
  for (const Case& c : {Case{"D:/data/a/../b/", "D:/data/b"}, {"D:/data\\..\\private", "D:/private"},
                        {"D:/..", "D:"}, {"C:/", "C:"}, {"/", ""}, {"a/./b//c/", "a/b/c"}, {"d:/X", "d:/X"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(oper::NormalizeRootText(c.in), c.want);
  }
}

TEST(RequestPathTest, DecodesOnlyEscapedSlashesOnce) {
  struct Case { const char* text; const char* win; };
  // A null win means Resolve must refuse. In the double-escape case one decoding gives
  // "D:/data/a%2fb/../../x", where "a%2fb" is a single name, so the two steps up reach "D:/x",
  // outside the root. A second decoding would split that name and wrongly land on "D:/data/x".
  for (const Case& c : {Case{"D:%2Fdata%2Fx", "D:/data/x"}, {"D:%2fdata", "D:/data"}, {"D:/other", nullptr},
                        // Without "%2f" other escapes stay as they are.
                        {"D:/data%20x", nullptr}, {"D:%2Fdata%zz", nullptr},
                        // Decoded once: what a second decoding would make of it does not count.
                        {"D:%2Fdata%2Fa%252fb%2F..%2F..%2Fx", nullptr}, {"D:%2Fdata%2Fa%252fb", "D:/data/a%2fb"}}) {
    SCOPED_TRACE(c.text);
    std::optional<nv::platform::RootPath> p = nv::platform::Root("D:/data").Resolve(c.text);
    if (c.win == nullptr) {
      // The message is evaluated only when the expectation fails, that is when p holds a value, so
      // reading it there is valid.
      EXPECT_FALSE(p.has_value()) << p->win();
    } else {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->win(), c.win);
    }
  }
}

class RightsTest : public DriveFixture {
 protected:
  void AddUser(const char* name, bool fileSwitch, bool readOnly, bool noDelete) {
    header::UserInfo u;
    u.Username = name;
    u.LocalFileSwitch = fileSwitch;
    u.LocalFileReadOnly = readOnly;
    u.LocalFileNoDeleteAtr = noDelete;
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.UserInfo.push_back(u);
  }
};

TEST_F(RightsTest, WriteAndDeleteRights) {
  AddUser("ro", true, true, false);
  AddUser("nodel", true, false, true);
  AddUser("rw", true, false, false);
  AddUser("rw", true, true, true);  // a later namesake does not count
  struct Case { const char* user; const char* op; bool want; };
  // "nologin" has full rights without an entry, while other unknown names, the empty one and a
  // differently cased "RW" get none. The read-only flag blocks every operation tried here; the
  // no-delete flag blocks only "delete".
  for (const Case& c : {Case{"nologin", "delete", true}, {"ghost", "none", false}, {"", "none", false},
                        {"ro", "delete", false}, {"ro", "none", false}, {"nodel", "none", true},
                        {"nodel", "delete", false}, {"rw", "delete", true}, {"RW", "none", false}}) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.op);
    EXPECT_EQ(oper::CheckUserFilePermission(c.user, c.op), c.want);
  }
  EXPECT_TRUE(oper::IsUserReadOnly("ro"));
  EXPECT_FALSE(oper::IsUserReadOnly("nologin"));
}

TEST_F(RightsTest, FileSwitch) {
  AddUser("on", true, false, false);
  AddUser("off", false, false, false);
  // Unlike the write check, a name without an entry is not refused here: only an entry with its
  // switch off turns the answer to false.
  for (const char* u : {"nologin", "on", "", "ghost"}) {
    SCOPED_TRACE(u);
    EXPECT_TRUE(oper::GetFileSwitchStatus(u));
  }
  EXPECT_FALSE(oper::GetFileSwitchStatus("off"));
  {
    // The inner scope releases the lock before the queries below run. The global switch then
    // overrides the user's own, so "on" is refused too.
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.BasicData.FileSwitch = false;
  }
  for (const char* u : {"nologin", "on", ""}) {
    SCOPED_TRACE(u);
    EXPECT_FALSE(oper::GetFileSwitchStatus(u));
  }
}

TEST_F(RightsTest, LinksDoNotLeadOutOfTheRoot) {
  MakeDir("data/sub");
  MakeFile("data/sub/in.txt", "x");
  MakeFile("private/secret.txt", "s");
  std::filesystem::create_symlink(Native("private"), Native("data/out"));
  std::filesystem::create_symlink(Native("data/sub"), Native("data/inner"));
  // A relative target is resolved from the folder holding the link, so this one leads from data to
  // its sibling private.
  std::filesystem::create_symlink("../private", Native("data/up"));
  struct Case { const char* path; bool want; };
  for (const Case& c : {Case{"D:/data/sub/in.txt", true}, {"D:/data/inner/in.txt", true},
                        {"D:/data/new.txt", true}, {"D:/data/out/secret.txt", false},
                        {"D:/data/out/new.txt", false}, {"D:/data/up/secret.txt", false},
                        {"D:/data/up/new.txt", false}}) {
    for (const char* root : {"D:/data", "C:/nothing|D:/data"}) {
      SCOPED_TRACE(std::string(c.path) + " in " + root);
      std::optional<nv::platform::RootPath> p = nv::platform::Root(root).Resolve(c.path);
      // Resolve judges the text only and accepts even the paths through links; the refusal has to
      // come from Open.
      ASSERT_TRUE(p.has_value());
      nv::platform::Fd fd;
      // O_CREAT lets the new.txt cases show whether a file could be created through a link.
      // Without O_EXCL, the second root's pass can open the file the first pass made.
      EXPECT_EQ(p->Open(O_RDWR | O_CREAT, &fd, 0644) == 0, c.want);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(Native("private/new.txt")));
  // The whole machine holds every target.
  nv::platform::Fd fd;
  // The same link was refused under "D:/data", so the outcome depends on the root and not on the
  // mere presence of a link.
  EXPECT_EQ(nv::platform::Root("/").Resolve("D:/data/out/secret.txt")->Open(O_RDONLY, &fd), 0);
  // A root that is itself a link is followed to its folder.
  std::filesystem::create_symlink(Native("data"), Native("alias"));
  EXPECT_EQ(nv::platform::Root("D:/alias").Resolve("D:/alias/sub/in.txt")->Open(O_RDONLY, &fd), 0);
  EXPECT_EQ(nv::platform::Root("/").Resolve("E:/x")->Open(O_RDONLY, &fd), ENOENT);  // drive not mapped
}

}  // namespace
