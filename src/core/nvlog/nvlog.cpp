/*
 * Passes the program's log lines to one shared logger, which is pointed at the console or at a
 * file described by a small JSON text. Lines arrive singly through Write, collected in a Batch, or
 * through CacheLog, which drops recent repeats. The exception helpers turn a failure and the
 * current call stack into text and log both as errors.
 */
#include "core/nvlog/nvlog.h"

#include <execinfo.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "base/core/json.h"
#include "base/io/runtime.h"
#include "core/logs/logs.h"

namespace nvlog {
namespace {

constexpr int64_t kCacheLogWindowNs = 5'000'000'000;  // 5 seconds
constexpr int kMaxStackFrames = 64;

logs::QuillLogger& Logger() {
  // Built once on first use and not deleted, so lines logged during static destruction still find
  // it.
  static logs::QuillLogger* logger = [] {
    auto* l = new logs::QuillLogger();
    l->EnableFuncCallDepth(true);
    return l;
  }();
  return *logger;
}

std::mutex gLogCacheLock;
std::map<std::string, int64_t, std::less<>> gLogCache;  // guarded by gLogCacheLock
std::function<int64_t()> gCacheClock;                    // guarded by gLogCacheLock

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void WritePanic(std::string_view what, const std::source_location& at) {
  Write(kLevelError, at, "--------------------------");
  Write(kLevelError, at, fmt::format("恢复运行：{}", what));
  // StackText shows the stack of this call, not of the throw, which has been unwound by the time a
  // handler runs.
  Write(kLevelError, at, fmt::format("堆栈信息：{}", StackText()));
  Write(kLevelError, at, "--------------------------");
}

}  // namespace

bool Enabled(int level) { return Logger().Enabled(level); }

void Write(int level, const std::source_location& at, std::string_view text) { Logger().Log(level, &at, text); }

void Batch::Add(int level, std::initializer_list<std::string_view> pieces, const std::source_location& at) {
  if (!Enabled(level)) return;
  // Offsets, not views, are kept because text_ can move as it grows. Pieces "ab" and "cde" in an
  // empty batch give begin 0 and size 5; the next line begins at 5.
  const size_t begin = text_.size();
  for (std::string_view p : pieces) text_.append(p);
  lines_.push_back({level, at, begin, text_.size() - begin});
}

void Batch::Write() {
  if (lines_.empty()) return;
  std::vector<logs::LogLine> lines;
  lines.reserve(lines_.size());
  for (const Line& l : lines_) lines.push_back({l.level, &l.at, std::string_view(text_).substr(l.begin, l.size)});
  // The lines point into text_ and lines_, so both are cleared only after this call.
  Logger().LogBatch(lines);
  lines_.clear();
  text_.clear();
}

void InitLog(std::string_view kind, std::string_view file, std::string_view level, int64_t days) {
  // A `days` of 7 becomes a maxdays of 6.
  SetLogFile(kind, file, days - 1);
  SetLogLevel(level);
}

void SetLogFile(std::string_view kind, std::string_view file, int64_t maxdays) {
  if (kind == "console") {
    Logger().SetLogger("console", "");
    return;
  }
  std::string config = "{\"filename\": ";
  base::JsonAppendString(config, file);
  config += ", \"maxdays\": " + std::to_string(maxdays) + "}";
  Logger().SetLogger("file", config);
}

void Flush() { Logger().Flush(); }

void SetLogLevel(std::string_view level) {
  // A name that matches none of those below leaves warn in force.
  int n = kLevelWarn;
  if (level == "info") n = kLevelInfo;
  if (level == "warn") n = kLevelWarn;
  if (level == "debug") n = kLevelDebug;
  if (level == "error") n = kLevelError;
  Logger().SetLevel(n);
}

void CacheLog(int64_t level, std::string_view user, std::string_view text) {
  (void)user;
  std::lock_guard lock(gLogCacheLock);
  const int64_t now = gCacheClock ? gCacheClock() : SteadyNanos();
  auto it = gLogCache.find(text);
  // The text alone is the key, whatever the level or user. The stored time moves only when a line
  // is written: the same text at 0, 3 and 6 seconds is written, dropped, written.
  if (it != gLogCache.end() && now - it->second < kCacheLogWindowNs) return;
  switch (level) {
    case 0: Debug("{}", text); break;
    case 1: Info("{}", text); break;
    case 2: Warn("{}", text); break;
    case 3: Error("{}", text); break;
    default: Warn("{}", text); break;
  }
  if (it != gLogCache.end()) {
    it->second = now;
  } else {
    gLogCache.emplace(std::string(text), now);
  }
}

void SetCacheLogClock(std::function<int64_t()> nowNanos) {
  std::lock_guard lock(gLogCacheLock);
  gCacheClock = std::move(nowNanos);
}

void GetPanicInfo() {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return;
  GetPanicInfo(ep);
}

void GetPanicInfo(std::exception_ptr failure) {
  if (!failure) return;
  // current() is evaluated here, so the lines carry this function's position, not the caller's.
  WritePanic(FailureText(failure), std::source_location::current());
}

std::string FailureText(std::exception_ptr failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string CallerTag(const std::source_location& at) { return logs::CallerTag(at); }

std::string StackText() {
  void* frames[kMaxStackFrames];
  int n = backtrace(frames, kMaxStackFrames);
  // backtrace_symbols returns one malloc'd block, so freeing the outer pointer releases the
  // strings too; when it returns null, each frame prints as "?".
  std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += '\n';
    out += names ? names.get()[i] : "?";
  }
  return out;
}

}  // namespace nvlog
