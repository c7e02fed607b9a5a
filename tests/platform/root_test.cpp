/*
 * Exercises the confinement of request paths to a root, first as text and then on a real folder
 * tree. A path is decoded, cleaned and compared with the root's entries by Resolve, which hands
 * out a RootPath only when it lies inside. File operations then run on that RootPath and return 0
 * or an error number. They must hold up against symbolic links, which the text test cannot see, so
 * the file tests run once for each of two ways of resolving a path.
 */
#include "platform/root.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/io/file_util.h"
#include "platform/drive.h"

namespace nv::platform {
namespace {

namespace fs = std::filesystem;

// A request's path text is decoded only when it holds an escaped "/".
TEST(RootTest, DecodePathText) {
  struct Case {
    const char* in;
    bool ok;
    const char* want;
  };
  // The escaped slash switches decoding on for the whole text: in "a%2Fb+c" the plus also becomes
  // a space, while "a+b" and "a%20b" come back unchanged. Once it is on, a malformed escape such
  // as "%zz" or a cut-off "%4" gives no result at all.
  for (const Case& c : {Case{"a%2Fb+c", true, "a/b c"}, Case{"a%2fb%41", true, "a/bA"}, Case{"a%20b", true, "a%20b"},
                        Case{"a+b", true, "a+b"}, Case{"%2f%zz", false, ""}, Case{"%2f%4", false, ""}}) {
    SCOPED_TRACE(c.in);
    std::optional<std::string> r = DecodePathText(c.in);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(RootTest, ContainmentByWholeComponents) {
  struct Case {
    const char* root;
    const char* path;
    bool inside;
  };
  // A shared text prefix is not enough: "D:/data2" begins with "D:/data" but its component
  // differs. Dots and backslashes are worked out before comparing, so "D:/data/a/b/../../../x"
  // counts as "D:/x". The bar separates several roots, an empty root contains nothing, and the
  // letter's case matters here, although Resolve turns "d:" into "D:".
  const Case cases[] = {
      {"D:/data", "D:/data", true},
      {"D:/data", "D:/data/", true},
      {"D:/data", "D:/data/x/y.txt", true},
      {"D:/data", "D:/data/x/..", true},
      {"D:/data", "D:/data2", false},
      {"D:/data", "D:/database/x", false},
      {"D:/data", "D:/data/../private", false},
      {"D:/data", "D:/data\\..\\private", false},
      {"D:/data", "d:/data", false},
      {"D:/data", "D:/data/a/b/../../../x", false},
      {"D:/data", "/", false},
      {"/", "/", true},
      {"/", "Z:/anything", true},
      {"", "/", false},
      {"", "D:/data", false},
      {"C:", "C:/", true},
      {"C:", "C:/Windows", true},
      {"C:", "C:..", false},
      {"C:|D:/data", "C:|D:/data", true},
      {"C:|D:/data", "C:/", true},
      {"C:|D:/data", "D:/data/x", true},
      {"C:|D:/data", "D:/datax", false},
      {"C:|D:/data", "E:/", false},
      {"C:||D:/data", "D:/data/x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " ~ " + c.path);
    EXPECT_EQ(Root(c.root).Contains(c.path), c.inside);
  }
}

TEST(RootTest, ResolveDecodesOnceAndActsOnTheTestedForm) {
  struct Case {
    const char* root;
    std::string text;
    const char* win;  // nullptr: refused
  };
  // Decoding comes before cleaning. "D:/data/a%2fb/.." becomes "D:/data/a/b/.." and so
  // "D:/data/a"; cleaned first, it would lose "a%2fb" as one name and end at "D:/data". In the
  // same way "x%2f%2e%2e%2f%2e%2e" turns into "x/../..", which climbs to "D:/" and is refused. The
  // text with a NUL is given its length of 11, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"D:/data", "D:%2Fdata%2Fx", "D:/data/x"},
      {"D:/data", "D:/data/a%2fb", "D:/data/a/b"},
      // Sent once more encoded: decoded once, "a%2fb" is a name with "%".
      {"D:/data", "D:/data/a%252fb/../../..", nullptr},
      {"D:/data", "D:/data/a%2fb/../../..", nullptr},
      {"D:/data", "D:/data/a%2fb/..", "D:/data/a"},
      {"D:/data", "D:/data/%2e%2e/x", "D:/data/%2e%2e/x"},  // no "%2f": nothing is decoded
      {"D:/data", "D:/data/x%2f%2e%2e%2f%2e%2e", nullptr},
      {"D:/data", "D:/data/x%2", "D:/data/x%2"},
      {"D:/data", "D:/data%2fx%2", nullptr},  // a broken escape where decoding applies
      {"D:/data", "D:\\data\\x\\..\\y", "D:/data/y"},
      {"D:/data", "D:/data//x///y/", "D:/data/x/y"},
      {"D:/data", std::string("D:/data/x\0y", 11), nullptr},
      {"D:/data", "D:/data/x%2f%00", nullptr},
      {"/", "\xc3\xa9:/x", nullptr},
      {"/", "1:/x", nullptr},
      {"/", "D:x", nullptr},
      {"/", "d:/x/../y", "D:/y"},
      {"/", "/", "/"},
      {"C:|D:/data", "C:|D:/data", "C:|D:/data"},
      {"C:|D:/data", "D:/data/../../C:/x", nullptr},  // the drive stays: D:/C:/x
      {"D:/data|E:/e", "D:/data/../../C:/x", nullptr},
      {"C:", "C:/", "C:/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " ~ " + c.text);
    std::optional<RootPath> p = Root(c.root).Resolve(c.text);
    if (c.win == nullptr) {
      // The streamed text is evaluated only when the expectation fails, and then p holds a value,
      // so the dereference is sound.
      EXPECT_FALSE(p.has_value()) << p->win();
    } else {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->win(), c.win);
    }
  }
}

// With several roots, each entry counts as a root itself, and so does the whole list written as
// one path. Resolve has already cleaned the path, which is why "D:/data/x/.." matches "D:/data".
TEST(RootTest, RootsItselfAreRecognised) {
  Root multi("C:/a|D:/data");
  struct Case {
    const char* path;
    bool root;
  };
  for (const Case& c : {Case{"C:/a", true}, Case{"C:/a/", true}, Case{"D:/data/x/..", true}, Case{"C:/a/b", false},
                        Case{"C:/a|D:/data", true}}) {
    SCOPED_TRACE(c.path);
    std::optional<RootPath> p = multi.Resolve(c.path);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(multi.IsRootItself(*p), c.root);
  }
  // Under "/" the top of drive C: is a root as much as "/" is; a folder below it is not.
  Root all("/");
  EXPECT_TRUE(all.IsRootItself(*all.Resolve("C:/")));
  EXPECT_TRUE(all.IsRootItself(*all.Resolve("/")));
  EXPECT_FALSE(all.IsRootItself(*all.Resolve("C:/tmp")));
}

// A folder mapped as drive Q: with a root inside it, a secret beside the
// root, and links inside the root that point out and in.
class RootFsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The switch and the drive table outlive a single test, so TearDown puts both back.
    UseNofollowWalkForTesting(GetParam());
    char tmpl[] = "/tmp/nvroot-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    MapDrive('Q', dir_);
    fs::create_directories(dir_ + "/root/sub");
    fs::create_directories(dir_ + "/outside/deep");
    Write(dir_ + "/outside/secret", "secret");
    Write(dir_ + "/root/sub/own", "own");
    fs::create_symlink(dir_ + "/outside/secret", dir_ + "/root/fileLink");
    fs::create_symlink(dir_ + "/outside", dir_ + "/root/dirLink");
    fs::create_symlink("../outside", dir_ + "/root/relLink");
    fs::create_symlink("sub/own", dir_ + "/root/inLink");
    // This one goes through /proc/self/root, a link the kernel resolves to the file system's top
    // by itself, so comparing the link's text with the folder would not show where it leads.
    fs::create_symlink("/proc/self/root/" + dir_ + "/outside/secret", dir_ + "/root/procLink");
  }
  void TearDown() override {
    UseNofollowWalkForTesting(false);
    MapDrive('Q', "");
    fs::remove_all(dir_);
  }
  static void Write(const std::string& p, const std::string& s) { std::ofstream(p) << s; }
  // An empty rel means the root itself. A refused path is recorded as a failure and yields an
  // empty RootPath, so the test goes on without dereferencing nothing.
  RootPath At(const std::string& rel) {
    std::optional<RootPath> p = root_.Resolve("Q:/root" + (rel.empty() ? "" : "/" + rel));
    EXPECT_TRUE(p.has_value()) << rel;
    return p.value_or(RootPath());
  }
  std::string dir_;
  Root root_{"Q:/root"};
};

// Each path here is inside the root as text, so Resolve accepts it and the refusal has to come
// from the operation itself. Only failure is asserted, not which error.
TEST_P(RootFsTest, LinksThatLeadOutAreNotFollowed) {
  for (const char* rel : {"fileLink", "dirLink/secret", "relLink/secret", "procLink", "dirLink", "relLink/deep"}) {
    SCOPED_TRACE(rel);
    Fd fd;
    EXPECT_NE(At(rel).Open(O_RDONLY, &fd), 0);
    struct stat st {};
    EXPECT_NE(At(rel).Stat(&st), 0);
  }
  // Writes through them fail the same way and leave the outside alone.
  EXPECT_NE(At("dirLink/new").Mkdir(0777), 0);
  // MakeFolders would create "a" before "b", so looking for "outside/a" afterwards also catches a
  // run that stopped halfway.
  EXPECT_NE(At("dirLink/a/b").MakeFolders(), 0);
  Fd created;
  EXPECT_NE(At("relLink/new").Open(O_WRONLY | O_CREAT | O_EXCL, &created, 0644), 0);
  EXPECT_NE(At("sub/own").RenameTo(At("dirLink/own"), true), 0);
  EXPECT_FALSE(fs::exists(dir_ + "/outside/new"));
  EXPECT_FALSE(fs::exists(dir_ + "/outside/a"));
  EXPECT_FALSE(fs::exists(dir_ + "/outside/own"));
  // Removing a link removes the link, never what it points to.
  std::string err;
  // Descending through the link would delete the outside folder's content, which the check on the
  // secret would reveal.
  EXPECT_EQ(At("dirLink").RemoveTree(&err), 0) << err;
  EXPECT_TRUE(fs::exists(dir_ + "/outside/secret"));
  EXPECT_FALSE(fs::is_symlink(dir_ + "/root/dirLink"));
  // The link itself can be looked at without following it.
  struct stat st {};
  // With false as the second argument Stat describes the link, so it succeeds where the following
  // form failed above.
  EXPECT_EQ(At("fileLink").Stat(&st, false), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_P(RootFsTest, OperationsInsideTheRoot) {
  Fd fd;
  if (GetParam()) {
    EXPECT_NE(At("inLink").Open(O_RDONLY, &fd), 0);  // the walk refuses every link
  } else {
    // The link's target "sub/own" stays beneath the root, so this way of resolving follows it and
    // reads the three bytes of "own".
    ASSERT_EQ(At("inLink").Open(O_RDONLY, &fd), 0);
    char buf[8] = {};
    EXPECT_EQ(read(fd.get(), buf, sizeof buf), 3);
  }
  EXPECT_EQ(At("made").Mkdir(0777), 0);
  EXPECT_EQ(At("made").Mkdir(0777), EEXIST);
  EXPECT_EQ(At("x/y/z").MakeFolders(), 0);
  EXPECT_TRUE(fs::is_directory(dir_ + "/root/x/y/z"));
  EXPECT_EQ(At("x/y/z").MakeFolders(), 0);  // there already
  EXPECT_EQ(At("x/y/z/w").MakeFolders(), 0);
  EXPECT_TRUE(fs::is_directory(dir_ + "/root/x/y/z/w"));
  // The last component exists but is a file, so unlike the repeated call on "x/y/z" this is an
  // error.
  EXPECT_EQ(At("sub/own").MakeFolders(), ENOTDIR);
  EXPECT_EQ(At("sub/own").RenameTo(At("x/own"), true), 0);
  EXPECT_TRUE(fs::exists(dir_ + "/root/x/own"));
  // By now "x" is a folder holding "y" and "own", and it must not be replaced even though the flag
  // is true.
  EXPECT_EQ(At("made").RenameTo(At("x"), true), EEXIST);
  std::string err;
  EXPECT_EQ(At("x").RemoveTree(&err), 0) << err;
  EXPECT_FALSE(fs::exists(dir_ + "/root/x"));
  EXPECT_EQ(At("").OpenParent(&fd), EPERM);  // the root has no folder to act in
  std::optional<RootPath> child = At("sub").Child("n");
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->win(), "Q:/root/sub/n");
  // Child takes one plain name: a step up or a slash would let a caller reach somewhere other than
  // directly below the folder.
  EXPECT_FALSE(At("sub").Child("..").has_value());
  EXPECT_FALSE(At("sub").Child("a/b").has_value());
  EXPECT_EQ(At("sub").Parent()->win(), "Q:/root");
  EXPECT_FALSE(At("").Parent().has_value());
}

// Opening a pipe for reading normally blocks until a writer comes, and none ever does here, so a
// regression would show as a hanging test.
TEST_P(RootFsTest, OpenRegularRefusesWhatIsNoFileWithoutWaiting) {
  ASSERT_EQ(::mkfifo((dir_ + "/root/pipe").c_str(), 0644), 0);
  // Making a device node needs privileges, so its case is added only where this succeeded.
  const bool device = ::mknod((dir_ + "/root/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir_ + "/root/sock";
  // strcpy checks no bounds, and sun_path is a short fixed array; the strict comparison leaves
  // room for the closing NUL.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    const char* rel;
    int want;         // OpenRegular
    int wantFolders;  // OpenRegular with folders
  };
  std::vector<Case> cases = {{"sub/own", 0, 0},
                             {"pipe", base::kErrNotRegular, base::kErrNotRegular},
                             {"sock", base::kErrNotRegular, base::kErrNotRegular},
                             {"sub", EISDIR, 0},
                             {"gone", ENOENT, ENOENT}};
  if (device) cases.push_back({"null", base::kErrNotRegular, base::kErrNotRegular});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    for (bool folders : {false, true}) {
      Fd fd;
      struct stat st {};
      ASSERT_EQ(At(c.rel).OpenRegular(&fd, &st, folders), folders ? c.wantFolders : c.want);
      if (!fd.valid()) continue;
      // The descriptor handed out must be read-only with O_NONBLOCK off, so later reads behave as
      // on any ordinary open file.
      EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY);
      if (S_ISREG(st.st_mode)) {
        char buf[8] = {};
        EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 3);
      }
    }
  }
  ::close(sock);
  // The same rule for a file the system names itself.
  EXPECT_EQ(base::OpenRegularAt(AT_FDCWD, dir_ + "/root/pipe"), -base::kErrNotRegular);
  // OpenRegularAt returns a descriptor or a negated error. With O_NOFOLLOW the link itself is what
  // gets judged, and it is no regular file; without the flag, the next call reaches "sub/own" and
  // succeeds.
  EXPECT_EQ(base::OpenRegularAt(AT_FDCWD, dir_ + "/root/inLink", O_NOFOLLOW), -base::kErrNotRegular);
  int fd = base::OpenRegularAt(AT_FDCWD, dir_ + "/root/inLink");
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_FALSE(base::ReadFile(dir_ + "/root/pipe").ok());
}

// Beneath refuses "a//b" where Resolve would tidy it. A link passes as text and is stopped only at
// Open. The folder may be given natively or as a drive path.
TEST_P(RootFsTest, BeneathConfinesToItsFolder) {
  EXPECT_FALSE(Root::Beneath(dir_ + "/root", "../outside").has_value());
  EXPECT_FALSE(Root::Beneath(dir_ + "/root", "a//b").has_value());
  std::optional<RootPath> p = Root::Beneath(dir_ + "/root", "dirLink/secret");
  ASSERT_TRUE(p.has_value());
  Fd fd;
  EXPECT_NE(p->Open(O_RDONLY, &fd), 0);
  p = Root::Beneath("Q:/root", "sub/own");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Open(O_RDONLY, &fd), 0);
}

// Every TEST_P above runs twice, and the suffix tells which way of resolving failed.
INSTANTIATE_TEST_SUITE_P(Resolution, RootFsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NofollowWalk" : "Openat2"; });

}  // namespace
}  // namespace nv::platform
