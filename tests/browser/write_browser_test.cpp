// The file manager's write controls in headless Chromium, from the real
// binary: write_filemgr_test.mjs drives the desktop and phone pages through
// playwright-core as the loopback administrator. Screenshots go to
// NV_SCREENSHOT_DIR (default: the test's own folder, removed afterwards
// unless NV_KEEP_TEST_DIR is set). playwright-core is looked up in
// NV_NODE_MODULES, else in the checkout's node_modules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "write_harness.h"

namespace {

TEST(WriteBrowser, UploadCreateRenameMoveDelete) {
  const char* src = std::getenv("NV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const char* own = std::getenv("NV_NODE_MODULES");
  const std::string modules = own != nullptr ? own : std::string(src) + "/node_modules";
  if (!std::filesystem::exists(modules + "/playwright-core")) GTEST_SKIP() << "playwright-core is not installed";
  writetest::Service svc;
  svc.Start([](writetest::json&) {});
  ASSERT_TRUE(svc.Running()) << svc.Output();
  std::filesystem::create_directories(svc.Native("target"));
  const char* keep = std::getenv("NV_SCREENSHOT_DIR");
  const std::string shots = keep != nullptr ? keep : svc.Dir() + "/shots";
  std::filesystem::create_directories(shots);
  const std::string cmd = "NODE_PATH=" + writetest::Sh(modules) + " node " +
                          writetest::Sh(std::string(src) + "/tests/browser/write_filemgr_test.mjs") + " " +
                          writetest::Sh(svc.Url("")) + " " + writetest::Sh(svc.Native("target")) + " " +
                          writetest::Sh(svc.Win("target")) + " " + writetest::Sh(svc.Dir() + "/picks") + " " +
                          writetest::Sh(shots) + " 2>&1";
  auto [rc, out] = writetest::RunCommand(cmd);
  EXPECT_EQ(rc, 0) << out << "\n--- service ---\n" << svc.Output();
  std::cout << out;
}

}  // namespace
