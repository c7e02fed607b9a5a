// What every headless-Chromium test needs before it starts the service:
// playwright-core (NV_NODE_MODULES, else the checkout's node_modules), the
// browser itself, the screenshot folder (NV_SCREENSHOT_DIR, else a folder the
// test names) and the node command that runs one tests/browser script.
//
//   TEST(PageBrowser, Rows) {
//     NV_BROWSER_DRIVER(driver);  // skips when playwright-core or Chromium is missing
//     ...start the service...
//     auto [rc, out] = driver.Run("page_browser.mjs", {url, password, driver.Screenshots(svc.Dir())});
//     EXPECT_EQ(rc, 0) << out;
//   }
// Header-only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "e2e_harness.h"

namespace e2e {

inline constexpr const char* kChromium = "/usr/bin/chromium";

struct BrowserDriver {
  std::string source;   // the checkout (NV_SOURCE_DIR); "" when unset
  std::string modules;  // the node_modules folder that holds playwright-core
  std::string missing;  // why no browser test can run here; "" when one can

  static BrowserDriver Find() {
    BrowserDriver d;
    const char* src = std::getenv("NV_SOURCE_DIR");
    if (src != nullptr) d.source = src;
    const char* own = std::getenv("NV_NODE_MODULES");
    d.modules = own != nullptr ? own : d.source + "/node_modules";
    if (!fs::exists(d.modules + "/playwright-core"))
      d.missing = "playwright-core is not installed in " + d.modules;
    else if (!fs::exists(kChromium))
      d.missing = std::string("chromium is not installed at ") + kChromium;
    return d;
  }

  // NV_SCREENSHOT_DIR, else `fallback`; made if missing.
  static std::string Screenshots(const fs::path& fallback) {
    const char* env = std::getenv("NV_SCREENSHOT_DIR");
    const std::string dir = env != nullptr ? env : fallback.string();
    fs::create_directories(dir);
    return dir;
  }

  // Runs tests/browser/<script> under node with each argument as one shell
  // word; the exit status as pclose gives it (0 for success) and the output,
  // which is also echoed for the test log.
  std::pair<int, std::string> Run(const std::string& script, const std::vector<std::string>& args) const {
    std::string cmd = "NODE_PATH=" + Quote(modules) + " node " + Quote(source + "/tests/browser/" + script);
    for (const auto& a : args) cmd += " " + Quote(a);
    auto result = RunCommand(cmd + " 2>&1");
    std::cout << result.second;
    return result;
  }
};

}  // namespace e2e

// Declares `name` as the driver; ends the test when NV_SOURCE_DIR is unset
// (a fault of the build) and skips it when the browser pieces are missing.
#define NV_BROWSER_DRIVER(name)                                           \
  const ::e2e::BrowserDriver name = ::e2e::BrowserDriver::Find();          \
  ASSERT_FALSE(name.source.empty()) << "NV_SOURCE_DIR is not set";         \
  if (!name.missing.empty()) GTEST_SKIP() << name.missing
