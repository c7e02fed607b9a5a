/*
 * Pins down how drive-letter paths are cleaned as text and then translated to and from native
 * paths through a shared drive table, where C: stands for "/" and further letters must be mapped
 * first.
 */
#include "platform/drive.h"

#include <gtest/gtest.h>

namespace nv::platform {
namespace {

TEST(DriveTest, CleanWinPath) {
  struct Case { const char* in; const char* want; };
  for (const Case& c : {Case{"C:", "C:/"}, Case{"c:/a/b/", "C:/a/b"}, Case{"C:\\a\\..\\b", "C:/b"},
                        Case{"C:/../..", "C:/"}, Case{"C://a//./b", "C:/a/b"}, Case{"/", "/"},
                        Case{"/a/../..", "/"}, Case{"a/../../b", "../b"}, Case{"", ""},
                        Case{"D:/x/../../y", "D:/y"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanWinPath(c.in), c.want);
  }
}

TEST(DriveTest, MapsDrivesToNativePaths) {
  EXPECT_EQ(ToNative("C:/"), "/");
  EXPECT_EQ(ToNative("C:/etc/../tmp"), "/tmp");
  EXPECT_EQ(ToNative("/tmp"), std::nullopt);
  EXPECT_EQ(ToNative("E:/x"), std::nullopt);
  MapDrive('E', "/srv/e/");
  EXPECT_EQ(ToNative("e:/x/y"), "/srv/e/x/y");
  EXPECT_EQ(ToNative("E:/../.."), "/srv/e");
  EXPECT_EQ(FromNative("/srv/e/x"), "E:/x");
  // "/srv/else" starts with the text "/srv/e" but not with that whole component, so it falls back
  // to C: instead of becoming "E:/lse".
  EXPECT_EQ(FromNative("/srv/else"), "C:/srv/else");
  EXPECT_EQ(MappedDrives(), (std::vector<char>{'C', 'E'}));
  MapDrive('E', "");
  EXPECT_EQ(ToNative("E:/x"), std::nullopt);
}

}  // namespace
}  // namespace nv::platform
