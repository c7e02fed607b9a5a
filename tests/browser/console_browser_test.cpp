// The console's frame, login and action-log pages in headless Chromium
// (console_browser.mjs) against the real binary. playwright-core is looked up
// in NV_NODE_MODULES, else in the checkout's node_modules; screenshots go to
// NV_SCREENSHOT_DIR (default: the test's folder, kept with NV_KEEP_TEST_DIR).
#include <gtest/gtest.h>

#include <iostream>

#include "browser_driver.h"
#include "console_harness.h"

namespace {

namespace fs = std::filesystem;
using contest::json;

const bool kOwnNetwork = contest::EnterOwnNetwork();

TEST(ConsoleBrowserTest, LoginMenuActionLogAndMarkupNames) {
  NV_BROWSER_DRIVER(driver);
  const char* password = std::getenv("NV_DEFAULT_ADMIN_PASSWORD");
  ASSERT_TRUE(password && *password);
  std::cout << (kOwnNetwork ? "in a network namespace of its own\n" : "on the machine's network\n");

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

  auto [rc, out] = driver.Run("console_browser.mjs", {"http://127.0.0.1:" + std::to_string(svc.port()), password,
                                                     markup, "markup123", driver.Screenshots(svc.Dir())});
  EXPECT_EQ(rc, 0) << out << "\n" << svc.Output();
  EXPECT_TRUE(svc.Logged("admin", "admin login success"));
  EXPECT_TRUE(svc.Logged(markup, markup + " login success"));
}

}  // namespace
