// The write operations on a real folder, mapped as drive D:.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/header/config.h"
#include "core/header/tmp_storage.h"
#include "core/nvInit/nvInit.h"
#include "filemgr/oper/change.h"
#include "filemgr/oper/file.h"
#include "filemgr/oper/office.h"
#include "filemgr/oper/upload.h"
#include "platform/drive.h"
#include "../e2e/write_docserver.h"
#include "no_unnamed_files.h"
#include "time_scale.h"
#include "wait_until.h"

namespace fs = std::filesystem;

namespace oper {
namespace {

// A path of the whole machine (an account whose root is "/"), or of `root`.
RootPath P(std::string_view path, std::string_view root = "/") { return Root(root).ResolveDecoded(path).value(); }

// The operations on the texts that handlers resolve.
base::Status CreateFolder(std::string_view path) { return oper::CreateFolder(P(path)); }
base::Status CreateFile(std::string_view path) { return oper::CreateFile(P(path)); }
// The root list is used twice: to resolve the path as the account would, and again as an argument,
// so that the operation can tell when the path is itself one of the roots.
base::Status DeleteObject(std::string_view path, std::string_view root) {
  return oper::DeleteObject(P(path, root), Root(root));
}
// The new name is joined to the parent of the old path, so a rename stays in its folder:
// "D:/a.txt" with "l" becomes "D:/l".
base::Status RenameObject(std::string_view path, std::string_view name) {
  return oper::RenameObject(P(path), P(ParentPath(path) + "/" + std::string(name)));
}
base::Status MoveObject(std::string_view folder, std::string_view source, std::string_view dest) {
  return oper::MoveObject(P(folder), P(source), P(dest));
}

// umask can be read only by setting it, so the mask is set to 022 and at once put back. It belongs
// to the whole process, so a file made by another thread between the two calls would get the wrong
// mode.
mode_t CurrentUmaskForTest() {
  mode_t m = umask(022);
  umask(m);
  return m;
}

// Each test gets its own folder under /tmp, mapped as drive D:. The operations are called with
// "D:/a" while the checks look at N("a"), so a result is confirmed on the file system and not
// through the code under test.
class WriteOperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/nv-write-oper-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    nv::platform::MapDrive('D', dir_);
  }
  void TearDown() override {
    nv::platform::MapDrive('D', "");
    // A folder without owner rights could not be emptied by remove_all. Just the top folder is
    // repaired here; a test that locks a folder further down has to unlock it itself.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  // Native path of a D: path below the test folder ("a/b" -> dir_/a/b).
  std::string N(const std::string& rel) const { return dir_ + "/" + rel; }
  // Missing parent folders are made first, so tests can write "data/x/y/f.txt" directly. The
  // stream is a temporary that closes at the end of its statement, so the content can be read back
  // right away.
  void Write(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(N(rel)).parent_path());
    std::ofstream(N(rel), std::ios::binary) << content;
  }
  // A file that can't be opened reads as an empty string, so comparing with "" would not prove
  // that the file exists.
  std::string Read(const std::string& rel) const {
    std::ifstream in(N(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Directory order is unspecified, hence the sort. Names starting with a dot are included, so a
  // leftover temporary file makes a comparison of the whole list fail.
  std::vector<std::string> Names(const std::string& rel) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(N(rel))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

TEST_F(WriteOperTest, CreateFolderAndFile) {
  Write("old.txt", "keep me");
  fs::create_directory(N("sub"));
  struct Case {
    const char* what;
    base::Status (*op)(std::string_view);
    const char* path;
    int code;
    std::string text;  // prefix of the answer's text
  };
  // The cases share one folder and run in this order. Texts are compared as prefixes, which leaves
  // the system's reason open where it is not spelled out, as for the unmapped drive Q:.
  for (const Case& c : {
           Case{"folder", CreateFolder, "D:/new", 0, "success"},
           Case{"folder over folder", CreateFolder, "D:/sub", 1, "D:/sub is exist"},
           Case{"folder over file", CreateFolder, "D:/old.txt", 1, "D:/old.txt is exist"},
           Case{"no parents made", CreateFolder, "D:/a/b", 1, "mkdir D:/a/b: No such file or directory"},
           Case{"missing drive", CreateFolder, "Q:/x", 1, "mkdir Q:/x:"},
           Case{"file", CreateFile, "D:/sub/n.txt", 0, "success"},
           Case{"file over file", CreateFile, "D:/old.txt", 1, "D:/old.txt is exist"},
           Case{"file over folder", CreateFile, "D:/sub", 1, "D:/sub is exist"},
           Case{"file without parent", CreateFile, "D:/none/n.txt", 1, "open D:/none/n.txt: No such file"},
       }) {
    SCOPED_TRACE(c.what);
    base::Status st = c.op(c.path);
    EXPECT_EQ(st.code, c.code);
    EXPECT_TRUE(st.text.starts_with(c.text)) << st.text;
  }
  EXPECT_TRUE(fs::is_directory(N("new")));
  // The failed "D:/a/b" must not leave its first half behind.
  EXPECT_FALSE(fs::exists(N("a")));
  EXPECT_EQ(fs::file_size(N("sub/n.txt")), 0u);
  EXPECT_EQ(Read("old.txt"), "keep me");
}

TEST_F(WriteOperTest, CreateFileIsExclusive) {
  // A dangling link passes the existence test (stat follows it) but the
  // creation must not write through it to its target.
  fs::create_symlink(N("target.txt"), N("link.txt"));
  base::Status st = CreateFile("D:/link.txt");
  EXPECT_EQ(st.code, 1);
  // This is the system's text for EEXIST, not the "is exist" answer of the earlier existence test,
  // so it shows that the creation itself refused the link.
  EXPECT_TRUE(st.text.find("File exists") != std::string::npos) << st.text;
  EXPECT_FALSE(fs::exists(N("target.txt")));
}

TEST_F(WriteOperTest, DeleteRefusesRootsAndRemovesTrees) {
  fs::create_directories(N("data/x/y"));
  Write("data/x/y/f.txt", "1");
  Write("data/x/g.txt", "2");
  fs::create_directories(N("media"));
  struct Case {
    const char* path;
    const char* root;
    const char* text;
  };
  // Roots are separated by "|" and each of them is protected, however it is spelled:
  // "D:/data/x/.." comes out as "D:/data", and "D:/media" matches "D:/media/". A drive's own top
  // is refused too, even for an account whose root is "/".
  for (const Case& c : {
           Case{"/", "/", "not delete root dir"},
           Case{"//", "/", "not delete root dir"},
           Case{"D:/", "/", "not delete root dir"},
           Case{"D:", "/", "not delete root dir"},
           Case{"D:/data", "D:/data", "not delete root dir"},
           Case{"D:/data/", "D:/data", "not delete root dir"},
           Case{"D:/data/x/..", "D:/data", "not delete root dir"},
           Case{"D:/media", "C:|D:/data|D:/media/", "not delete root dir"},
           Case{"D:/data", "C:|D:/data|D:/media", "not delete root dir"},
           Case{"D:/nothing", "D:", "not exist"},
       }) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.root);
    EXPECT_EQ(DeleteObject(c.path, c.root), base::Status::Fail(c.text));
  }
  // The refusals above must not have removed anything before answering, so the deepest file is
  // looked up before the real deletions start.
  EXPECT_TRUE(fs::exists(N("data/x/y/f.txt")));
  EXPECT_EQ(DeleteObject("D:/data/x", "D:/data"), (base::Status{0, "success"}));
  EXPECT_FALSE(fs::exists(N("data/x")));
  EXPECT_TRUE(fs::is_directory(N("data")));
  Write("data/f.txt", "3");
  EXPECT_EQ(DeleteObject("D:/data/f.txt", "D:/data"), (base::Status{0, "success"}));
  EXPECT_FALSE(fs::exists(N("data/f.txt")));
}

TEST_F(WriteOperTest, DeleteNeverFollowsLinks) {
  Write("outside/secret.txt", "s");
  fs::create_directories(N("root/tree"));
  fs::create_directory_symlink(N("outside"), N("root/tree/dirlink"));
  fs::create_symlink(N("outside/secret.txt"), N("root/filelink"));
  fs::create_symlink(N("gone"), N("root/dangling"));
  EXPECT_EQ(DeleteObject("D:/root/filelink", "D:/root"), (base::Status{0, "success"}));
  // An existence test that follows links would answer "not exist" here, because the target is
  // missing. Success shows that the link itself is examined.
  EXPECT_EQ(DeleteObject("D:/root/dangling", "D:/root"), (base::Status{0, "success"}));
  // Here the link lies inside the tree being removed. It has to be unlinked like a file;
  // descending into it would empty the folder "outside".
  EXPECT_EQ(DeleteObject("D:/root/tree", "D:/root"), (base::Status{0, "success"}));
  EXPECT_EQ(Names("root"), std::vector<std::string>{});
  EXPECT_EQ(Read("outside/secret.txt"), "s");
}

// Sets or clears the immutable flag, which stops even root from removing a file.
bool SetImmutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // The other flags read from the file are written back unchanged; just the immutable bit differs.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

// One file can't be removed while its neighbour can. The neighbour must be gone whatever order the
// folder is read in, and the answer names the file that failed, not the folders that stayed
// because of it.
TEST_F(WriteOperTest, DeleteGoesOnPastFailuresAndReportsTheFirst) {
  fs::create_directories(N("t/locked"));
  Write("t/locked/f", "x");
  Write("t/free", "y");
  std::string want;
  // Permission bits don't stop root, so root needs the immutable flag, which fails with EPERM. For
  // other users a folder mode of 0555 is enough, since unlinking needs write permission on the
  // folder and not on the file; that fails with EACCES, hence the two texts.
  if (geteuid() == 0) {
    if (!SetImmutable(N("t/locked/f"), true)) GTEST_SKIP() << "no immutable flag on this file system";
    want = "remove D:/t/locked/f: Operation not permitted";
  } else {
    chmod(N("t/locked").c_str(), 0555);
    want = "remove D:/t/locked/f: Permission denied";
  }
  base::Status st = DeleteObject("D:/t", "D:/");
  // Both locks are undone before the checks, so that TearDown can remove the tree whatever the
  // checks find. The status was taken above and is not affected. The result is ignored because
  // just one of the two locks was set.
  SetImmutable(N("t/locked/f"), false);
  chmod(N("t/locked").c_str(), 0755);
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(st.text, want);
  EXPECT_FALSE(fs::exists(N("t/free")));
  EXPECT_TRUE(fs::exists(N("t/locked/f")));
}

TEST_F(WriteOperTest, RenameNeverReplaces) {
  Write("a.txt", "a");
  Write("b.txt", "b");
  fs::create_directory(N("dir"));
  struct Case {
    const char* path;
    const char* name;
    base::Status want;
  };
  // The refused renames come first, as they need a.txt under its old name; the fourth case then
  // moves it to c.txt. An existing folder blocks the new name just as a file does.
  for (const Case& c : {
           Case{"D:/missing", "x", base::Status::Fail("not exist")},
           Case{"D:/a.txt", "b.txt", base::Status::Fail("file exist")},
           Case{"D:/a.txt", "dir", base::Status::Fail("file exist")},
           Case{"D:/a.txt", "c.txt", {0, "success"}},
           Case{"D:/dir", "dir2", {0, "success"}},
       }) {
    SCOPED_TRACE(std::string(c.path) + " -> " + c.name);
    EXPECT_EQ(RenameObject(c.path, c.name), c.want);
  }
  EXPECT_EQ(Names(""), (std::vector<std::string>{"b.txt", "c.txt", "dir2"}));
  EXPECT_EQ(Read("b.txt"), "b");
  EXPECT_EQ(Read("c.txt"), "a");
}

TEST_F(WriteOperTest, RenameOntoADanglingLinkFailsWithoutReplacingIt) {
  Write("a.txt", "a");
  fs::create_symlink(N("gone"), N("l"));
  base::Status st = RenameObject("D:/a.txt", "l");
  EXPECT_EQ(st.code, 1);
  // The text comes from the rename step and not from the "file exist" check, which a dangling link
  // passes. A plain rename() would have replaced the link without an error.
  EXPECT_EQ(st.text, "rename D:/a.txt D:/l: File exists");
  EXPECT_TRUE(fs::is_symlink(N("l")));
  EXPECT_EQ(Read("a.txt"), "a");
}

TEST_F(WriteOperTest, MoveTexts) {
  Write("src/a.txt", "a");
  Write("src/b.txt", "b");
  Write("dst/b.txt", "old b");
  struct Case {
    const char* folder;
    const char* source;
    const char* dest;
    std::string want;
  };
  // The cases follow the order of the checks: folder, source, destination, then the rename itself.
  // A regular file given as the folder counts as a missing folder. The successful move stands last
  // because the case before it still needs a.txt in src.
  for (const Case& c : {
           Case{"D:/none", "D:/none/a.txt", "D:/dst/a.txt", "D:/none ,folder unexist"},
           Case{"D:/src/a.txt", "D:/src/a.txt/x", "D:/dst/x", "D:/src/a.txt ,folder unexist"},
           Case{"D:/src", "D:/src/zz", "D:/dst/zz", "D:/src/zz ,file unexist"},
           Case{"D:/src", "D:/src/b.txt", "D:/dst/b.txt", "D:/dst/b.txt ,exist"},
           Case{"D:/src", "D:/src/a.txt", "D:/nodir/a.txt",
                "move failed rename D:/src/a.txt D:/nodir/a.txt: No such file or directory"},
           Case{"D:/src", "D:/src/a.txt", "D:/dst/a.txt", "success"},
       }) {
    SCOPED_TRACE(c.want);
    base::Status st = MoveObject(c.folder, c.source, c.dest);
    EXPECT_EQ(st.text, c.want);
    EXPECT_EQ(st.code, c.want == "success" ? 0 : 1);
  }
  EXPECT_EQ(Read("dst/a.txt"), "a");
  EXPECT_EQ(Read("dst/b.txt"), "old b");
  EXPECT_EQ(Names("src"), std::vector<std::string>{"b.txt"});
}

TEST(UploadNameTest, FileNames) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  // Both kinds of slash end a folder part, so "c:\x\a b.txt" gives "a b.txt". What remains must be
  // a usable name: empty, "." and ".." are refused, while "..a" is an ordinary name.
  for (const Case& c : {Case{"a.txt", "a.txt"}, Case{"dir/sub/a.txt", "a.txt"}, Case{"c:\\x\\a b.txt", "a b.txt"},
                        Case{"..", std::nullopt}, Case{".", std::nullopt}, Case{"", std::nullopt},
                        Case{"dir/", std::nullopt}, Case{"x/..", std::nullopt}, Case{"..a", "..a"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UploadFileName(c.in), c.want);
  }
}

TEST(UploadNameTest, FolderNames) {
  struct Case {
    const char* in;
    const char* folders;  // nullptr: refused
    const char* name;
  };
  // Backslashes become slashes, and empty or "." folder parts are dropped: "./dir//a.txt" gives
  // "dir" and "a.txt". A ".." is refused even where it would stay inside, as in "dir/../a.txt". A
  // name without a folder gives ".".
  for (const Case& c : {Case{"a.txt", ".", "a.txt"}, Case{"dir/sub/a.txt", "dir/sub", "a.txt"},
                        Case{"dir\\sub\\a.txt", "dir/sub", "a.txt"}, Case{"./dir//a.txt", "dir", "a.txt"},
                        Case{"/dir/a.txt", "dir", "a.txt"}, Case{"dir/../a.txt", nullptr, ""},
                        Case{"../a.txt", nullptr, ""}, Case{"dir/..", nullptr, ""}, Case{"dir/", nullptr, ""},
                        Case{"dir/.", nullptr, ""}, Case{"", nullptr, ""}}) {
    SCOPED_TRACE(c.in);
    auto got = SplitFolderUploadName(c.in);
    if (c.folders == nullptr) {
      EXPECT_FALSE(got.has_value());
      // A refused name holds no value, so the comparisons below must not be reached.
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->folders, c.folders);
    EXPECT_EQ(got->name, c.name);
  }
}

// The same upload is made twice, first abandoned and then committed. The target keeps its old
// content until the commit, and neither way leaves a temporary file behind.
TEST_F(WriteOperTest, UploadAppearsOnlyWhenCommitted) {
  Write("up/a.txt", "old");
  {
    auto w = UploadWriter::Open(P("D:/up"));
    ASSERT_TRUE(w.ok()) << w.status().text;
    ASSERT_TRUE((*w)->Write("new content").ok());
    EXPECT_EQ(Read("up/a.txt"), "old");
    // A listing never shows the upload in progress: its name is hidden.
    std::vector<std::string> names = Names("up");
    ASSERT_EQ(names.size(), 2u);
    // The check does not depend on whether the temporary name sorts before or after a.txt, so
    // either position is accepted.
    EXPECT_TRUE(IsUploadTempName(names[0]) || IsUploadTempName(names[1]));
    EXPECT_TRUE((names[0] + names[1]).find(".nvupload-") != std::string::npos);
    for (const std::string& n : names) EXPECT_EQ(IsHiddenName(n), IsUploadTempName(n)) << n;
  }  // dropped without Commit: an aborted upload
  EXPECT_EQ(Names("up"), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Read("up/a.txt"), "old");

  auto w = UploadWriter::Open(P("D:/up"));
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write("new ").ok());
  ASSERT_TRUE((*w)->Write("content").ok());
  // The size is the sum over the writes: 4 bytes for "new " and 7 for "content".
  EXPECT_EQ((*w)->size(), 11u);
  EXPECT_EQ((*w)->Commit(P("D:/up/a.txt"), Existing::kReplace), base::Status{});
  // Assigning a status destroys the writer held in w, so the listing below also shows what its
  // destructor leaves after a commit.
  w = base::Status{};
  EXPECT_EQ(Names("up"), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Read("up/a.txt"), "new content");
}

TEST_F(WriteOperTest, UploadKilledMidwayIsSweptFromTheTemporaryStorage) {
  fs::create_directories(N("up"));
  std::string saved;
  {
    // The lock is held just for the change of the setting. Opening an upload takes it too, so it
    // must be free again before the child starts.
    std::lock_guard lock(header::gConfigLock);
    saved = header::TotalData.BasicData.TmpStorage;
    header::TotalData.BasicData.TmpStorage = "D:/tmp";  // the stored drive form
  }
  // An upload whose process is killed: nothing of it runs its destructor.
  pid_t child = fork();
  if (child == 0) {
    auto w = UploadWriter::Open(P("D:/up"));
    // The child leaves through _exit, which skips the exit handlers inherited from the test
    // program. Codes 1 and 2 are ordinary exits, so the parent's WIFSIGNALED check rejects both.
    if (!w.ok() || !(*w)->Write("half").ok()) _exit(1);
    // SIGKILL can't be caught, so the writer's destructor does not run and its file and list entry
    // stay on disk.
    raise(SIGKILL);
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_EQ(Names("up").size(), 1u);
  EXPECT_TRUE(IsUploadTempName(Names("up")[0]));
  // The list of uploads lies in the folder behind the drive form, not in a
  // folder named "D:" beside the process.
  EXPECT_EQ(Names("tmp/.nvuploads"), Names("up"));
  EXPECT_FALSE(fs::exists("D:"));
  // No argument names the folder "up", so the sweep has to find the leftover through the list in
  // the temporary storage. Afterwards both the file and its entry must be gone.
  nvInit::ClearAbandonedTemporaries(header::TmpStorageNative("D:/tmp"), "", true, 0);
  EXPECT_TRUE(Names("up").empty());
  EXPECT_TRUE(Names("tmp/.nvuploads").empty());
  std::lock_guard lock(header::gConfigLock);
  header::TotalData.BasicData.TmpStorage = saved;
}

// The upload is listed before its file is made: an upload that waits to be
// listed (for the configuration lock) has made nothing the sweep would not
// find, so a kill -9 there leaves nothing for good.
TEST_F(WriteOperTest, UploadWaitingToBeListedHasMadeNoFileYet) {
  fs::create_directories(N("up"));
  std::string saved;
  {
    std::lock_guard lock(header::gConfigLock);
    saved = header::TotalData.BasicData.TmpStorage;
    header::TotalData.BasicData.TmpStorage = "D:/tmp";
  }
  // Written by the upload thread and polled by this one, hence atomic. Zero means that the thread
  // has not started yet.
  std::atomic<pid_t> tid{0};
  // Taken before the thread exists, so the upload can't get past the listing step early.
  std::unique_lock held(header::gConfigLock);
  std::thread upload([&tid, this] {
    // The folders under /proc/self/task are named by kernel thread ids, which std::thread does not
    // give.
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    auto w = UploadWriter::Open(P("D:/up"));
    ASSERT_TRUE(w.ok()) << w.status().text;
    EXPECT_EQ(Names("tmp/.nvuploads"), Names("up"));  // listed and made, once the lock came
  });
  // The uploading thread sleeps in the kernel on the lock's futex.
  auto blocked = [&tid] {
    if (tid == 0) return false;
    // wchan names the kernel function in which the thread sleeps. Waiting for it, instead of for a
    // fixed time, makes sure the upload has really reached a lock before the folder is inspected.
    std::ifstream wchan("/proc/self/task/" + std::to_string(tid.load()) + "/wchan");
    std::string where;
    wchan >> where;
    return where.starts_with("futex");
  };
  EXPECT_TRUE(nvtest::WaitUntil(blocked));
  EXPECT_TRUE(Names("up").empty()) << "a file was made before its upload was listed";
  // Must come before the join: the thread waits for this lock, so joining first would never
  // return.
  held.unlock();
  upload.join();
  EXPECT_TRUE(Names("up").empty());  // the writer went without a commit
  std::lock_guard lock(header::gConfigLock);
  header::TotalData.BasicData.TmpStorage = saved;
}

// What a commit does with what the target name holds, for a listed
// temporary file and an unnamed one (and the listed one an unnamed upload
// falls back to where the file system has no unnamed files).
TEST_F(WriteOperTest, CommitRules) {
  struct Case {
    const char* target;
    Existing existing;
    base::Status want;
    const char* content;  // what the target holds afterwards, nullptr for a folder
  };
  // The order matters, as the cases share one tree. "file" is kept before it is replaced, and
  // "empty" refuses kReplaceFile before kReplace turns it into a file. So kReplaceFile takes the
  // place of a file or link but not of a folder, while kReplace also takes the place of an empty
  // folder, but not of a full one.
  const Case cases[] = {
      Case{"D:/up/file", Existing::kKeep, base::Status::Fail("exist"), "old"},
      Case{"D:/up/full", Existing::kReplace, base::Status::Fail("exist"), nullptr},
      Case{"D:/up/full", Existing::kKeep, base::Status::Fail("exist"), nullptr},
      Case{"D:/up/full", Existing::kReplaceFile, base::Status::Fail("exist"), nullptr},
      Case{"D:/up/empty", Existing::kReplaceFile, base::Status::Fail("exist"), nullptr},
      Case{"D:/up/empty", Existing::kReplace, {}, "data"},
      Case{"D:/up/new", Existing::kKeep, {}, "data"},
      Case{"D:/up/new2", Existing::kReplaceFile, {}, "data"},
      Case{"D:/up/link", Existing::kReplaceFile, {}, "data"},
      Case{"D:/up/file", Existing::kReplace, {}, "data"},
  };
  std::string saved;
  {
    std::lock_guard lock(header::gConfigLock);
    saved = header::TotalData.BasicData.TmpStorage;
    header::TotalData.BasicData.TmpStorage = "D:/tmp";
  }
  // Runs all cases with one way of naming. The tree is built afresh because a run uses it up.
  // wantUnnamed is what the writer should end up with, which differs from the request when the
  // file system has no unnamed files.
  auto all = [&](Naming naming, bool wantUnnamed) {
    fs::remove_all(N("up"));
    Write("up/file", "old");
    Write("up/other", "other");
    fs::create_directories(N("up/empty"));
    fs::create_directories(N("up/full"));
    Write("up/full/x", "x");
    fs::create_symlink("other", N("up/link"));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.target) + " " + std::to_string(static_cast<int>(c.existing)));
      nv::platform::Fd dir;
      ASSERT_EQ(P("D:/up").Open(O_PATH | O_DIRECTORY, &dir), 0);
      // The writer takes over the folder handle, so each case opens a new one.
      auto w = UploadWriter::OpenIn(std::move(dir), P("D:/up"), naming);
      ASSERT_TRUE(w.ok()) << w.status().text;
      EXPECT_EQ((*w)->unnamed(), wantUnnamed);
      ASSERT_TRUE((*w)->Write("data").ok());
      // An unnamed file has no name to show while it is written.
      size_t temps = 0;
      for (const std::string& n : Names("up")) temps += IsUploadTempName(n);
      EXPECT_EQ(temps, wantUnnamed ? 0u : 1u);
      EXPECT_EQ((*w)->CommitHere(P(c.target), c.existing), c.want);
      w = base::Status{};
      // Cuts off "D:/", so that "D:/up/file" becomes "up/file" for the native helpers.
      std::string rel = std::string(c.target).substr(3);
      if (c.content) {
        EXPECT_EQ(Read(rel), c.content);
        // Reading follows links, so the content alone would not show that "link" itself became a
        // regular file.
        EXPECT_FALSE(fs::is_symlink(N(rel)));
      } else {
        EXPECT_TRUE(fs::is_directory(N(rel)));
      }
    }
    EXPECT_EQ(Read("up/other"), "other");  // a link is replaced, not what it leads to
    for (const std::string& n : Names("up")) EXPECT_FALSE(IsUploadTempName(n)) << n;
    // The list folder need not exist: unnamed uploads may never have made it. If it does exist, no
    // entry may be left.
    EXPECT_TRUE(!fs::exists(N("tmp/.nvuploads")) || Names("tmp/.nvuploads").empty());
  };
  {
    SCOPED_TRACE("listed");
    all(Naming::kListed, false);
  }
  {
    SCOPED_TRACE("unnamed");
    all(Naming::kUnnamed, true);
  }
  {
    SCOPED_TRACE("unnamed on a file system without unnamed files");
    nvtest::WithoutUnnamedFiles([&] { all(Naming::kUnnamed, false); });
  }
  std::lock_guard lock(header::gConfigLock);
  header::TotalData.BasicData.TmpStorage = saved;
}

