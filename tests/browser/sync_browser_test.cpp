// The sync and node pages in headless Chromium (sync_browser.mjs) against two
// copies of the real binary: a task is added on one, runs after its restart
// and pushes a small tree to the other's peer file API. playwright-core
// comes from NV_NODE_MODULES, else the checkout's node_modules; screenshots
// go to NV_SCREENSHOT_DIR (default: the test's folder).
#include <gtest/gtest.h>

#include <iostream>

#include "sync_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace synctest;

const bool kOwnNetwork = e2e::EnterOwnNetwork();

std::pair<int, std::string> RunScript(const std::string& args) {
  const char* src = std::getenv("NV_SOURCE_DIR");
  const char* own = std::getenv("NV_NODE_MODULES");
  const std::string modules = own != nullptr ? own : std::string(src) + "/node_modules";
  return e2e::RunCommand("NODE_PATH=" + Quote(modules) + " node " +
                         Quote(std::string(src) + "/tests/browser/sync_browser.mjs") + " " + args + " 2>&1");
}

TEST(SyncBrowserTest, SyncAndNodePages) {
  const char* src = std::getenv("NV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const char* own = std::getenv("NV_NODE_MODULES");
  const std::string modules = own != nullptr ? own : std::string(src) + "/node_modules";
  if (!fs::exists(modules + "/playwright-core")) GTEST_SKIP() << "playwright-core is not installed";

  Node peer("nvsync-bpeer"), node("nvsync-bnode");
  peer.StartNode();
  ASSERT_EQ(peer.Post("/update-syncToken", "-d password=peerpass1")["errCode"], 0);
  node.StartNode();
  ASSERT_EQ(node.Post("/add-nodeMgmt", "-d addr=" + peer.Base() + " -d username=peer -d password=peerpass1")["errCode"], 0);
  const fs::path local = node.Dir() / "src", remote = peer.Dir() / "dst";
  e2e::WriteText(local / "a.txt", "a");
  e2e::WriteText(local / "d/b.txt", "bb");
  e2e::WriteText(local / "d/e/c.txt", "ccc");
  fs::create_directories(remote);

  const char* shotEnv = std::getenv("NV_SCREENSHOT_DIR");
  const std::string shots = shotEnv ? shotEnv : node.Dir().string();
  fs::create_directories(shots);
  const std::string common = Quote(shots) + " " + Quote(Win(local)) + " " + Quote(peer.Base()) + " " +
                             Quote(Win(remote)) + " 3";
  auto [rc1, out1] = RunScript(Quote(node.Base()) + " add " + common);
  std::cout << out1;
  ASSERT_EQ(rc1, 0) << out1 << node.Output();
  node.Restart();
  auto [rc2, out2] = RunScript(Quote(node.Base()) + " run " + common);
  std::cout << out2;
  EXPECT_EQ(rc2, 0) << out2 << node.Output();
  EXPECT_EQ(e2e::ReadText(remote / "d/e/c.txt"), "ccc");
  json nodes = node.Config()["nodeData"];
  EXPECT_EQ(nodes.size(), 2u);
}

}  // namespace
