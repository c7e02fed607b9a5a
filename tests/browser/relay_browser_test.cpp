// The directory-service row of the settings page in headless Chromium
// (relay_browser.mjs) against the real binary. playwright-core is looked up in
// NV_NODE_MODULES, else in the checkout's node_modules; screenshots go to
// NV_SCREENSHOT_DIR (default: the test's folder, kept with NV_KEEP_TEST_DIR).
#include <gtest/gtest.h>

#include <iostream>

#include "browser_driver.h"
#include "console_harness.h"

namespace {

namespace fs = std::filesystem;
using contest::json;

const bool kOwnNetwork = contest::EnterOwnNetwork();

TEST(RelayBrowserTest, DirectoryServiceRow) {
  NV_BROWSER_DRIVER(driver);
  const char* password = std::getenv("NV_DEFAULT_ADMIN_PASSWORD");
  ASSERT_TRUE(password && *password);
  std::cout << (kOwnNetwork ? "in a network namespace of its own\n" : "on the machine's network\n");

  contest::Service svc;
  const int dirPort = contest::FreePort();
  svc.StartDefault();
  ASSERT_TRUE(svc.Running()) << svc.Output();

  auto [rc, out] = driver.Run("relay_browser.mjs", {"http://127.0.0.1:" + std::to_string(svc.port()), password,
                                                   std::to_string(dirPort), driver.Screenshots(svc.Dir())});
  EXPECT_EQ(rc, 0) << out << "\n" << svc.Output();
  json br = svc.Config()["BRServer"];
  EXPECT_EQ(br["port"], dirPort);
  EXPECT_EQ(br["token"], "browserTok01");
  EXPECT_EQ(br["status"], false);
}

}  // namespace
