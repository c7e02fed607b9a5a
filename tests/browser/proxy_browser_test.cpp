// The proxy page in headless Chromium (proxy_browser.mjs) against the real
// binary. playwright-core comes from NV_NODE_MODULES, else the checkout's
// node_modules; screenshots go to NV_SCREENSHOT_DIR (default: the test's
// folder, kept with NV_KEEP_TEST_DIR).
#include <gtest/gtest.h>

#include <iostream>

#include "browser/browser_harness.h"
#include "console_harness.h"

namespace {

namespace fs = std::filesystem;
using json = contest::json;
using namespace std::chrono_literals;

TEST(ProxyBrowserTest, ProxyPage) {
  NV_BROWSER_DRIVER(driver);
  NV_ADMIN_PASSWORD(pw);

  contest::Service svc;
  const int proxy_port = contest::FreePort(), socks_port = contest::FreePort();
  svc.StartWith([&](json& cfg) {
    cfg["proxy"] = {{"port", proxy_port}, {"username", "pageuser"}, {"password", "Page12345"}, {"switch", true}};
    cfg["socks5"] = {{"port", socks_port}, {"switch", false}};
  });
  ASSERT_TRUE(contest::WaitUntil([&] { return contest::Reachable(proxy_port); }, 60s)) << svc.Output();

  EXPECT_TRUE(driver.Passes("proxy_browser.mjs", {svc.Url(""), pw, driver.Screenshots(svc.Dir()), std::to_string(socks_port)},
                            svc));
  EXPECT_TRUE(contest::Reachable(socks_port));
  EXPECT_FALSE(contest::Reachable(proxy_port));
  EXPECT_EQ(svc.Config()["socks5"]["username"], "browser1");
  EXPECT_EQ(svc.Config()["proxy"]["switch"], false);
}

}  // namespace
