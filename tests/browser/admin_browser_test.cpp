// The administration pages in headless Chromium (admin_browser.mjs) against
// the real binary with the fixture version service and download server.
// playwright-core is looked up in NV_NODE_MODULES, else in the checkout's
// node_modules; screenshots go to NV_SCREENSHOT_DIR (default: the test's
// folder, kept with NV_KEEP_TEST_DIR).
#include <gtest/gtest.h>

#include <iostream>

#include "admin_harness.h"
#include "browser/browser_harness.h"

namespace {

using admintest::Console;
namespace fs = std::filesystem;

TEST(AdminBrowserTest, AccountsSettingsAndUpgrade) {
  NV_BROWSER_DRIVER(driver);
  const char* key = std::getenv("NV_UPGRADE_SIGNING_KEY");
  ASSERT_TRUE(key && *key);

  Console console;
  console.Start();
  ASSERT_TRUE(console.Running()) << console.Output();
  admintest::WriteText(console.Files() / "version.txt", "v9.9.9");
  ASSERT_EQ(console.Get("/check-version").Json()["errCode"], "0");
  // A signed release; the script lets its download and its unpacking go on
  // once it has seen the about page show each step.
  admintest::WriteText(console.Svc() / "ReadMe.txt", "old readme");
  console.Release("norvane-linux-v9.9.9.tar.gz", {"norvane/ReadMe.txt=new readme"});
  admintest::WriteText(console.Files() / "norvane-linux-v9.9.9.tar.gz.hold", "");
  admintest::WriteText(console.Files() / "tar.hold", "");

  EXPECT_TRUE(driver.Passes("admin_browser.mjs",
                            {"http://127.0.0.1:" + std::to_string(console.port()), "admin123",
                             driver.Screenshots(console.Dir()), console.Files().string()},
                            console));
  EXPECT_TRUE(console.Logged(1, "admin", "add user(webuser) success"));
  EXPECT_TRUE(console.Logged(1, "webuser", "webuser login success"));
  EXPECT_EQ(console.Config()["log"]["level"], "warn");
  EXPECT_TRUE(fs::exists(console.Svc() / "upgrade.lock"));
  EXPECT_EQ(admintest::ReadText(console.Svc() / "ReadMe.txt"), "new readme");
  EXPECT_EQ(admintest::ReadText(console.Svc() / "ReadMe.txt.nv"), "old readme");
}

}  // namespace

int main(int argc, char** argv) {
  admintest::IsolateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
