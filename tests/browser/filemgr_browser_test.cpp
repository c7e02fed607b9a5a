// The file-manager pages in headless Chromium, from the real binary: the
// desktop list and the phone page, driven by filemgr_browser.mjs through
// playwright-core. Screenshots go to NV_SCREENSHOT_DIR (default: the test's
// own folder, removed afterwards unless NV_KEEP_TEST_DIR is set). playwright-core
// is looked up in NV_NODE_MODULES, else in the checkout's node_modules.
#include <gtest/gtest.h>

#include <cstdlib>

#include "browser_driver.h"
#include "write_harness.h"

namespace {

TEST(FileManagerBrowser, DesktopAndPhonePages) {
  NV_BROWSER_DRIVER(driver);
  writetest::Service svc;
  svc.Start([](writetest::json&) {});
  ASSERT_TRUE(svc.Running()) << svc.Output();
  writetest::WriteText(svc.Native("list/docs/report.txt"), "report");
  writetest::WriteText(svc.Native("list/big.bin"), "abc");
  writetest::WriteText(svc.Native("list/small.bin"), "a");
  writetest::WriteText(svc.Native("list/hit-one.txt"), "ab");
  // The loopback login makes the browser the administrator "nologin".
  auto [rc, out] = driver.Run("filemgr_browser.mjs", {svc.Url(""), svc.Win("list"), driver.Screenshots(svc.Dir())});
  EXPECT_EQ(rc, 0) << out << "\n--- service ---\n" << svc.Output();
}

}  // namespace