TEST_F(WriteOperTest, CopyFromASpooledFile) {
  fs::create_directories(N("up"));
  // 3 MiB of one letter with a single different byte, so that lost data changes the length and a
  // shifted piece moves the "q".
  std::string big(3 << 20, 'z');
  big[12345] = 'q';
  Write("spool", big);
  int fd = open(N("spool").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto w = UploadWriter::Open(P("D:/up"));
  ASSERT_TRUE(w.ok());
  // Written before the copy, to show that CopyFrom appends to what is already there instead of
  // starting over.
  ASSERT_TRUE((*w)->Write("head:").ok());
  ASSERT_TRUE((*w)->CopyFrom(fd).ok());
  close(fd);
  ASSERT_TRUE((*w)->Commit(P("D:/up/big"), Existing::kKeep).ok());
  EXPECT_EQ(Read("up/big"), "head:" + big);
}

TEST_F(WriteOperTest, FromSpoolLinksOrCopies) {
  fs::create_directories(N("up"));
  // The same file system (linked into place) and another one (copied).
  for (const std::string& spoolDir : {dir_, std::string("/dev/shm")}) {
    SCOPED_TRACE(spoolDir);
    if (!fs::is_directory(spoolDir)) continue;
    int fd = open(spoolDir.c_str(), O_RDWR | O_TMPFILE, 0600);
    ASSERT_GE(fd, 0);
    std::string data(1 << 20, 's');
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    auto w = UploadWriter::FromSpool(fd, P("D:/up"));
    // Closed before the commit, so the writer can't rely on the caller's descriptor staying open.
    close(fd);
    ASSERT_TRUE(w.ok()) << w.status().text;
    EXPECT_EQ((*w)->size(), data.size());
    // kReplace is needed for the second round, which finds the file committed by the first.
    ASSERT_TRUE((*w)->Commit(P("D:/up/spooled"), Existing::kReplace).ok());
    EXPECT_EQ(Read("up/spooled"), data);
    struct stat st {};
    ASSERT_EQ(stat(N("up/spooled").c_str(), &st), 0);
    // The spool was made with mode 0600, but the committed file must look like any newly created
    // one: with a umask of 022, 0666 becomes 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~CurrentUmaskForTest());
  }
  EXPECT_EQ(Names("up"), std::vector<std::string>{"spooled"});
}

TEST_F(WriteOperTest, OpenInAMissingFolderFails) {
  auto w = UploadWriter::Open(P("D:/nope"));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status().text, "open D:/nope: No such file or directory");
}

