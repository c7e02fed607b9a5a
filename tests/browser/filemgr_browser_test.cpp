// The file-manager pages in headless Chromium, from the real binary: the
// desktop list, the phone page and the desktop list of a long folder, driven
// by filemgr_browser.mjs through playwright-core. Screenshots go to
// NV_SCREENSHOT_DIR (default: the test's own folder, removed afterwards unless
// NV_KEEP_TEST_DIR is set). playwright-core is looked up in NV_NODE_MODULES,
// else in the checkout's node_modules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "browser/browser_harness.h"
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
  // The long folder: 1,500 entries, more than the page puts in before its
  // first paint, and names that mark-up escapes, in the listing and in a search.
  const char* kinds[] = {"txt", "jpg", "docx", "pdf", "zip", "mp4", "bin", "xls", "ppt", "mp3"};
  for (int i = 0; i < 1500; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "long/entry-%04d.%s", i, kinds[i % 10]);
    writetest::WriteText(svc.Native(name), std::string(i % 50, 'x'));
  }
  for (const char* odd : {"long/a&b <c> \"d\" 'e'.txt", "long/100% & more.doc", "long/&amp; literal.pdf",
                          "long/line\nbreak.txt", "long/sub & co/inner & deep.txt", "long/sub & co/x<y>/&.mp4"})
    writetest::WriteText(svc.Native(odd), "odd");
  // The loopback login makes the browser the administrator "nologin".
  EXPECT_TRUE(driver.Passes("filemgr_browser.mjs",
                            {svc.Url(""), svc.Win("list"), driver.Screenshots(svc.Dir()), svc.Win("long")}, svc));
}

}  // namespace
