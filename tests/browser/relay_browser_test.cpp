// The directory-service row of the settings page in headless Chromium
// (relay_browser.mjs) against the real binary. playwright-core is looked up in
// NV_NODE_MODULES, else in the checkout's node_modules; screenshots go to
// NV_SCREENSHOT_DIR (default: the test's folder, kept with NV_KEEP_TEST_DIR).
#include <gtest/gtest.h>

#include <iostream>

#include "browser/browser_harness.h"
#include "console_harness.h"

namespace {

namespace fs = std::filesystem;
using contest::json;

TEST(RelayBrowserTest, DirectoryServiceRow) {
  NV_BROWSER_DRIVER(driver);
  NV_ADMIN_PASSWORD(password);
  std::cout << (e2e::kIsolated ? "in a network namespace of its own\n" : "on the machine's network\n");

  contest::Service svc;
  const int dirPort = contest::FreePort();
  svc.StartDefault();
  ASSERT_TRUE(svc.Running()) << svc.Output();

  EXPECT_TRUE(driver.Passes("relay_browser.mjs",
                            {svc.Url(""), password, std::to_string(dirPort), driver.Screenshots(svc.Dir())}, svc));
  json br = svc.Config()["BRServer"];
  EXPECT_EQ(br["port"], dirPort);
  EXPECT_EQ(br["token"], "browserTok01");
  EXPECT_EQ(br["status"], false);
}

}  // namespace
