// The sync and node pages in headless Chromium (sync_browser.mjs) against two
// copies of the real binary: a task is added on one, runs at once and pushes
// a small tree to the other's peer file API, paired by the token saved on
// the other's page; its 停止 and 启动 act on it. playwright-core
// comes from NV_NODE_MODULES, else the checkout's node_modules; screenshots
// go to NV_SCREENSHOT_DIR (default: the test's folder).
#include <gtest/gtest.h>

#include "browser_driver.h"
#include "sync_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace synctest;

const bool kOwnNetwork = e2e::EnterOwnNetwork();

TEST(SyncBrowserTest, SyncAndNodePages) {
  NV_BROWSER_DRIVER(driver);

  Node peer("nvsync-bpeer"), node("nvsync-bnode");
  peer.StartNode();
  node.StartNode();
  const fs::path local = node.Dir() / "src", remote = peer.Dir() / "dst";
  e2e::WriteText(local / "a.txt", "a");
  e2e::WriteText(local / "d/b.txt", "bb");
  e2e::WriteText(local / "d/e/c.txt", "ccc");
  fs::create_directories(remote);

  const std::string shots = driver.Screenshots(node.Dir());
  auto args = [&](const std::string& step) {
    return std::vector<std::string>{node.Base(), step, shots, Win(local), peer.Base(), Win(remote), "3"};
  };
  // The peer's token typed on its page, the same secret as the task's
  // password on the other: they pair, the peer registered nowhere.
  std::vector<std::string> token = args("token");
  token[0] = peer.Base();
  auto [rc0, out0] = driver.Run("sync_browser.mjs", token);
  ASSERT_EQ(rc0, 0) << out0 << peer.Output();
  auto [rc1, out1] = driver.Run("sync_browser.mjs", args("add"));
  ASSERT_EQ(rc1, 0) << out1 << node.Output();
  auto [rc2, out2] = driver.Run("sync_browser.mjs", args("run"));
  EXPECT_EQ(rc2, 0) << out2 << node.Output();
  EXPECT_EQ(e2e::ReadText(remote / "d/e/c.txt"), "ccc");
  json nodes = node.Config()["nodeData"];
  EXPECT_EQ(nodes.size(), 1u);  // the one added on the node page
}

}  // namespace
