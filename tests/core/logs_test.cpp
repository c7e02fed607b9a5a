/*
 * Checks the log from the single file writer up to the logger that feeds several outputs. The
 * fixture drives FileLogWriter with a clock the test sets, so rotation by day, line count and size
 * can be provoked without waiting. The WriterQueue tests block or race the writer thread to check
 * order, the line limit and the count of dropped lines. The QuillLogger tests capture standard
 * output and call Flush before they read it, because the lines must be out by then. The remaining
 * tests cover the caller tag and the cutting of long texts.
 */
#include "core/logs/logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/io/file_util.h"
#include "log_capture.h"
#include "wait_until.h"

namespace logs {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read looks empty here, so tests that need to know whether a file exists
// ask fs::exists.
std::string Slurp(const fs::path& p) {
  auto r = base::ReadFile(p.string());
  return r.ok() ? *r : "";
}

// Counts line feeds, so a last line without one is not included.
int CountLines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// A local time stamp at a given calendar day.
std::time_t At(int year, int mon, int day, int hour, int min) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  // Lets mktime decide whether daylight saving time applies on that day. A fixed value could shift
  // the hour, and near midnight the day as well.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Gives a test its own folder and a clock in now_. Assigning to now_ moves the time for writers
// that already exist, since they read it through the fixture.
class FileLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("nv_logs_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "log");
    now_ = At(2021, 3, 5, 14, 7);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The clock function captures this, so a writer must not outlive the fixture. File names in the
  // config are resolved against dir_. The result of Init goes to init_, overwriting the one of an
  // earlier Make, and the writer is returned even when Init failed.
  std::unique_ptr<FileLogWriter> Make(const std::string& config) {
    auto w = std::make_unique<FileLogWriter>(dir_.string(), [this] { return now_; });
    init_ = w->Init(config);
    return w;
  }
  fs::path Log() const { return dir_ / "log" / "console.txt"; }

  fs::path dir_;
  std::time_t now_;
  base::Status init_;
};

TEST_F(FileLogTest, LineLayout) {
  auto w = Make(R"({"filename": "log/console.txt"})");
  ASSERT_TRUE(init_.ok()) << init_.text;
  // The text as the logger dispatches it: caller tag, level tag, message.
  ASSERT_TRUE(w->WriteMsg("[log:userLog.SendUserLog(58)] [I] username:admin, content:admin login success", 6).ok());
  ASSERT_TRUE(w->WriteMsg("ends in a line feed\n", 6).ok());
  // The writer puts the stamp in front and adds one line feed of its own. A message that already
  // ends in one therefore leaves an empty line behind it.
  EXPECT_EQ(Slurp(Log()),
            "2021/03/05 14:07:00 [log:userLog.SendUserLog(58)] [I] username:admin, content:admin login success\n"
            "2021/03/05 14:07:00 ends in a line feed\n\n");
}

TEST_F(FileLogTest, SetUpErrors) {
  Make("{}");
  EXPECT_EQ(init_.text, "jsonconfig must have filename");
  // The quoted "3" is a text, and the writer's config does not convert it to a number.
  Make(R"({"filename": "log/x", "maxlines": "3"})");
  EXPECT_FALSE(init_.ok());
  // The writer does not create a missing folder; opening the file fails and Init reports it.
  Make(R"({"filename": "nofolder/x"})");
  EXPECT_FALSE(init_.ok());
  Make("{not json");
  EXPECT_FALSE(init_.ok());
}

TEST_F(FileLogTest, CountersStartFromAnExistingFile) {
  std::string text;
  // Each line is 49 characters and a line feed, so ten lines make the 500 bytes expected below.
  for (int i = 0; i < 10; ++i) text += std::string(49, 'x') + "\n";
  std::ofstream(Log()) << text;
  auto w = Make(R"({"filename": "log/console.txt"})");
  EXPECT_EQ(w->CurLines(), 10);
  EXPECT_EQ(w->CurSize(), 500);
  w->WriteMsg("abc", 6);
  EXPECT_EQ(w->CurLines(), 11);
  // The size counter adds the message length plus a fixed 24, here 500 + 3 + 24 = 527. It is not
  // the exact file size: the 20-byte stamp and the line feed add 21.
  EXPECT_EQ(w->CurSize(), 500 + 3 + 24);
  EXPECT_EQ(CountLines(Slurp(Log())), 11);  // appended, old lines kept
}

TEST_F(FileLogTest, RotatesAtTheLineLimit) {
  auto w = Make(R"({"filename": "log/console.txt", "maxlines": 3, "daily": false})");
  for (int i = 1; i <= 4; ++i) w->WriteMsg("line " + std::to_string(i), 6);
  const fs::path copy = dir_ / "log" / "console.txt.2021-03-05.001";
  const std::string old = Slurp(copy);
  EXPECT_EQ(CountLines(old), 3);
  EXPECT_NE(old.find("line 3"), std::string::npos);
  EXPECT_NE(Slurp(Log()).find("line 4"), std::string::npos);
  EXPECT_EQ(CountLines(Slurp(Log())), 1);
}

TEST_F(FileLogTest, RotatesAtTheSizeLimitAndTakesTheNextFreeNumber) {
  std::ofstream(dir_ / "log" / "console.txt.2021-03-05.001") << "earlier\n";
  auto w = Make(R"({"filename": "log/console.txt", "maxsize": 30, "daily": false})");
  // The message passes the limit of 30 by itself but is still written whole, since a rotation
  // happens only ahead of a line.
  w->WriteMsg("0123456789", 6);  // counts 34 bytes: the next line rotates
  w->WriteMsg("second", 6);
  EXPECT_EQ(Slurp(dir_ / "log" / "console.txt.2021-03-05.001"), "earlier\n");
  // Number 001 is taken by the earlier copy, which must not be overwritten, so the search goes on
  // to 002.
  EXPECT_NE(Slurp(dir_ / "log" / "console.txt.2021-03-05.002").find("0123456789"), std::string::npos);
  EXPECT_NE(Slurp(Log()).find("second"), std::string::npos);
}

TEST_F(FileLogTest, DailyRotationComparesDaysOfTheMonth) {
  now_ = At(2021, 3, 5, 23, 59);
  auto w = Make(R"({"filename": "log/console.txt"})");
  w->WriteMsg("late", 6);
  now_ = At(2021, 3, 6, 0, 1);
  w->WriteMsg("next day", 6);
  // The copy is named after the day of the rotation, 6 March, although the line in it was written
  // on the 5th.
  EXPECT_NE(Slurp(dir_ / "log" / "console.txt.2021-03-06.001").find("late"), std::string::npos);
  EXPECT_NE(Slurp(Log()).find("next day"), std::string::npos);
  // The same day of a later month, with no line in between: no rotation.
  now_ = At(2021, 4, 6, 10, 0);
  // Only the day number is compared. The last line was written on 6 March and this one on 6 April,
  // so 6 equals 6 and the file goes on.
  w->WriteMsg("a month on", 6);
  EXPECT_FALSE(fs::exists(dir_ / "log" / "console.txt.2021-04-06.001"));
  // Rotation switched off.
  auto off = Make(R"({"filename": "log/other.txt", "rotate": false, "maxlines": 1})");
  // With rotate off, the limit of one line has no effect and both lines end up in the same file.
  off->WriteMsg("a", 6);
  off->WriteMsg("b", 6);
  EXPECT_EQ(CountLines(Slurp(dir_ / "log" / "other.txt")), 2);
}

TEST_F(FileLogTest, AllNumbersTakenKeepsAppendingWithoutCounting) {
  // Occupies the numbers 001 to 999, the whole range the writer tries for one day.
  for (int k = 1; k <= 999; ++k) {
    char name[64];
    std::snprintf(name, sizeof name, "console.txt.2021-03-05.%03d", k);
    std::ofstream(dir_ / "log" / name) << "";
  }
  auto w = Make(R"({"filename": "log/console.txt", "maxlines": 1, "daily": false})");
  w->WriteMsg("one", 6);
  ::testing::internal::CaptureStderr();
  // The file already holds its one allowed line, so a rotation is due and finds no free number.
  // The complaint goes to standard error and the line is appended anyway, but the counter stays at
  // 1 while the file has two lines.
  w->WriteMsg("two", 6);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "FileLogWriter(\"log/console.txt\"): Rotate: Cannot find free log number to rename log/console.txt\n\n");
  EXPECT_EQ(w->CurLines(), 1);
  EXPECT_EQ(CountLines(Slurp(Log())), 2);
}

