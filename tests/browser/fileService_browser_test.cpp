// The settings page's loopback-login row (fileService_browser.mjs) in headless
// Chromium against the real binary. The browser logs in at 127.0.0.2, which
// needs a network namespace of its own where 127.0.0.2 is a source address;
// the loopback user is asked for from 127.0.0.1. playwright-core is looked
// up in NV_NODE_MODULES, else in the checkout's node_modules; screenshots go
// to NV_SCREENSHOT_DIR (default: the test's folder).
#include <gtest/gtest.h>

#include "browser_driver.h"
#include "console_harness.h"

namespace {

using contest::json;

const bool kOwnNetwork = contest::EnterOwnNetwork();

TEST(FileServiceBrowserTest, LoopbackLoginSwitchesOffAndOnFromTheSettingsPage) {
  NV_BROWSER_DRIVER(driver);
  ASSERT_FALSE(contest::AdminPassword().empty());
  if (!kOwnNetwork) GTEST_SKIP() << "needs a network namespace of its own";
  ASSERT_EQ(std::system("ip route replace local 127.0.0.2 dev lo src 127.0.0.2 table local"), 0);

  contest::Service svc;
  svc.StartWith([](json& cfg) { cfg["admin"]["loAuthLogin"] = true; });
  ASSERT_TRUE(svc.Running()) << svc.Output();

  const std::string port = std::to_string(svc.port());
  auto [rc, out] = driver.Run("fileService_browser.mjs", {"http://127.0.0.2:" + port, "http://127.0.0.1:" + port,
                                                         contest::AdminPassword(), driver.Screenshots(svc.Dir())});
  EXPECT_EQ(rc, 0) << out << "\n" << svc.Output();
  EXPECT_EQ(svc.Config()["admin"]["loAuthLogin"], true);
  EXPECT_TRUE(svc.Logged("admin", "stop lo(127.0.0.1) auth login success"));
  EXPECT_TRUE(svc.Logged("admin", "start lo(127.0.0.1) auth login success"));
}

}  // namespace
