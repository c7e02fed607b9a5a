// The spool: what is written reads back, and the folder never shows it.
#include "base/io/spool.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace nv::base {
namespace {

namespace fs = std::filesystem;

TEST(SpoolTest, HoldsTheBytesAndLeavesNothingBehind) {
  const fs::path dir = fs::temp_directory_path() / ("spool_test." + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Sized for both writes together: 6 bytes of "hello " and 5 of "world".
  std::string read_back(11, '\0');
  {
    Spool spool;
    ASSERT_EQ(spool.Open(dir.string()), 0);
    EXPECT_EQ(spool.Write("hello "), 0);
    EXPECT_EQ(spool.Write("world"), 0);
    // Checked while the spool is still open and holds data, so a name visible only during use
    // would fail here.
    EXPECT_TRUE(fs::is_empty(dir));
    // pread takes its own offset, so the read starts at byte 0 wherever the writes left the file
    // position.
    ASSERT_EQ(::pread(spool.fd(), read_back.data(), read_back.size(), 0), 11);
    Spool moved = std::move(spool);
    EXPECT_FALSE(spool.is_open());
    EXPECT_TRUE(moved.is_open());
  }
  EXPECT_EQ(read_back, "hello world");
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);

  Spool missing;
  // The parent folder was removed just above, so the open fails, and the error number itself is
  // the return value.
  EXPECT_EQ(missing.Open((dir / "gone").string()), ENOENT);
  EXPECT_FALSE(missing.is_open());
}

}  // namespace
}  // namespace nv::base