TEST_F(FileLogTest, RotationDeletesOldCopiesByAge) {
  // Sets the modification time back by whole days plus a minute, so a file lies clearly past its
  // age and not on the boundary.
  auto age = [](const fs::path& p, int days) {
    utimbuf t{};
    t.actime = t.modtime = std::time(nullptr) - days * 86400 - 60;
    utime(p.c_str(), &t);
  };
  // A copy in a folder below the log's own is expected to go too, so the deletion has to search
  // subfolders.
  fs::create_directories(dir_ / "log" / "sub");
  const fs::path oldCopy = dir_ / "log" / "console.txt.2021-01-01.001";
  const fs::path oldBelow = dir_ / "log" / "sub" / "console.txt.2021-01-02.001";
  const fs::path youngCopy = dir_ / "log" / "console.txt.2021-03-04.001";
  const fs::path otherName = dir_ / "log" / "keep.txt";
  for (const auto& p : {oldCopy, oldBelow, youngCopy, otherName}) std::ofstream(p) << "x";
  age(oldCopy, 3);
  age(oldBelow, 3);
  age(youngCopy, 1);
  age(otherName, 30);
  // The ages above are set from the real clock, so the writer's clock has to be the real one as
  // well; the fixture's date in 2021 would not fit them.
  now_ = std::time(nullptr);
  auto w = Make(R"({"filename": "log/console.txt", "maxlines": 1, "maxdays": 2})");
  // Has to follow Make, which opens the file and so creates it.
  age(Log(), 30);  // the open file is never deleted
  w->WriteMsg("a", 6);
  w->WriteMsg("b", 6);  // rotates and starts the deletion
  // The deletion runs on the log's own thread, in no set order: wait for both files.
  nvtest::WaitUntil([&] { return !fs::exists(oldCopy) && !fs::exists(oldBelow); });
  EXPECT_FALSE(fs::exists(oldCopy));
  EXPECT_FALSE(fs::exists(oldBelow));
  // Checked only after the two old copies are gone. The young copy is one day old against a limit
  // of two, and keep.txt is old enough but does not carry the log's name.
  EXPECT_TRUE(fs::exists(youngCopy));
  EXPECT_TRUE(fs::exists(otherName));
  EXPECT_TRUE(fs::exists(Log()));
}

