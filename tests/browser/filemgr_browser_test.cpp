// The file-manager pages in headless Chromium, from the real binary: the
// desktop list and the phone page, driven by filemgr_browser.mjs through
// playwright-core. Screenshots go to NV_SCREENSHOT_DIR (default: the test's
// own folder, removed afterwards unless NV_KEEP_TEST_DIR is set). playwright-core
// is looked up in NV_NODE_MODULES, else in the checkout's node_modules.
#include <gtest/gtest.h>

#include <cstdlib>

#include "write_harness.h"

namespace {

TEST(FileManagerBrowser, DesktopAndPhonePages) {
  const char* src = std::getenv("NV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const char* own = std::getenv("NV_NODE_MODULES");
  const std::string modules = own != nullptr ? own : std::string(src) + "/node_modules";
  if (!std::filesystem::exists(modules + "/playwright-core")) GTEST_SKIP() << "playwright-core is not installed";
  writetest::Service svc;
  svc.Start([](writetest::json&) {});
  ASSERT_TRUE(svc.Running()) << svc.Output();
  writetest::WriteText(svc.Native("list/docs/report.txt"), "report");
  writetest::WriteText(svc.Native("list/big.bin"), "abc");
  writetest::WriteText(svc.Native("list/small.bin"), "a");
  writetest::WriteText(svc.Native("list/hit-one.txt"), "ab");
  const char* keep = std::getenv("NV_SCREENSHOT_DIR");
  const std::string shots = keep != nullptr ? keep : svc.Dir();
  std::filesystem::create_directories(shots);
  // The loopback login makes the browser the administrator "nologin".
  const std::string cmd = "NODE_PATH=" + writetest::Sh(modules) + " node " +
                          writetest::Sh(std::string(src) + "/tests/browser/filemgr_browser.mjs") + " " +
                          writetest::Sh(svc.Url("")) + " " + writetest::Sh(svc.Win("list")) + " " +
                          writetest::Sh(shots) + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out << "\n--- service ---\n" << svc.Output();
  std::cout << out;
}

}  // namespace
