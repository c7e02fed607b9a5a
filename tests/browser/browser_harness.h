// What every headless-Chromium test needs around its tests/browser script:
// playwright-core (NV_NODE_MODULES, else the checkout's node_modules), the
// browser itself, the screenshot folder (NV_SCREENSHOT_DIR, else a folder the
// test names), the node command that runs the script and the verdict on its
// run, with the service's output beside the script's when it failed.
//
//   TEST(PageBrowser, Rows) {
//     NV_BROWSER_DRIVER(driver);  // skips when playwright-core or Chromium is missing
//     ...start the service svc...
//     EXPECT_TRUE(driver.Passes("page_browser.mjs", {svc.Url(""), driver.Screenshots(svc.Dir())}, svc));
//   }
// Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e_harness.h"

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

  // Runs the script as Run does; a failure says what it printed and what
  // `service` (anything with an Output()) wrote by then.
  template <class Service>
  ::testing::AssertionResult Passes(const std::string& script, const std::vector<std::string>& args,
                                    const Service& service) const {
    auto [rc, out] = Run(script, args);
    if (rc == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << script << " exited with " << rc << "\n"
                                         << out << "\n--- service ---\n"
                                         << service.Output();
  }
};

}  // namespace e2e

// Declares `name` as the driver; ends the test when NV_SOURCE_DIR is unset
// (a fault of the build) and skips it when the browser pieces are missing.
#define NV_BROWSER_DRIVER(name)                                           \
  const ::e2e::BrowserDriver name = ::e2e::BrowserDriver::Find();          \
  ASSERT_FALSE(name.source.empty()) << "NV_SOURCE_DIR is not set";         \
  if (!name.missing.empty()) GTEST_SKIP() << name.missing

// Declares `name` as the administrator's password of the build; ends the
// test when the build gave none.
#define NV_ADMIN_PASSWORD(name)                               \
  const std::string name = ::e2e::AdminPassword();             \
  ASSERT_FALSE(name.empty()) << "NV_DEFAULT_ADMIN_PASSWORD is not set"

// Makes 127.0.0.2 a source address of the test's own network namespace, so
// that the console sees a browser there as another machine (a real login,
// not the loopback one); skips the test where it has no namespace of its own.
#define NV_SECOND_LOOPBACK_ADDRESS()                                                      \
  if (!::e2e::kIsolated) GTEST_SKIP() << "needs a network namespace of its own";          \
  ASSERT_EQ(std::system("ip route replace local 127.0.0.2 dev lo src 127.0.0.2 table local"), 0)
