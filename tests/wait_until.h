// Waiting in tests: a condition is polled until it holds, with a generous
// bound for a sanitized build on a busy machine; never a fixed sleep.
//   EXPECT_TRUE(nvtest::WaitUntil([&] { return Reachable(port); }));
//   ASSERT_TRUE(nvtest::WaitUntil([&] { return Done(); }, 300s));
// Header-only.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace nvtest {

// How long a wait lasts unless the test names its own bound.
inline constexpr std::chrono::seconds kWaitLimit{90};

// Polls `ok` until it holds or `limit` has passed, soon at first and then
// every 50 ms at most; one last look at the end, so a slow machine never
// fails a check that holds by then. Whether it held.
template <class F>
bool WaitUntil(F&& ok, std::chrono::milliseconds limit = kWaitLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause{1};
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds{50});
  }
  return static_cast<bool>(ok());
}

}  // namespace nvtest
