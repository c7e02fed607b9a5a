// The login page in headless Chromium (login_browser.mjs) against the real
// binary with the loopback login off: a login at the address /login stays
// logged in and leads to "/", a login on a page's own address brings up that
// page, and the settings page opens after either.
#include <gtest/gtest.h>

#include "browser/browser_harness.h"
#include "console_harness.h"

namespace {

TEST(LoginBrowser, LoginAtItsOwnAddressStaysLoggedIn) {
  NV_BROWSER_DRIVER(driver);
  NV_ADMIN_PASSWORD(password);
  contest::Service svc;
  svc.StartDefault();
  ASSERT_TRUE(svc.Running()) << svc.Output();
  EXPECT_TRUE(driver.Passes("login_browser.mjs", {svc.Url(""), password, driver.Screenshots(svc.Dir())}, svc));
  EXPECT_TRUE(svc.Logged("admin", "admin login success"));
}

}  // namespace
