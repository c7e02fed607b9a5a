// The sync and node pages in headless Chromium (sync_browser.mjs) against two
// copies of the real binary: a task is added on one, runs at once and pushes
// a small tree to the other's peer file API, paired by the token saved on
// the other's page; its 停止 and 启动 act on it. playwright-core
// comes from NV_NODE_MODULES, else the checkout's node_modules; screenshots
// go to NV_SCREENSHOT_DIR (default: the test's folder).
#include <gtest/gtest.h>

#include "browser/browser_harness.h"
#include "sync_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace synctest;

TEST(SyncBrowserTest, SyncAndNodePages) {
  NV_BROWSER_DRIVER(driver);

  Node peer("nvsync-bpeer"), node("nvsync-bnode");
  peer.StartNode();
  node.StartNode();
  const fs::path local = node.Dir() / "src", remote = peer.Dir() / "dst";
  WriteNestedFiles(local);
  fs::create_directories(remote);

  const std::string shots = driver.Screenshots(node.Dir());
  auto args = [&](const std::string& step) {
    return std::vector<std::string>{node.Base(), step, shots, Win(local), peer.Base(), Win(remote), "3"};
  };
  // The peer's token typed on its page, the same secret as the task's
  // password on the other: they pair, the peer registered nowhere.
  std::vector<std::string> token = args("token");
  token[0] = peer.Base();
  ASSERT_TRUE(driver.Passes("sync_browser.mjs", token, peer));
  ASSERT_TRUE(driver.Passes("sync_browser.mjs", args("add"), node));
  EXPECT_TRUE(driver.Passes("sync_browser.mjs", args("run"), node));
  EXPECT_EQ(e2e::ReadText(remote / "d/e/c.txt"), "ccc");
  json nodes = node.Config()["nodeData"];
  EXPECT_EQ(nodes.size(), 1u);  // the one added on the node page
}

}  // namespace
