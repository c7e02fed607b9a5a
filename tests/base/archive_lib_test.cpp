// libarchive is opened by the soname the build found; a missing library or
// one without the functions fails with a message that names it.
#include "base/io/archive_lib.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace nv::base {
namespace {

TEST(ArchiveLibTest, LoadsByNameOrSaysWhyNot) {
  std::string error;
  const ArchiveLib* shared = Archive(&error);
  ASSERT_NE(shared, nullptr) << error;
  struct archive* a = shared->write_new();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(shared->write_set_format_zip(a), ARCHIVE_OK);
  shared->write_free(a);

  struct Case { const char* soname; const char* says; };
  for (const Case& c : {Case{"libnv-no-such-archive-library.so.1", "cannot load libnv-no-such-archive-library.so.1: "},
                        Case{"libz.so.1", "libz.so.1 has no function archive_error_string"}}) {
    SCOPED_TRACE(c.soname);
    std::string why;
    EXPECT_EQ(LoadArchiveLib(c.soname, &why), nullptr);
    EXPECT_TRUE(why.starts_with(c.says)) << why;
  }
}

}  // namespace
}  // namespace nv::base
