// The favourites and share pages in headless Chromium, from the real binary:
// the owner's lists on the desktop and the phone, and a visitor without an
// account, driven by share_browser.mjs through playwright-core. Screenshots
// go to NV_SCREENSHOT_DIR (default: the test's own folder).
#include <gtest/gtest.h>

#include <cstdlib>

#include "write_harness.h"

namespace {

TEST(ShareBrowser, OwnerAndVisitorPages) {
  const char* src = std::getenv("NV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const char* own = std::getenv("NV_NODE_MODULES");
  const std::string modules = own != nullptr ? own : std::string(src) + "/node_modules";
  if (!std::filesystem::exists(modules + "/playwright-core")) GTEST_SKIP() << "playwright-core is not installed";
  writetest::Service svc;
  svc.Start([&](writetest::json& cfg) {
    cfg["admin"]["loAuthLogin"] = false;  // the visitor has no account
    writetest::WriteText(svc.Native("alice/pub/a.txt"), "hello visitor");
    writetest::WriteText(svc.Native("alice/pub/sub/b.txt"), "below");
    cfg["user"] = writetest::json::array({writetest::Account("alice", "alicepw1", svc.Win("alice"))});
  });
  ASSERT_TRUE(svc.Running()) << svc.Output();
  const char* keep = std::getenv("NV_SCREENSHOT_DIR");
  const std::string shots = keep != nullptr ? keep : svc.Dir();
  std::filesystem::create_directories(shots);
  const std::string cmd = "NODE_PATH=" + writetest::Sh(modules) + " node " +
                          writetest::Sh(std::string(src) + "/tests/browser/share_browser.mjs") + " " +
                          writetest::Sh(svc.Url("")) + " alice " + writetest::Md5Hex("alicepw1") + " " +
                          writetest::Sh(svc.Win("alice/pub")) + " " + writetest::Sh(svc.Win("alice/pub/a.txt")) + " " +
                          writetest::Sh(shots) + " 2>&1";
  auto [rc, out] = writetest::RunCommand(cmd);
  EXPECT_EQ(rc, 0) << out << "\n--- service ---\n" << svc.Output().substr(0, 20000);
  std::cout << out;
  EXPECT_TRUE(std::filesystem::exists(svc.Native("alice/pub/from-visitor.txt")));
}

}  // namespace
