// Every console page at 1366, 800 and 390 px in headless Chromium, from the
// real binary (pages_browser.mjs through playwright-core): nothing lies under
// the menu bar, every control can be clicked, styles and scripts load from
// /static/ under nested routes too. Screenshots go to NV_SCREENSHOT_DIR (the
// build tree's screenshots/pages for ctest), else the test's own folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "write_harness.h"

namespace {

TEST(PagesBrowser, NothingUnderTheMenuBarAndEveryControlClickable) {
  const char* src = std::getenv("NV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const char* own = std::getenv("NV_NODE_MODULES");
  const std::string modules = own != nullptr ? own : std::string(src) + "/node_modules";
  if (!std::filesystem::exists(modules + "/playwright-core") || !std::filesystem::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "playwright-core or chromium is not installed";
  writetest::Service svc;
  svc.Start([](writetest::json&) {});
  ASSERT_TRUE(svc.Running()) << svc.Output();
  writetest::WriteText(svc.Native("pages/docs/report.txt"), "report");
  writetest::WriteText(svc.Native("pages/photo.jpg"), "jpg");
  writetest::WriteText(svc.Native("pages/notes.txt"), "notes");
  const char* keep = std::getenv("NV_SCREENSHOT_DIR");
  const std::string shots = keep != nullptr ? keep : svc.Dir();
  std::filesystem::create_directories(shots);
  const std::string cmd = "NODE_PATH=" + writetest::Sh(modules) + " node " +
                          writetest::Sh(std::string(src) + "/tests/browser/pages_browser.mjs") + " " +
                          writetest::Sh(svc.Url("")) + " " + writetest::Sh(svc.Win("pages")) + " " +
                          writetest::Sh(shots) + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = pclose(p);
  std::cout << out;
  EXPECT_EQ(rc, 0) << out << "\n--- service ---\n" << svc.Output();
}

}  // namespace
