// The program log of every subsystem. One process-wide leveled logger writes
// each line as "YYYY/MM/DD hh:mm:ss [file:package.Function(line)] [I] text";
// the caller tag names the code that called Error/Warn/Info/Debug, captured
// with std::source_location where the format string is written:
//
//   nvlog::Info("main begin, version={}", header::gVersion);
//
// Format strings use the fmt library's "{}" placeholders and are checked at
// compile time; a text from elsewhere goes in as an argument ("{}", text),
// never as the format. A line above the configured level costs one
// comparison: nothing is formatted. Lines logged before the first InitLog
// reach no output. Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace nvlog {

// Levels of the program log: the lower, the more severe.
inline constexpr int kLevelError = 3;
inline constexpr int kLevelWarn = 4;
inline constexpr int kLevelInfo = 6;
inline constexpr int kLevelDebug = 7;

// A format string together with the place where it was written.
template <class... Args>
struct FormatAt {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location at = std::source_location::current())  // NOLINT: implicit
      : fmt(s), loc(at) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};
template <class... Args>
using Format = FormatAt<std::type_identity_t<Args>...>;

// True when a line of `level` would be written now.
bool Enabled(int level);
// Writes one already formatted text at `level` with the tag of `at`.
void Write(int level, const std::source_location& at, std::string_view text);

// Lines gathered while their writer holds a lock of its own, written when
// it is released: Write (or the destructor) hands them to the log's thread
// together, in order, with one queue operation. Texts go into one buffer of
// the batch; a line above the configured level costs one comparison.
class Batch {
 public:
  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { Write(); }

  // One line at `level`: the pieces joined, tagged with `at`.
  void Add(int level, std::initializer_list<std::string_view> pieces, const std::source_location& at);
  void Write();

 private:
  struct Line {
    int level;
    std::source_location at;
    size_t begin, size;
  };
  std::string text_;
  std::vector<Line> lines_;
};

template <class... Args>
void Error(Format<Args...> f, Args&&... args) {
  if (Enabled(kLevelError)) Write(kLevelError, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <class... Args>
void Warn(Format<Args...> f, Args&&... args) {
  if (Enabled(kLevelWarn)) Write(kLevelWarn, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <class... Args>
void Info(Format<Args...> f, Args&&... args) {
  if (Enabled(kLevelInfo)) Write(kLevelInfo, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <class... Args>
void Debug(Format<Args...> f, Args&&... args) {
  if (Enabled(kLevelDebug)) Write(kLevelDebug, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}

// Sets the output and the level from the log settings: kind "console" (exactly)
// adds the console output, any other kind a file output on `file` (relative to
// the executable's directory) whose rotated copies go after days-1 days; the
// level names "debug", "info", "warn", "error" (exactly) give 7, 6, 4, 3, any
// other text 4. An output of the other kind set earlier stays, so every line
// then goes to both. Set-up failures are printed on standard output.
void InitLog(std::string_view kind, std::string_view file, std::string_view level, int64_t days);
void SetLogFile(std::string_view kind, std::string_view file, int64_t maxdays);
void SetLogLevel(std::string_view level);
// Waits until every line logged before is written (at most 5 seconds): lines
// are written by the log's own thread, never by the caller.
void Flush();

// Writes `text` unchanged unless the same text was written through CacheLog
// less than 5 seconds ago. Level 0 writes Debug, 1 Info, 2 Warn, 3 Error and
// any other level Warn. `user` is not used.
void CacheLog(int64_t level, std::string_view user, std::string_view text);

// Call in a catch block on a task's way out: when an exception is being
// handled, writes the four Error lines (dashes, "恢复运行：" with the failure,
// "堆栈信息：" with the call stack, dashes) and swallows it; outside a catch
// block it writes nothing. The second form takes the failure explicitly (a
// coroutine's completion handler); a null pointer writes nothing.
void GetPanicInfo();
void GetPanicInfo(std::exception_ptr failure);

// Replaces the clock of CacheLog's filter (nanoseconds of a steady clock);
// an empty function restores the real one. For tests.
void SetCacheLogClock(std::function<int64_t()> nowNanos);

// The text of a failure: what() of a std::exception, else "unknown failure".
std::string FailureText(std::exception_ptr failure);

// The tag text "file:package.Function(line)" of a call site (for tests and the
// few places that log on behalf of another site).
std::string CallerTag(const std::source_location& at);
// The call stack of the current thread as text, one frame a line.
std::string StackText();

}  // namespace nvlog
