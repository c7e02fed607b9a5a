/*
 * Writes files through a temporary beside the target and a rename over it, then checks that the
 * target holds either the whole new content or the untouched old one. WriteFileAtomic is tried as
 * one call, with failures provoked at its write, rename and create stages, and AtomicFile as the
 * separate steps Create, Write, Sync, Close and Replace. Directory listings serve as the proof
 * that no temporary is left behind. The working directories carry the process id, so test
 * processes running side by side do not meet.
 */
#include "base/io/file_util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nv::base {
namespace {

TEST(FileUtilTest, AtomicWriteReplacesAndSetsMode) {
  auto dir = std::filesystem::temp_directory_path() / ("nv_fu_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "store.data").string();
  ASSERT_TRUE(WriteFileAtomic(path, "first").ok());
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0600).ok());
  auto got = ReadFile(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "second");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary files stay behind.
  int n = 0;
  // The bool adds 1 for a regular file, so a temporary left beside store.data would make the count
  // 2.
  for (auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(WriteFileAtomic((dir / "missing" / "x").string(), "x").ok());
  EXPECT_FALSE(ReadFile((dir / "nope").string()).ok());
  std::filesystem::remove_all(dir);
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("nv_af_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Sorted because directory_iterator gives no fixed order, and not recursive, so a folder counts
  // as one name whatever it holds.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(AtomicFileTest, TempNamesAreBesideTheTargetAndKnownToTheCleaner) {
  const std::string target = Path("norvane.cfg");
  const std::string a = TempNameBeside(target), b = TempNameBeside(target);
  EXPECT_NE(a, b);
  // rfind with position 0 can match only at the start, which makes a result of 0 mean "begins
  // with".
  EXPECT_EQ(a.rfind(target + ".tmp-", 0), 0u) << a;
  EXPECT_TRUE(IsTempName(std::filesystem::path(a).filename().string())) << a;
  struct Case {
    const char* name;
    bool temp;
  };
  // A temporary name needs something before ".tmp-" and exactly six characters after it: "Ab12C"
  // has five and "Ab12Cde" seven.
  for (const Case& c : {Case{"norvane.cfg.tmp-Ab12Cd", true}, Case{"x.tmp-000000", true},
                        Case{"norvane.cfg", false}, Case{".tmp-Ab12Cd", false}, Case{"x.tmp-Ab12C", false},
                        Case{"x.tmp-Ab12Cde", false}, Case{"x.part-Ab12Cd", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTempName(c.name), c.temp);
  }
}

TEST_F(AtomicFileTest, ModeIsExactWhateverTheUmask) {
  // This umask strips all group and other bits, so a mode merely passed at creation would turn
  // 0644 and 0660 into 0600.
  const mode_t old = umask(077);
  struct Case {
    mode_t mode;
  };
  for (const Case& c : {Case{0600}, Case{0644}, Case{0660}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(WriteFileAtomic(Path("store.data"), "x", c.mode).ok());
    struct stat st {};
    ASSERT_EQ(stat(Path("store.data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
  umask(old);
}

TEST_F(AtomicFileTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  ASSERT_TRUE(WriteFileAtomic(Path("store.data"), "old").ok());
  // The content cannot be written: past the file size limit write() fails
  // with EFBIG (the signal it would raise is ignored).
  {
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process, and the test with it.
    auto* before = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit drops, so it can be raised again without privileges.
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Status st = WriteFileAtomic(Path("store.data"), std::string(4096, 'n'));
    // Limit and handler go back before the checks, as both hold for the whole process, its own
    // output files included.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, before);
    EXPECT_EQ(st.text.rfind("write " + Path("store.data") + ".tmp-", 0), 0u) << st.text;
  }
  EXPECT_EQ(*ReadFile(Path("store.data")), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"store.data"});
  // The rename cannot be made: a folder with an entry stands at the target.
  std::filesystem::create_directories(dir_ / "busy" / "inside");
  Status st = WriteFileAtomic(Path("busy"), "new");
  EXPECT_EQ(st.text.rfind("rename " + Path("busy") + ".tmp-", 0), 0u) << st.text;
  EXPECT_EQ(Names(), (std::vector<std::string>{"busy", "store.data"}));
  // No folder to create the temporary file in.
  st = WriteFileAtomic(Path("none/x"), "x");
  // The six X's are still unfilled because no file was ever created.
  EXPECT_EQ(st.text.rfind("create " + Path("none/x") + ".tmp-XXXXXX: ", 0), 0u) << st.text;
}

TEST_F(AtomicFileTest, AnAbandonedFileIsRemovedAndAReplacedOneStays) {
  std::ofstream(Path("archive.bin")) << "old";
  {
    // The inner scope ends without Replace, so the destructor has to remove the half-written
    // temporary, the second of the two names.
    AtomicFile f;
    ASSERT_EQ(f.Create(Path("archive.bin"), 0666), 0);
    ASSERT_EQ(f.Write("half"), 0);
    EXPECT_EQ(Names().size(), 2u);
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"archive.bin"});
  EXPECT_EQ(*ReadFile(Path("archive.bin")), "old");
  AtomicFile f;
  ASSERT_EQ(f.Create(Path("archive.bin"), 0666), 0);
  ASSERT_EQ(f.Write("whole"), 0);
  ASSERT_EQ(f.Sync(), 0);
  ASSERT_EQ(f.Close(), 0);
  ASSERT_EQ(f.Replace(), 0);
  EXPECT_EQ(*ReadFile(Path("archive.bin")), "whole");
  // f is still alive here, so the single name comes from the rename and not from its destructor.
  EXPECT_EQ(Names(), std::vector<std::string>{"archive.bin"});
}

}  // namespace
}  // namespace nv::base
