// Every console page at 1366, 800 and 390 px in headless Chromium, from the
// real binary (pages_browser.mjs through playwright-core): nothing lies under
// the menu bar, every control can be clicked, styles and scripts load from
// /static/ under nested routes too. Screenshots go to NV_SCREENSHOT_DIR (the
// build tree's screenshots/pages for ctest), else the test's own folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "browser/browser_harness.h"
#include "write_harness.h"

namespace {

TEST(PagesBrowser, NothingUnderTheMenuBarAndEveryControlClickable) {
  NV_BROWSER_DRIVER(driver);
  writetest::Service svc;
  svc.Start([](writetest::json&) {});
  ASSERT_TRUE(svc.Running()) << svc.Output();
  writetest::WriteText(svc.Native("pages/docs/report.txt"), "report");
  writetest::WriteText(svc.Native("pages/photo.jpg"), "jpg");
  writetest::WriteText(svc.Native("pages/notes.txt"), "notes");
  EXPECT_TRUE(driver.Passes("pages_browser.mjs", {svc.Url(""), svc.Win("pages"), driver.Screenshots(svc.Dir())}, svc));
}

}  // namespace
