// The WebDAV page in headless Chromium (webdav_browser.mjs) against the real
// binary. playwright-core comes from NV_NODE_MODULES, else the checkout's
// node_modules; screenshots go to NV_SCREENSHOT_DIR (default: the test's
// folder, kept with NV_KEEP_TEST_DIR).
#include <gtest/gtest.h>

#include <iostream>

#include "console_harness.h"

namespace {

namespace fs = std::filesystem;
using contest::Quote;
using json = contest::json;
using namespace std::chrono_literals;

const bool kOwnNetwork = contest::EnterOwnNetwork();

TEST(WebdavBrowserTest, WebdavPage) {
  const char* src = std::getenv("NV_SOURCE_DIR");
  const char* pw = std::getenv("NV_DEFAULT_ADMIN_PASSWORD");
  ASSERT_TRUE(src && pw);
  const char* own = std::getenv("NV_NODE_MODULES");
  const std::string modules = own != nullptr ? own : std::string(src) + "/node_modules";
  if (!fs::exists(modules + "/playwright-core")) GTEST_SKIP() << "playwright-core is not installed";

  contest::Service svc;
  const fs::path folder = svc.Dir() / "carol";
  fs::create_directories(folder);
  const int dav_port = contest::FreePort();
  svc.StartWith([&](json& cfg) {
    cfg["dav"] = {{"port", dav_port}, {"flag", false}, {"protocol", "https"}};
    cfg["user"] = json::array({{{"username", "carol"}, {"password", e2e::Md5("Carol-Pass-1")}, {"IsAdmin", false},
                                {"webdavSwitch", false}, {"webdavDir", folder.string()}}});
  });

  const char* shotEnv = std::getenv("NV_SCREENSHOT_DIR");
  const std::string shots = shotEnv ? shotEnv : svc.Dir().string();
  fs::create_directories(shots);
  const std::string cmd = "NODE_PATH=" + Quote(modules) + " node " +
                          Quote(std::string(src) + "/tests/browser/webdav_browser.mjs") + " " +
                          Quote("http://127.0.0.1:" + std::to_string(svc.port())) + " " + Quote(pw) + " " +
                          Quote(shots) + " " + std::to_string(dav_port) + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out << "\n" << svc.Output();
  std::cout << out;
  const json cfg = svc.Config();
  EXPECT_EQ(cfg["dav"]["flag"], false);
  EXPECT_EQ(cfg["dav"]["protocol"], "http");
  EXPECT_EQ(cfg["dav"]["port"], dav_port);
  EXPECT_FALSE(contest::Reachable(dav_port));
}

}  // namespace
