/*
 * Checks the text that log calls produce, read back through a LogCapture that lives as long as the
 * test needs it. Stamps are stripped where a whole line is compared; elsewhere the tests search
 * for a fragment. The repeat filter is driven by a clock the test sets, so no test waits for real
 * time.
 */
#include "core/nvlog/nvlog.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "log_capture.h"

namespace nvlog {
namespace {

// Counts matches that do not overlap. The needle must not be empty, or the position would never
// advance.
int CountOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = 0; (p = hay.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

TEST(NvlogTest, LinesCarryTheCallersTag) {
  coretest::LogCapture cap;
  // Must stay directly above the Info call, whose line number is expected in the tag.
  const int line = __LINE__ + 1;
  Info("main begin, version={}", "v2.2.0-beta1");
  EXPECT_EQ(coretest::StripStamps(cap.Text()), "[nvlog_test:nvlog.NvlogTest_LinesCarryTheCallersTag_Test.TestBody(" +
                                                   std::to_string(line) + ")] [I] main begin, version=v2.2.0-beta1\n");
}

TEST(NvlogTest, BatchIsWrittenWhenItGoesInTheOrderOfItsLines) {
  coretest::LogCapture cap("info");
  const auto here = std::source_location::current();
  // All batch lines are given the same location, so they share this tag instead of carrying the
  // lines of their Add calls.
  const std::string tag = "[" + CallerTag(here) + "] ";
  int infoLine = 0;
  {
    Batch batch;
    batch.Add(kLevelWarn, {"not receive name:", "e1", ", ip:", "10.0.0.1", " heartbeat"}, here);
    batch.Add(kLevelDebug, {"above the level"}, here);
    // The parts are joined without a separator, and an empty part adds nothing.
    batch.Add(kLevelError, {"success(warnning:", "", " unexist)"}, here);
    infoLine = __LINE__ + 1;
    Info("written first");  // the batch is still held
    batch.Write();
    // Added after Write and never written by hand: the end of the scope writes it.
    batch.Add(kLevelInfo, {"after ", "a write"}, here);
  }
  EXPECT_EQ(coretest::StripStamps(cap.Text()),
            "[nvlog_test:nvlog.NvlogTest_BatchIsWrittenWhenItGoesInTheOrderOfItsLines_Test.TestBody(" +
                std::to_string(infoLine) + ")] [I] written first\n" + tag +
                "[W] not receive name:e1, ip:10.0.0.1 heartbeat\n" + tag + "[E] success(warnning: unexist)\n" + tag +
                "[I] after a write\n");
}

TEST(NvlogTest, LevelNames) {
  struct Case {
    const char* name;
    bool info, debug, warn;
  };
  // Unknown names, other letter cases and the empty name all act as warn.
  for (const Case& c : {Case{"debug", true, true, true}, Case{"info", true, false, true},
                        Case{"warn", false, false, true}, Case{"error", false, false, false},
                        Case{"WARN", false, false, true}, Case{"trace", false, false, true},
                        Case{"", false, false, true}}) {
    SCOPED_TRACE(c.name);
    coretest::LogCapture cap(c.name);
    int calls = 0;
    auto counted = [&calls] {
      ++calls;
      return "x";
    };
    Debug("d {}", counted());
    Info("i");
    Warn("w");
    Error("e");
    const std::string t = cap.Text();
    EXPECT_EQ(t.find("[I] i") != std::string::npos, c.info);
    EXPECT_EQ(t.find("[D] d x") != std::string::npos, c.debug);
    EXPECT_EQ(t.find("[W] w") != std::string::npos, c.warn);
    EXPECT_NE(t.find("[E] e"), std::string::npos);
  }
}

TEST(NvlogTest, ConsoleThenFileWritesToBoth) {
  InitLog("console", "ignored", "debug", 3);
  coretest::LogCapture cap;
  ::testing::internal::CaptureStdout();
  Warn("both {}", 1);
  // Flushed before the captured output is taken, so that the line is in it.
  nvlog::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[W] both 1"), std::string::npos);
  EXPECT_NE(cap.Text().find("[W] both 1"), std::string::npos);
}

TEST(NvlogTest, CacheLogFiltersRepeatsForFiveSeconds) {
  coretest::LogCapture cap;
  // Static, so that a lambda without captures can read it.
  static int64_t now = 1'000'000'000'000;
  SetCacheLogClock([] { return now; });
  const int64_t s = 1'000'000'000;
  // The five seconds run from the last line written, not from the last repeat. The text is written
  // at 0, dropped at 1 and 4.9, written at 5, dropped at 9 and written at 10. Counted from the
  // last repeat, the one at 5 would be dropped.
  for (int64_t t : {0 * s, 1 * s, 49 * s / 10, 5 * s, 9 * s, 10 * s}) {
    now = 1'000'000'000'000 + t;
    CacheLog(3, "null", "repeated text");
  }
  CacheLog(1, "null", "another text");
  // A level outside the known ones is logged as a warning.
  CacheLog(9, "null", "odd level");
  CacheLog(0, "null", "percent %d stays");
  // Takes the test's clock out again, so that later tests do not run on its frozen time.
  SetCacheLogClock(nullptr);
  const std::string t = cap.Text();
  EXPECT_EQ(CountOf(t, "[E] repeated text"), 3);  // at 0, 5 and 10 seconds
  EXPECT_EQ(CountOf(t, "[I] another text"), 1);
  EXPECT_EQ(CountOf(t, "[W] odd level"), 1);
  EXPECT_EQ(CountOf(t, "[D] percent %d stays"), 1);
  EXPECT_NE(t.find("[nvlog:nvlog.CacheLog("), std::string::npos);
}

TEST(NvlogTest, GetPanicInfoLogsOnlyAFailure) {
  coretest::LogCapture cap;
  // No exception is being handled here, so there is nothing to log.
  GetPanicInfo();
  EXPECT_EQ(cap.Text(), "");
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    GetPanicInfo();
  }
  const std::string t = cap.Text();
  EXPECT_EQ(CountOf(t, "[E] --------------------------\n"), 2);
  EXPECT_NE(t.find("[E] 恢复运行：boom"), std::string::npos) << t;
  EXPECT_NE(t.find("[E] 堆栈信息："), std::string::npos);
  EXPECT_NE(t.find("[nvlog:nvlog.GetPanicInfo("), std::string::npos);
  // An empty exception pointer counts as no failure, and the log stays as it was.
  GetPanicInfo(std::exception_ptr());
  EXPECT_EQ(cap.Text(), t);
}

}  // namespace
}  // namespace nvlog
