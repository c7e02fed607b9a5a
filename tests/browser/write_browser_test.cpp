// The file manager's write controls in headless Chromium, from the real
// binary: write_filemgr_test.mjs drives the desktop and phone pages through
// playwright-core as the loopback administrator. Screenshots go to
// NV_SCREENSHOT_DIR (default: the test's own folder, removed afterwards
// unless NV_KEEP_TEST_DIR is set). playwright-core is looked up in
// NV_NODE_MODULES, else in the checkout's node_modules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "browser/browser_harness.h"
#include "write_harness.h"

namespace {

TEST(WriteBrowser, UploadCreateRenameMoveDelete) {
  NV_BROWSER_DRIVER(driver);
  writetest::Service svc;
  svc.Start([](writetest::json&) {});
  ASSERT_TRUE(svc.Running()) << svc.Output();
  std::filesystem::create_directories(svc.Native("target"));
  EXPECT_TRUE(driver.Passes("write_filemgr_test.mjs",
                            {svc.Url(""), svc.Native("target"), svc.Win("target"), svc.Dir() + "/picks",
                             driver.Screenshots(svc.Dir() + "/shots")},
                            svc));
}

}  // namespace
