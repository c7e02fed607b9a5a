// The favourites and share pages in headless Chromium, from the real binary:
// the owner's lists on the desktop and the phone, and a visitor without an
// account, driven by share_browser.mjs through playwright-core. Screenshots
// go to NV_SCREENSHOT_DIR (default: the test's own folder).
#include <gtest/gtest.h>

#include <cstdlib>

#include "browser/browser_harness.h"
#include "write_harness.h"

namespace {

TEST(ShareBrowser, OwnerAndVisitorPages) {
  NV_BROWSER_DRIVER(driver);
  writetest::Service svc;
  svc.Start([&](writetest::json& cfg) {
    cfg["admin"]["loAuthLogin"] = false;  // the visitor has no account
    writetest::WriteText(svc.Native("alice/pub/a.txt"), "hello visitor");
    writetest::WriteText(svc.Native("alice/pub/sub/b.txt"), "below");
    cfg["user"] = writetest::json::array({writetest::Account("alice", "alicepw1", svc.Win("alice"))});
  });
  ASSERT_TRUE(svc.Running()) << svc.Output();
  EXPECT_TRUE(driver.Passes("share_browser.mjs",
                            {svc.Url(""), "alice", writetest::Md5Hex("alicepw1"), svc.Win("alice/pub"),
                             svc.Win("alice/pub/a.txt"), driver.Screenshots(svc.Dir())},
                            svc));
  EXPECT_TRUE(std::filesystem::exists(svc.Native("alice/pub/from-visitor.txt")));
}

}  // namespace