TEST_F(WriteOperTest, MakeFolders) {
  Write("file", "f");
  EXPECT_EQ(MakeFolders(P("D:/a/b/c")), base::Status{});
  EXPECT_TRUE(fs::is_directory(N("a/b/c")));
  // A folder that is already there is no error, so the call can be repeated.
  EXPECT_EQ(MakeFolders(P("D:/a/b")), base::Status{});
  EXPECT_EQ(MakeFolders(P("D:/file/x")).code, 1);
  // An existing last part is accepted just when it is a folder; a file in its place fails.
  EXPECT_EQ(MakeFolders(P("D:/file")).text, "mkdir D:/file: Not a directory");
}

TEST(OfficeTrustTest, NetworkBlocks) {
  struct Case {
    const char* peer;
    const char* block;
    bool want;
  };
  for (const Case& c : {
           Case{"172.17.0.5", "172.17.0.0/24", true},
           Case{"172.17.1.5", "172.17.0.0/24", false},
           Case{"::ffff:172.17.0.9", "172.17.0.0/24", true},
           Case{"127.0.1.7", "127.0.1.0/24", true},
           Case{"127.0.0.1", "127.0.1.0/24", false},
           Case{"::1", "127.0.1.0/24", false},
           Case{"::1", "127.0.0.0/24", true},
           Case{"fe80::1", "127.0.0.0/8", false},
           Case{"10.1.2.3", "10.0.0.0/8", true},
           Case{"garbage", "127.0.1.0/24", false},
           Case{"127.0.1.7", "127.0.1.0", false},
           Case{"127.0.1.7", "127.0.1.0/33", false},
           Case{"127.0.1.7", "bad/24", false},
       }) {
    SCOPED_TRACE(std::string(c.peer) + " in " + c.block);
    EXPECT_EQ(InNetworkBlock(c.peer, c.block), c.want);
  }
}