TEST(QuillLoggerTest, AdaptersLevelsAndTags) {
  QuillLogger lg;
  EXPECT_EQ(lg.SetLogger("smtpx", "").text, "logs: unknown adaptername \"smtpx\" (forgotten Register?)");
  // The console is a known adapter but has not been set on this logger yet, so removing it is
  // answered like an unknown name.
  EXPECT_EQ(lg.DelLogger("console").text, "logs: unknown adaptername \"console\" (forgotten Register?)");
  ::testing::internal::CaptureStdout();
  // A failing adapter setup is reported twice: in the returned status and as a line on standard
  // output.
  EXPECT_FALSE(lg.SetLogger("file", "{}").ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "logs.QuillLogger.SetLogger: jsonconfig must have filename\n");
  ASSERT_TRUE(lg.SetLogger("console", "").ok());
  lg.EnableFuncCallDepth(true);
  // Lets warnings and anything more severe through; the informational and debug lines below are
  // dropped.
  lg.SetLevel(LevelWarning);
  ::testing::internal::CaptureStdout();
  lg.Log(LevelInformational, nullptr, "dropped");
  lg.Log(LevelDebug, nullptr, "dropped");
  lg.Log(LevelWarning, nullptr, "warned");
  lg.Log(LevelError, nullptr, "failed");
  lg.Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(coretest::StripStamps(out), "[???:(0)] [W] warned\n[???:(0)] [E] failed\n");
  // Equal width for the eight levels keeps the messages aligned after the tag.
  for (int level = 0; level <= 7; ++level) EXPECT_EQ(LevelTag(level).size(), 4u);
}

TEST(QuillLoggerTest, ConsoleAndFileBothWrite) {
  fs::path dir = fs::temp_directory_path() / ("nv_logs_both_" + std::to_string(getpid()));
  fs::create_directories(dir);
  QuillLogger lg;
  lg.SetLogger("console", "");
  // The file adapter's path is relative to the executable's folder.
  std::string rel = fs::relative(dir / "both.txt", fs::canonical("/proc/self/exe").parent_path()).string();
  ASSERT_TRUE(lg.SetLogger("file", R"({"filename": ")" + rel + R"("})").ok());
  ::testing::internal::CaptureStdout();
  lg.Log(LevelError, nullptr, "to both");
  lg.Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[E] to both"), std::string::npos);
  EXPECT_NE(Slurp(dir / "both.txt").find("[E] to both"), std::string::npos);
  fs::remove_all(dir);
}

