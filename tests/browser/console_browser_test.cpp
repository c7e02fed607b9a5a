// The console's frame, login and action-log pages in headless Chromium
// (console_browser.mjs) against the real binary. playwright-core is looked up
// in NV_NODE_MODULES, else in the checkout's node_modules; screenshots go to
// NV_SCREENSHOT_DIR (default: the test's folder, kept with NV_KEEP_TEST_DIR).
#include <gtest/gtest.h>

#include <iostream>

#include "browser/browser_harness.h"
#include "console_harness.h"

namespace {

namespace fs = std::filesystem;
using contest::json;

TEST(ConsoleBrowserTest, LoginMenuActionLogAndMarkupNames) {
  NV_BROWSER_DRIVER(driver);
  NV_ADMIN_PASSWORD(password);
  std::cout << (e2e::kIsolated ? "in a network namespace of its own\n" : "on the machine's network\n");

  contest::Service svc;
  const std::string markup = "<b>x</b>";
  fs::create_directories(svc.Dir() / "files");
  svc.StartWith([&](json& cfg) {
    cfg["user"] = json::array({{{"username", markup},
                                {"password", contest::Md5("markup123")},
                                {"IsAdmin", false},
                                {"localFileSwitch", true},
                                {"localFileDir", "C:" + (svc.Dir() / "files").string()}}});
  });
  ASSERT_TRUE(svc.Running()) << svc.Output();

  EXPECT_TRUE(driver.Passes("console_browser.mjs",
                            {svc.Url(""), password, markup, "markup123", driver.Screenshots(svc.Dir())}, svc));
  EXPECT_TRUE(svc.Logged("admin", "admin login success"));
  EXPECT_TRUE(svc.Logged(markup, markup + " login success"));
}

}  // namespace
