// The local-file and share-link pages at a narrow desktop width and on a
// phone (narrow_browser.mjs) in headless Chromium against the real binary:
// every control shows its value and can be tapped without scrolling
// sideways. The browser is the loopback administrator. playwright-core is
// looked up in NV_NODE_MODULES, else in the checkout's node_modules;
// screenshots go to NV_SCREENSHOT_DIR (default: the test's folder).
#include <gtest/gtest.h>

#include "browser/browser_harness.h"
#include "console_harness.h"

namespace {

using contest::json;
using contest::Quote;

TEST(NarrowBrowserTest, LocalFileAndShareLinkControlsFitNarrowScreens) {
  NV_BROWSER_DRIVER(driver);
  contest::Service svc;
  const std::string shared = (svc.Dir() / "shared").string();
  contest::WriteText(shared + "/a-report-with-a-long-file-name.txt", "report\n");
  svc.StartWith([&](json& cfg) {
    cfg["admin"]["loAuthLogin"] = true;
    cfg["user"] = json::array({contest::Account("nora", "nora12345", false, "C:" + shared)});
  });
  ASSERT_TRUE(svc.Running()) << svc.Output();
  // Share links of the loopback administrator: a folder and a file.
  for (const std::string& path : std::vector<std::string>{shared, shared + "/a-report-with-a-long-file-name.txt"}) {
    SCOPED_TRACE(path);
    const auto added = svc.Curl("--data-urlencode " + Quote("path=C:" + path) + " " + Quote(svc.Url("/add-shareLink")),
                                "127.0.0.1");
    ASSERT_EQ(added.Json()["errCode"], 0) << added.body;
  }
  EXPECT_TRUE(driver.Passes("narrow_browser.mjs", {svc.Url(""), driver.Screenshots(svc.Dir())}, svc));
}

}  // namespace
