// The WebDAV page in headless Chromium (webdav_browser.mjs) against the real
// binary. playwright-core comes from NV_NODE_MODULES, else the checkout's
// node_modules; screenshots go to NV_SCREENSHOT_DIR (default: the test's
// folder, kept with NV_KEEP_TEST_DIR).
#include <gtest/gtest.h>

#include "browser/browser_harness.h"
#include "console_harness.h"

namespace {

namespace fs = std::filesystem;
using json = contest::json;
using namespace std::chrono_literals;

TEST(WebdavBrowserTest, WebdavPage) {
  NV_BROWSER_DRIVER(driver);
  NV_ADMIN_PASSWORD(pw);

  contest::Service svc;
  const fs::path folder = svc.Dir() / "carol";
  fs::create_directories(folder);
  const int dav_port = contest::FreePort();
  svc.StartWith([&](json& cfg) {
    cfg["dav"] = {{"port", dav_port}, {"flag", false}, {"protocol", "https"}};
    cfg["user"] = json::array({{{"username", "carol"}, {"password", e2e::Md5("Carol-Pass-1")}, {"IsAdmin", false},
                                {"webdavSwitch", false}, {"webdavDir", folder.string()}}});
  });

  EXPECT_TRUE(driver.Passes("webdav_browser.mjs", {svc.Url(""), pw, driver.Screenshots(svc.Dir()), std::to_string(dav_port)},
                            svc));
  const json cfg = svc.Config();
  EXPECT_EQ(cfg["dav"]["flag"], false);
  EXPECT_EQ(cfg["dav"]["protocol"], "http");
  EXPECT_EQ(cfg["dav"]["port"], dav_port);
  EXPECT_FALSE(contest::Reachable(dav_port));
}

}  // namespace
