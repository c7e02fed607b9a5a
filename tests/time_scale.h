// One time scale for the short timings that tests give the product
// (heartbeats, head deadlines, idle time-outs, pauses of a trickling peer):
// each is written as the value a quiet machine needs and passed through
// Scaled(), which multiplies it by NV_TIMING_SCALE from the environment
// (a number of at least 1; unset or anything else is 1). A loaded or small
// machine raises the factor (scripts/load-test and scripts/test do on two
// cores or fewer) and its tests take longer, but pass or fail alike.
//   t.ServerHeartbeatTimeout = nvtest::Scaled(400ms);
//   cfg["timeoutMs"] = nvtest::Scaled(300ms).count();
// Header-only.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

namespace nvtest {

// The factor, read once.
inline double TimeScale() {
  static const double scale = [] {
    const char* text = std::getenv("NV_TIMING_SCALE");
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    return end != text && *end == '\0' && v >= 1.0 && v <= 100.0 ? v : 1.0;
  }();
  return scale;
}

// `d` times the factor, in `d`'s own unit (rounded down).
template <class Rep, class Period>
std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration<Rep, Period>(static_cast<Rep>(static_cast<double>(d.count()) * TimeScale()));
}

}  // namespace nvtest
