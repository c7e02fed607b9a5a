/*
 * Runs the clean-up passes on real files and looks at what is left. The fixture gives a test its
 * own folder under the system's temp directory and sets modification times back from a fixed
 * moment, which is also handed to the passes as the current time, so an age is exact to the
 * second. The upgrade clean-up takes no path and works in the current directory, so its test moves
 * there and back. The restart test needs no folder: it checks the returned status, the log text
 * and the user log entry.
 */
#include "core/nvInit/nvInit.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "core/userLog/log.h"
#include "log_capture.h"

namespace nvInit {
namespace {

namespace fs = std::filesystem;

class CleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs apart, and the removal below clears
    // what an aborted run with the same id left.
    root_ = fs::temp_directory_path() /
            ("nv_tmpst_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Sets the modification time `age` seconds before kNow.
  void Age(const fs::path& p, int64_t age) {
    utimbuf t{};
    t.actime = t.modtime = static_cast<time_t>(kNow - age);
    ASSERT_EQ(utime(p.c_str(), &t), 0);
  }
  // Creating a file also renews the modification time of its folder, so a test that needs an old
  // folder must call Age on it after the last File inside it.
  fs::path File(const std::string& rel, int64_t age) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    Age(p, age);
    return p;
  }
  static constexpr int64_t kNow = 1'700'000'000;
  fs::path root_;
};

TEST_F(CleanerTest, InterruptedUploadsAndSavesLeaveNothingBehind) {
  const std::string tmp = (root_ / "tmp").string();
  const std::string list = UploadListFolder(tmp);
  fs::create_directories(list);
  fs::create_directories(root_ / "target");
  // An upload that a crash cut short, one still running (its entry locked),
  // and an entry that names a file that is no upload's.
  auto entry = [&](const std::string& name, const fs::path& partial) {
    // An entry in the list is a small file whose content is the path of the partial upload. The
    // third one below carries an upload's name but points at keep.txt, so the entry goes and the
    // file stays.
    std::ofstream(partial) << "partial";
    std::ofstream(list + "/" + name) << partial.string();
  };
  entry(".nvupload-aaaaaaaaaaaa", root_ / "target/.nvupload-aaaaaaaaaaaa");
  entry(".nvupload-bbbbbbbbbbbb", root_ / "target/.nvupload-bbbbbbbbbbbb");
  entry(".nvupload-cccccccccccc", root_ / "target/keep.txt");
  // An flock belongs to the open file description, so a separate open of the entry conflicts with
  // this one even inside the same process.
  int live = open((list + "/.nvupload-bbbbbbbbbbbb").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(flock(live, LOCK_EX), 0);
  const fs::path conf = root_ / "conf";
  fs::create_directories(conf);
  // The 120 seconds old copy goes and the 5 seconds old one stays. The last file is old enough
  // too, but its ending is not six characters long like those of the copies, and it is kept.
  fs::path oldCopy = File("conf/norvane.cfg.tmp-Ab12Cd", 120);
  fs::path newCopy = File("conf/norvane.cfg.tmp-Zz99Yy", 5);
  fs::path cfg = File("conf/norvane.cfg", 500);
  fs::path other = File("conf/x.tmp-toolongname", 500);

  ClearAbandonedTemporaries(tmp, conf.string(), false, kNow);
  EXPECT_FALSE(fs::exists(root_ / "target/.nvupload-aaaaaaaaaaaa"));
  EXPECT_FALSE(fs::exists(list + "/.nvupload-aaaaaaaaaaaa"));
  EXPECT_TRUE(fs::exists(root_ / "target/.nvupload-bbbbbbbbbbbb"));
  EXPECT_TRUE(fs::exists(root_ / "target/keep.txt"));
  EXPECT_FALSE(fs::exists(list + "/.nvupload-cccccccccccc"));
  EXPECT_FALSE(fs::exists(oldCopy));
  EXPECT_TRUE(fs::exists(newCopy));  // a save may be writing it right now
  EXPECT_TRUE(fs::exists(cfg));
  EXPECT_TRUE(fs::exists(other));

  // At start no save runs and no upload lives.
  close(live);
  // With true the age of a copy no longer matters: the one aged 5 seconds goes as well.
  ClearAbandonedTemporaries(tmp, conf.string(), true, kNow);
  EXPECT_FALSE(fs::exists(newCopy));
  EXPECT_FALSE(fs::exists(root_ / "target/.nvupload-bbbbbbbbbbbb"));
  EXPECT_TRUE(fs::is_empty(list));
  // The age-based pass leaves the list of uploads alone.
  File("tmp/.nvuploads/.nvupload-dddddddddddd", 1'000'000);
  ClearTmpStorageOnce(tmp, 60, kNow);
  EXPECT_TRUE(fs::exists(list + "/.nvupload-dddddddddddd"));
}

TEST_F(CleanerTest, RemovesWhatReachedTheAge) {
  // The limit is inclusive: at 3600 seconds a file goes, at 3599 it stays.
  fs::path exact = File("exact", 3600);
  fs::path young = File("young", 3599);
  fs::path emptyOld = root_ / "emptyOld";
  fs::create_directories(emptyOld);
  Age(emptyOld, 7200);
  fs::path emptyYoung = root_ / "emptyYoung";
  fs::create_directories(emptyYoung);
  Age(emptyYoung, 10);
  fs::path inner = File("full/old.zip", 7200);
  // The folder is aged only after old.zip is in it, since creating the file renewed the folder's
  // time.
  Age(root_ / "full", 7200);
  Age(root_, 99999);
  ClearTmpStorageOnce(root_.string(), 3600, kNow);
  EXPECT_FALSE(fs::exists(exact));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(emptyOld));
  EXPECT_TRUE(fs::exists(emptyYoung));
  EXPECT_FALSE(fs::exists(inner));
  EXPECT_TRUE(fs::exists(root_ / "full"));  // emptied in this pass, removed in a later one
  // Removing old.zip renewed the folder's time again, so it must be aged once more before a pass
  // takes it.
  Age(root_ / "full", 7200);
  ClearTmpStorageOnce(root_.string(), 3600, kNow);
  EXPECT_FALSE(fs::exists(root_ / "full"));
  // The storage folder itself stays, empty and old as it is.
  fs::remove(young);
  Age(root_, 99999);
  ClearTmpStorageOnce(root_.string(), 3600, kNow);
  EXPECT_TRUE(fs::is_directory(root_));
}

// Ages of 0 and 59 both act as 43200 seconds, which spares the file of 3600 seconds and takes the
// one of 86400. At 60 the given age is used as it is, and the first file goes too.
TEST_F(CleanerTest, AgeBelowAMinuteCountsAsTwelveHours) {
  fs::path hourOld = File("a", 3600);
  fs::path dayOld = File("b", 86400);
  ClearTmpStorageOnce(root_.string(), 0, kNow);
  ClearTmpStorageOnce(root_.string(), 59, kNow);
  EXPECT_TRUE(fs::exists(hourOld));
  EXPECT_FALSE(fs::exists(dayOld));
  ClearTmpStorageOnce(root_.string(), 60, kNow);
  EXPECT_FALSE(fs::exists(hourOld));
}

TEST_F(CleanerTest, LinksAreRemovedNotFollowed) {
  fs::path outside = root_.string() + "_outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "x";
  fs::create_directory_symlink(outside, root_ / "link");
  // A link's own time: lutimes is not needed, a missing folder is fine too.
  struct timespec ts[2] = {{kNow - 7200, 0}, {kNow - 7200, 0}};
  // Without AT_SYMLINK_NOFOLLOW the call would set the time of the target folder and leave the
  // link young.
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ / "link").c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  // Old enough to be removed, so it survives only if the pass does not go through the link.
  Age(outside / "keep", 7200);
  ClearTmpStorageOnce(root_.string(), 3600, kNow);
  EXPECT_FALSE(fs::is_symlink(root_ / "link"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  // This folder lies beside root_, not in it, so TearDown does not reach it.
  fs::remove_all(outside);
}

TEST_F(CleanerTest, MissingFolderDoesNothing) {
  ClearTmpStorageOnce((root_ / "nope").string(), 3600, kNow);
  ClearTmpStorageOnce("", 3600, kNow);
  EXPECT_TRUE(fs::exists(root_));
}

TEST_F(CleanerTest, UpgradeLeftOversAreRemovedAndLogged) {
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  {
    coretest::LogCapture cap;
    // With nothing to remove the call logs nothing, so a missing file is not reported as a
    // failure.
    ClearUpgradeCacheFile();
    EXPECT_EQ(cap.Text(), "");
  }
  fs::create_directories(root_ / "conf");
  // keep.nv shows that the ending alone does not mark a file for removal.
  for (const char* f : {"upgrade.lock", "norvane-service.exe.nv", "conf/key.pem.nv", "keep.nv"}) std::ofstream(root_ / f) << "x";
  fs::create_directories(root_ / "norvane.nv" / "inside");  // a folder that is not empty
  {
    coretest::LogCapture cap;
    ClearUpgradeCacheFile();
    const std::string t = cap.Text();
    EXPECT_NE(t.find("[I] clear tmp file(./upgrade.lock) success"), std::string::npos) << t;
    EXPECT_NE(t.find("[I] clear tmp file(norvane-service.exe.nv) success"), std::string::npos);
    EXPECT_NE(t.find("[I] clear tmp file(conf/key.pem.nv) success"), std::string::npos);
    EXPECT_NE(t.find("[W] clear tmp file(norvane.nv) failed:"), std::string::npos);
    EXPECT_NE(t.find("[nvInit:nvInit.deleteTmpFile("), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(root_ / "upgrade.lock"));
  EXPECT_TRUE(fs::exists(root_ / "keep.nv"));
  // The working directory is put back before TearDown removes the folder the process stands in.
  fs::current_path(cwd);
}

TEST(RestartTest, FailedStartKeepsTheProcessAndReportsIt) {
  coretest::LogCapture cap;
  // The call returns only because the program cannot be started; the system's reason ends up in
  // the status, the log and the user log.
  base::Status st = RestartProcess("/nonexistent/norvane-service", true);
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(st.text, "start process failed(No such file or directory)");
  const std::string t = cap.Text();
  EXPECT_NE(t.find("[I] restart process begin"), std::string::npos);
  EXPECT_NE(t.find("[I] username:null, content:start process failed(No such file or directory)"), std::string::npos);
  auto all = userLog::SnapshotLogDataJson();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().Level, 1);
  EXPECT_EQ(all.back().Username, "null");
  // The user log's entries are shared by the whole process, so they are dropped for the tests that
  // follow.
  userLog::ResetLogDataJson();
}

}  // namespace
}  // namespace nvInit
