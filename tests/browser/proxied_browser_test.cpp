// The console behind nginx ending TLS, in headless Chromium: the file
// manager's write controls (write_filemgr_test.mjs: upload, create, rename,
// move, delete, the phone page) and the settings page's updates
// (proxied_settings.mjs), every page loaded over https from the proxy and
// every request handed on to the plain console. The browser is the loopback
// administrator, as nginx connects from 127.0.0.1. Screenshots go to
// NV_SCREENSHOT_DIR (default: the test's own folder).
#include <gtest/gtest.h>

#include <cstdlib>

#include "browser/browser_harness.h"
#include "tls_proxy.h"
#include "write_harness.h"

namespace {

TEST(ProxiedBrowser, FileAndSettingsPagesThroughATlsEndingProxy) {
  NV_BROWSER_DRIVER(driver);
  writetest::Service svc;
  svc.Start([](writetest::json&) {});
  ASSERT_TRUE(svc.Running()) << svc.Output();
  e2e::TlsProxy proxy;
  ASSERT_TRUE(proxy.Start(svc.Dir() + "/nginx", svc.port())) << proxy.Errors();
  std::filesystem::create_directories(svc.Native("target"));
  const std::string shots = driver.Screenshots(svc.Dir() + "/shots");
  EXPECT_TRUE(driver.Passes("write_filemgr_test.mjs",
                            {proxy.Url(""), svc.Native("target"), svc.Win("target"), svc.Dir() + "/picks", shots}, svc))
      << proxy.Errors();
  EXPECT_TRUE(driver.Passes("proxied_settings.mjs", {proxy.Url(""), shots}, svc)) << proxy.Errors();
  EXPECT_EQ(svc.Output().find("from another origin"), std::string::npos);
}

}  // namespace
