// A browser session beside pages of another origin (access_browser.mjs) in
// headless Chromium against the real binary. The console is reached at
// 127.0.0.1 (the loopback login) and at 127.0.0.2 (a real login), which needs
// a network namespace of its own where 127.0.0.2 is a source address.
// playwright-core is looked up in NV_NODE_MODULES, else in the checkout's
// node_modules; screenshots go to NV_SCREENSHOT_DIR (default: the test's
// folder, kept with NV_KEEP_TEST_DIR).
#include <gtest/gtest.h>

#include <iostream>

#include "browser/browser_harness.h"
#include "console_harness.h"

namespace {

namespace fs = std::filesystem;
using contest::json;

TEST(AccessBrowserTest, PagesOfAnotherOriginCannotActThroughTheBrowser) {
  NV_BROWSER_DRIVER(driver);
  NV_ADMIN_PASSWORD(password);
  NV_SECOND_LOOPBACK_ADDRESS();

  contest::Service svc;
  svc.StartWith([](json& cfg) { cfg["admin"]["loAuthLogin"] = true; });
  ASSERT_TRUE(svc.Running()) << svc.Output();

  const std::string port = std::to_string(svc.port());
  EXPECT_TRUE(driver.Passes("access_browser.mjs",
                            {"http://127.0.0.1:" + port, "http://127.0.0.2:" + port, password, driver.Screenshots(svc.Dir())},
                            svc));
  const json cfg = svc.Config();
  std::vector<std::string> names;
  for (const auto& u : cfg["user"]) names.push_back(u["username"].get<std::string>());
  EXPECT_NE(std::find(names.begin(), names.end(), "friend"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "mallory"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "mallory2"), names.end());
  EXPECT_TRUE(contest::WaitUntil(
      [&] { return svc.Output().find("refused POST /add-userinfo from another origin(http://127.0.0.2:") != std::string::npos; }));
}

}  // namespace
