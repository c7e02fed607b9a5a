// libcurl is opened by the soname the build found; a missing library or one
// without the functions fails with a message that names it and loads nothing.
#include "base/outbound/curl_lib.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace nv::base {
namespace {

TEST(CurlLibTest, LoadsByNameOrSaysWhyNot) {
  // The process-wide table first (it stays loaded): loaded and initialised,
  // a handle can be made.
  std::string error;
  const CurlLib* shared = Curl(&error);
  ASSERT_NE(shared, nullptr) << error;
  CURL* handle = shared->easy_init();
  EXPECT_NE(handle, nullptr);
  shared->easy_cleanup(handle);

  std::unique_ptr<CurlLib> lib = LoadCurlLib(CurlSoname(), &error);
  ASSERT_NE(lib, nullptr) << error;
  EXPECT_NE(lib->url_strerror, nullptr);
  EXPECT_STREQ(lib->easy_strerror(CURLE_OK), "No error");
  struct Case { const char* soname; const char* says; };
  for (const Case& c : {Case{"libnv-no-such-http-library.so.1", "cannot load libnv-no-such-http-library.so.1: "},
                        Case{"libz.so.1", "libz.so.1 has no function curl_global_init"}}) {
    SCOPED_TRACE(c.soname);
    std::string why;
    EXPECT_EQ(LoadCurlLib(c.soname, &why), nullptr);
    EXPECT_TRUE(why.starts_with(c.says)) << why;
  }
}

}  // namespace
}  // namespace nv::base
