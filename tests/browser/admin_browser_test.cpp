// The administration pages in headless Chromium (admin_browser.mjs) against
// the real binary with the fixture version service and download server.
// playwright-core is looked up in NV_NODE_MODULES, else in the checkout's
// node_modules; screenshots go to NV_SCREENSHOT_DIR (default: the test's
// folder, kept with NV_KEEP_TEST_DIR).
#include <gtest/gtest.h>

#include <iostream>

#include "admin_harness.h"

namespace {

using admintest::Console;
using admintest::Quote;
namespace fs = std::filesystem;

TEST(AdminBrowserTest, AccountsSettingsAndUpgrade) {
  const char* src = std::getenv("NV_SOURCE_DIR");
  const char* key = std::getenv("NV_UPGRADE_SIGNING_KEY");
  ASSERT_TRUE(src && key && *key);
  const char* own = std::getenv("NV_NODE_MODULES");
  const std::string modules = own != nullptr ? own : std::string(src) + "/node_modules";
  if (!fs::exists(modules + "/playwright-core")) GTEST_SKIP() << "playwright-core is not installed";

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

  const char* shotEnv = std::getenv("NV_SCREENSHOT_DIR");
  const std::string shots = shotEnv ? shotEnv : console.Dir().string();
  fs::create_directories(shots);
  const std::string cmd = "NODE_PATH=" + Quote(modules) + " node " +
                          Quote(std::string(src) + "/tests/browser/admin_browser.mjs") + " " +
                          Quote("http://127.0.0.1:" + std::to_string(console.port())) + " admin123 " + Quote(shots) +
                          " " + Quote(console.Files().string()) + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out << "\n" << console.Output();
  std::cout << out;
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