TEST_F(WriteOperTest, OfficeSavesOnlyOverExistingRegularFiles) {
  Write("doc.docx", "old document");
  // An unusual mode, so that a file rewritten with default permissions would be noticed below.
  chmod(N("doc.docx").c_str(), 0640);
  fs::create_directory(N("folder"));
  std::string err;
  // Saving must not create a document: one that has meanwhile been removed stays removed.
  EXPECT_EQ(SaveEditedDocument(P("D:/missing.docx"), "x", &err), OfficeSave::kNotAFile);
  EXPECT_FALSE(fs::exists(N("missing.docx")));
  EXPECT_EQ(SaveEditedDocument(P("D:/folder"), "x", &err), OfficeSave::kNotAFile);
  EXPECT_TRUE(fs::is_directory(N("folder")));
  EXPECT_EQ(SaveEditedDocument(P("D:/doc.docx"), "new document", &err), OfficeSave::kSaved) << err;
  EXPECT_EQ(Read("doc.docx"), "new document");
  struct stat st {};
  ASSERT_EQ(stat(N("doc.docx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Names(""), (std::vector<std::string>{"doc.docx", "folder"}));
}

}  // namespace
}  // namespace oper

namespace oper {
namespace {

TEST(OfficeDownloadTest, StatusTimeOutAndSizeCap) {
  writetest::DocServer docs({{"/doc", {200, "edited", false}},
                             {"/gone", {404, "no", false}},
                             {"/big", {200, std::string(4096, 'b'), false}},
                             {"/hang", {200, "", true}}});
  // The time limit is stretched with the test's time scale, the size cap is not. The 4096 bytes of
  // "/big" exceed the 1024 allowed, while "edited" fits.
  OfficeDownloadLimits limits{nvtest::Scaled(std::chrono::milliseconds(300)), 1024};
  auto got = DownloadEditedDocument(docs.Url("/doc"), limits);
  ASSERT_TRUE(got.ok()) << got.status().text;
  EXPECT_EQ(*got, "edited");
  struct Case {
    const char* path;
    const char* text;  // part of the failure text
  };
  // "imed out" leaves out the first letter, so the text matches with a capital or a small T.
  for (const Case& c : {Case{"/gone", "status 404"}, Case{"/big", "larger than 1024 bytes"},
                        Case{"/hang", "imed out"}}) {
    SCOPED_TRACE(c.path);
    auto start = std::chrono::steady_clock::now();
    auto r = DownloadEditedDocument(docs.Url(c.path), limits);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().text.find(c.text), std::string::npos) << r.status().text;
    // A generous bound: it shows that a download ends by its own limit and does not hang, not that
    // the limit is exact.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // Only http and https are fetched.
  auto file = DownloadEditedDocument("file:///etc/passwd", limits);
  // The file normally exists on Linux, so the failure comes from the scheme and not from a missing
  // file.
  EXPECT_FALSE(file.ok());
}

}  // namespace
}  // namespace oper
