#include "base/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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
  for (auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(WriteFileAtomic((dir / "missing" / "x").string(), "x").ok());
  EXPECT_FALSE(ReadFile((dir / "nope").string()).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nv::base