TEST(WriterQueueTest, BatchesKeepTheirOrderAndTheLimitCountsTheirLines) {
  // The limit of 8 counts lines, not jobs, so a batch of five uses up five places.
  WriterQueue q(8);
  std::mutex mu;
  std::vector<std::string> written;  // guarded by mu
  // The text is captured by value because the job runs later on the writer's thread, when the
  // argument is gone; mu and written outlive the queue's work.
  auto line = [&](std::string text) {
    return [&, text] {
      std::lock_guard lock(mu);
      written.push_back(text);
    };
  };
  auto batch = [&](std::string prefix) {
    // The queue tells the job how many leading lines it accepted, and the job must write no more
    // than those.
    return [&, prefix](size_t kept) {
      std::lock_guard lock(mu);
      for (size_t i = 0; i < kept; ++i) written.push_back(prefix + std::to_string(i));
    };
  };
  // The writer holds on to a first job, so the queue fills behind it.
  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(q.Push([&] {
    inside.set_value();
    released.wait();
  }));
  // Waits until the writer has taken the first job out of the queue. Otherwise that job could
  // still occupy one of the eight places and the counts below would vary.
  inside.get_future().wait();
  EXPECT_TRUE(q.Push(line("a")));
  EXPECT_EQ(q.PushBatch(5, batch("b")), 5u);  // 6 of 8 lines taken
  EXPECT_TRUE(q.Push(line("c")));
  EXPECT_EQ(q.PushBatch(4, batch("d")), 1u);  // only the leading line fits
  EXPECT_EQ(q.PushBatch(3, batch("e")), 0u);  // full: nothing queued
  EXPECT_FALSE(q.Push(line("f")));
  // Three lines of d, three of e and the single f were refused.
  EXPECT_EQ(q.Dropped(), 3u + 3u + 1u);
  // Must come before Drain: the writer is still waiting inside the first job, and Drain would wait
  // for it without end.
  release.set_value();
  q.Drain();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(written, (std::vector<std::string>{"a", "b0", "b1", "b2", "b3", "b4", "c", "d0"}));
    written.clear();
  }
  // Room again once written; a batch larger than the whole limit keeps its head.
  EXPECT_EQ(q.PushBatch(20, batch("g")), 8u);
  // Returns once the queued jobs have run, so written holds the complete result.
  q.Drain();
  std::lock_guard lock(mu);
  ASSERT_EQ(written.size(), 8u);
  EXPECT_EQ(written.front(), "g0");
  EXPECT_EQ(written.back(), "g7");
  // The count is never reset: the 7 from before and the 12 refused from the batch of 20 make 19.
  EXPECT_EQ(q.Dropped(), 7u + 12u);
}

