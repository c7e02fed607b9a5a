// The settings page's loopback-login row (fileService_browser.mjs) in headless
// Chromium against the real binary. The browser logs in at 127.0.0.2, which
// needs a network namespace of its own where 127.0.0.2 is a source address;
// the loopback user is asked for from 127.0.0.1. playwright-core is looked
// up in NV_NODE_MODULES, else in the checkout's node_modules; screenshots go
// to NV_SCREENSHOT_DIR (default: the test's folder).
#include <gtest/gtest.h>

#include "browser/browser_harness.h"
#include "console_harness.h"

namespace {

using contest::json;

TEST(FileServiceBrowserTest, LoopbackLoginSwitchesOffAndOnFromTheSettingsPage) {
  NV_BROWSER_DRIVER(driver);
  NV_ADMIN_PASSWORD(password);
  NV_SECOND_LOOPBACK_ADDRESS();

  contest::Service svc;
  svc.StartWith([](json& cfg) { cfg["admin"]["loAuthLogin"] = true; });
  ASSERT_TRUE(svc.Running()) << svc.Output();

  const std::string port = std::to_string(svc.port());
  EXPECT_TRUE(driver.Passes("fileService_browser.mjs",
                            {"http://127.0.0.2:" + port, "http://127.0.0.1:" + port, password, driver.Screenshots(svc.Dir())},
                            svc));
  EXPECT_EQ(svc.Config()["admin"]["loAuthLogin"], true);
  EXPECT_TRUE(svc.Logged("admin", "stop lo(127.0.0.1) auth login success"));
  EXPECT_TRUE(svc.Logged("admin", "start lo(127.0.0.1) auth login success"));
}

}  // namespace