// Nothing but the queue's own wake-ups and pauses brings the lines out (no
// Drain): single lines that find the writer idle, a stream from two threads
// that it takes while it pauses, and a single line once the stream is over.
TEST(WriterQueueTest, LinesComeOutWithoutADrainWhetherTheWriterIdlesOrStreams) {
  // Large enough for everything pushed here, so no Push may be refused and the totals are exact.
  WriterQueue q(1024);
  std::mutex mu;
  std::vector<int> written;  // guarded by mu
  auto line = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      written.push_back(n);
    };
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return written.size();
  };
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(q.Push(line(i)));
    // Waiting for each line before pushing the next lets the queue run empty in between, so each
    // push has to wake an idle writer.
    ASSERT_TRUE(nvtest::WaitUntil([&] { return count() == static_cast<size_t>(i + 1); }));
  }
  auto stream = [&](int from) {
    for (int i = from; i < from + 200; ++i) EXPECT_TRUE(q.Push(line(i)));
  };
  // The number ranges 100 to 299 and 1000 to 1199 do not overlap, so a number tells which thread
  // queued it. With the five single lines this makes 405.
  std::thread a(stream, 100), b(stream, 1000);
  a.join();
  b.join();
  ASSERT_TRUE(nvtest::WaitUntil([&] { return count() == 405u; }));
  ASSERT_TRUE(q.Push(line(5000)));
  ASSERT_TRUE(nvtest::WaitUntil([&] { return count() == 406u; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(written.back(), 5000);
  // Each thread's lines in the order it queued them.
  int last_a = 99, last_b = 999;
  for (int n : written) {
    if (n >= 100 && n < 300) {
      EXPECT_EQ(n, ++last_a);
    } else if (n >= 1000 && n < 1200) {
      EXPECT_EQ(n, ++last_b);
    }
  }
}

TEST(QuillLoggerTest, BatchLinesStayTogetherInOrderWithTheirTagsAndLevels) {
  QuillLogger lg;
  ASSERT_TRUE(lg.SetLogger("console", "").ok());
  lg.EnableFuncCallDepth(true);
  lg.SetLevel(LevelWarning);
  // The two locations are taken on separate lines, so their tags differ in the line number and
  // show that a batch keeps the tag of the individual line.
  const auto one = std::source_location::current();
  const auto two = std::source_location::current();
  const std::string t1 = "[" + CallerTag(one) + "] ", t2 = "[" + CallerTag(two) + "] ";
  ::testing::internal::CaptureStdout();
  lg.Log(LevelError, &one, "before");
  const LogLine lines[] = {
      {LevelWarning, &one, "first"}, {LevelInformational, &two, "dropped by level"},
      {LevelError, &two, "second"},  {LevelWarning, nullptr, "untagged"},
      {LevelWarning, &one, "third"},
  };
  // The informational line is filtered out of the middle of the batch without breaking up the
  // rest, and the entry with a null location gets the placeholder tag.
  lg.LogBatch(lines);
  lg.Log(LevelError, &two, "after");
  lg.LogBatch(std::span<const LogLine>(lines, 1));  // a batch of one is a plain line
  // An empty batch writes nothing; the expected output ends with the line before it.
  lg.LogBatch({});
  lg.Flush();
  EXPECT_EQ(coretest::StripStamps(::testing::internal::GetCapturedStdout()),
            t1 + "[E] before\n" + t1 + "[W] first\n" + t2 + "[E] second\n[???:(0)] [W] untagged\n" + t1 +
                "[W] third\n" + t2 + "[E] after\n" + t1 + "[W] first\n");
}

TEST(CallerTagTest, NamesPackageFunctionAndLine) {
  struct Case {
    const char* sig;
    const char* want;
  };
  // Return types, parameters, template notes and lambda suffixes are cut away, and :: becomes a
  // dot. A function outside a named namespace gets the package main, an anonymous namespace inside
  // a named one vanishes, and a leading nv is dropped, while a class name stays, as in
  // conn.Conn.Close.
  for (const Case& c : {
           Case{"void userLog::SendUserLog(int64_t, std::string_view, std::string_view)", "userLog.SendUserLog"},
           Case{"int main()", "main.main"},
           Case{"void {anonymous}::OpenProgramLog()", "main.OpenProgramLog"},
           Case{"void nvInit::{anonymous}::Walk(const string&, bool, int64_t, int64_t)", "nvInit.Walk"},
           Case{"nvInit::StartService()::<lambda()>", "nvInit.StartService"},
           Case{"std::vector<std::pair<int, int> > oper::List(int) const", "oper.List"},
           Case{"void conn::Conn::Close()", "conn.Conn.Close"},
           Case{"void userLog::Send(int, fmt::v9::format_string<A0, Args ...>, A0&&) [with A0 = int&]", "userLog.Send"},
           Case{"void nv::platform::Foo()", "platform.Foo"},
       }) {
    SCOPED_TRACE(c.sig);
    EXPECT_EQ(QualifiedFunction(c.sig), c.want);
  }
  auto here = std::source_location::current();
  // The tag is the file's name without its extension, the package, the function and the line. The
  // function here is the TestBody method of the class that the TEST macro generates from both test
  // names.
  EXPECT_EQ(CallerTag(here), "logs_test:logs.CallerTagTest_NamesPackageFunctionAndLine_Test.TestBody(" +
                                 std::to_string(here.line()) + ")");
}

TEST(CutTextTest, LongTextsAreCutOnACharacterBoundaryAndSaySo) {
  // The limit applies to the text that is kept; the note about the cut comes on top of it. For ten
  // bytes and a limit of 4, four are kept and the note says 6.
  EXPECT_EQ(CutText("short", 8), "short");
  EXPECT_EQ(CutText("abcdefghij", 4), "abcd...(6 bytes cut)");
  // "é" is two bytes: a cut inside it keeps neither.
  EXPECT_EQ(CutText("abc\xc3\xa9z", 4), "abc...(3 bytes cut)");
  const std::string huge(16 << 20, 'n');
  // The note takes at most 23 bytes here, as 16 MiB has eight digits, so an allowance of 32 is
  // enough.
  EXPECT_LT(CutText(huge, kMaxLineBytes).size(), kMaxLineBytes + 32);
}

}  // namespace
}  // namespace logs
