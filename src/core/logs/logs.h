// The leveled logger behind the program log: a QuillLogger drops a message
// whose level lies above its own, puts the level tag ("[E] ", ...) and the
// caller tag in front and hands the text to each of its outputs. Outputs are
// made by adapter name: "console" (standard output) and "file" (a file rotated
// by day, size and line count, whose old rotated copies are deleted by age).
// Each output writes "YYYY/MM/DD hh:mm:ss " + text + "\n" with one write.
// Only the program log (nvlog) uses this directly.
//
// No caller ever waits on an output: QuillLogger::Log and WriteStdout put the
// line on one bounded queue that one writer thread drains (file rotation runs
// there too); QuillLogger::LogBatch puts many lines on it at once. A full
// queue drops the lines and counts them; the writer reports the count on
// standard error once it catches up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/core/status.h"

namespace logs {

inline constexpr int LevelEmergency = 0;
inline constexpr int LevelAlert = 1;
inline constexpr int LevelCritical = 2;
inline constexpr int LevelError = 3;
inline constexpr int LevelWarning = 4;
inline constexpr int LevelNotice = 5;
inline constexpr int LevelInformational = 6;
inline constexpr int LevelDebug = 7;

inline constexpr size_t kQueueLimit = 16384;  // lines waiting for the writer thread
inline constexpr size_t kMaxLineBytes = 8192;  // text of one line; the rest is cut

// `text` when it has at most `max` bytes; else its first bytes (never half a
// UTF-8 character) followed by "...(<n> bytes cut)".
std::string CutText(std::string_view text, size_t max);

// A bounded queue of write jobs and the one thread that runs them in order.
// Its limit counts lines: a job stands for one line, a batch for the lines it
// holds. The process's queue behind Enqueue is one of these, never destroyed;
// tests make their own.
class WriterQueue {
 public:
  explicit WriterQueue(size_t limit);
  ~WriterQueue();  // runs what is queued, then ends its thread
  WriterQueue(const WriterQueue&) = delete;
  WriterQueue& operator=(const WriterQueue&) = delete;

  // Queues one line's job; false when the queue is full (dropped and counted).
  bool Push(std::function<void()> job);
  // Queues `lines` lines as one job, with one lock and at most one wake-up:
  // the job is run with the number of leading lines that found room (it
  // writes those, in order); the others are dropped and counted. Answers that
  // number; at 0 nothing is queued.
  size_t PushBatch(size_t lines, std::function<void(size_t kept)> job);
  // Queues a line of text for standard output; lines queued one after the
  // other go out in one write. False when the queue is full.
  bool PushStdout(std::string_view text);
  // Waits until every job queued before the call has run, at most 5 seconds.
  // Does nothing on the writer thread.
  void Drain();
  uint64_t Dropped();

 private:
  struct Job {
    std::function<void()> line;
    std::function<void(size_t)> batch;
    size_t lines = 1;
    std::string out;  // text for standard output, when neither job is set
  };
  bool PushLocked(Job job, size_t lines, std::unique_lock<std::mutex>& lock);
  void Begin();  // with mu_ held
  void Run();

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable wake_, done_cv_;
  std::deque<Job> jobs_;            // guarded by mu_
  size_t waiting_lines_ = 0;        // guarded by mu_; the lines of jobs_
  bool stop_ = false;               // guarded by mu_
  std::thread writer_;              // started by the first job
  std::thread::id writer_id_;       // guarded by mu_
  uint64_t queued_ = 0, done_ = 0;  // guarded by mu_; jobs
  uint64_t dropped_ = 0;            // guarded by mu_; lines not yet reported
  uint64_t dropped_total_ = 0;      // guarded by mu_
  int draining_ = 0;                // guarded by mu_; callers of Drain waiting now
  // The writer waits to be woken (nothing queued, no stream of lines going
  // on); only then does a new line wake it.
  bool writer_idle_ = false;        // guarded by mu_
  std::string spare_;               // guarded by mu_; a written job's buffer, kept for the next
};

// Queues `job` for the writer thread; false when the queue is full (the job
// is dropped and counted).
bool Enqueue(std::function<void()> job);
// WriterQueue::PushBatch on the process's queue.
size_t EnqueueBatch(size_t lines, std::function<void(size_t kept)> job);
// Queues `text` to be written unchanged to standard output (the access log
// and the few lines printed there).
void WriteStdout(std::string_view text);
// Waits until every line queued before the call is written, at most 5
// seconds (before an exit, and for tests). Does nothing on the writer thread.
void DrainQueue();
// Lines dropped on a full queue since the start.
uint64_t DroppedLines();

// "[M] ", "[A] ", "[C] ", "[E] ", "[W] ", "[N] ", "[I] ", "[D] "; "" outside 0-7.
std::string_view LevelTag(int level);

// The operations of every output. WriteMsg writes the text when `level` is at
// most the output's own level.
class LoggerInterface {
 public:
  virtual ~LoggerInterface() = default;
  virtual void Destroy() = 0;
  virtual void Flush() = 0;
  virtual base::Status Init(std::string_view config) = 0;
  virtual base::Status WriteMsg(std::string_view msg, int level) = 0;
};

using loggerType = std::function<std::unique_ptr<LoggerInterface>()>;

// Adds an adapter; a name registered twice stops the process with
// "logs: Register called twice for provider <name>". "console" and "file" are
// registered before main runs.
void Register(const std::string& name, loggerType make);

// Puts the local date and time in front of each text and writes the line with
// one write() under a lock of its own.
class LineWriter {
 public:
  explicit LineWriter(int fd = -1) : fd_(fd) {}
  // Writes the line to `fd`; -1 drops it. Fails with the system's error text.
  base::Status WriteLine(std::string_view text, std::time_t when);
  void SetFd(int fd);
  int fd() const;
  // Holds the writer's lock (lines wait) while a rotation swaps the file.
  std::unique_lock<std::mutex> Hold() { return std::unique_lock(mu_); }
  void SetFdHeld(int fd);

 private:
  mutable std::mutex mu_;
  int fd_;  // guarded by mu_
  // The stamp of the last second written and the line buffer, reused: lines
  // of one second share one time formatting; guarded by mu_.
  std::time_t stamp_when_ = -1;
  std::string stamp_;
  std::string line_;
};

// One line of a batch: its level, its call site (null for none) and its text.
struct LogLine {
  int level;
  const std::source_location* at;
  std::string_view text;
};

class QuillLogger {
 public:
  QuillLogger();  // NewLogger: level 7, caller tags off, no outputs
  ~QuillLogger();  // waits for its queued lines

  // Makes an output of adapter `name`, runs its Init with `config` and stores
  // it under the name (replacing the old one) whether or not Init succeeded.
  // Errors: "logs: unknown adaptername \"<name>\" (forgotten Register?)", or
  // the error of Init, which is also printed as "logs.QuillLogger.SetLogger: ...".
  base::Status SetLogger(const std::string& name, std::string_view config);
  base::Status DelLogger(const std::string& name);

  void SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  int GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(int level) const { return level <= GetLevel(); }
  void EnableFuncCallDepth(bool on) { caller_tags_.store(on, std::memory_order_relaxed); }

  // The level operation: tag the formatted text (cut to kMaxLineBytes), add
  // the caller tag of `at` (or "[???:(0)] " when there is none) and queue it
  // for every output.
  void Log(int level, const std::source_location* at, std::string_view text);
  // Log for each line in turn, queued with one queue operation per 1,024
  // lines: the lines stay in order, each piece together, and a full queue
  // keeps the leading lines of a piece that fit.
  void LogBatch(std::span<const LogLine> lines);

  // Waits for the queued lines, then flushes every output.
  void Flush();
  void Close();

 private:
  struct Batch;
  void WriteNow(int level, const std::string& msg);  // on the writer thread
  void WriteNow(const Batch& batch, size_t from, size_t to);  // lines [from, to); on the writer thread

  std::atomic<int> level_{LevelDebug};
  std::atomic<bool> caller_tags_{false};
  std::mutex lock_;
  std::map<std::string, std::unique_ptr<LoggerInterface>> outputs_;  // guarded by lock_
};

// The caller tag "file:package.Function(line)" of a call site: the source
// file's base name without extension, the function qualified by its
// namespaces joined with "." (an unqualified function counts as package
// "main"), and the line.
std::string CallerTag(const std::source_location& at);
// Only the "package.Function" part, from a compiler's function signature.
std::string QualifiedFunction(std::string_view signature);

class ConsoleWriter : public LoggerInterface {
 public:
  ConsoleWriter() : lg_(1) {}
  void Destroy() override {}
  void Flush() override {}
  base::Status Init(std::string_view config) override;  // key "level"
  base::Status WriteMsg(std::string_view msg, int level) override;

 private:
  LineWriter lg_;
  int64_t level_ = LevelDebug;
};

// The file output. Its file is `base_dir` + "/" + filename ("filename" alone
// when base_dir is empty). Configuration keys: "filename" (required),
// "maxlines" (1000000), "maxsize" (1 << 28), "daily" (true), "maxdays" (7),
// "rotate" (true), "level" (7).
class FileLogWriter : public LoggerInterface {
 public:
  using Clock = std::function<std::time_t()>;
  // The executable's directory and the system clock.
  FileLogWriter();
  FileLogWriter(std::string base_dir, Clock now);
  ~FileLogWriter() override;

  void Destroy() override;
  void Flush() override;
  base::Status Init(std::string_view config) override;
  base::Status WriteMsg(std::string_view msg, int level) override;

  // The file's full path.
  std::string Path() const;
  int64_t CurLines() const;
  int64_t CurSize() const;

 private:
  // Opens the file for appending and sets the counters from it; answers the
  // descriptor. Runs with start_lock_ held.
  base::Result<int> StartLogger();
  base::Status DoRotate();
  void DoCheck(int64_t size);
  void DeleteOldLog();

  std::string base_dir_;
  Clock now_;
  LineWriter lg_;        // holds the open file (the "mux writer")
  std::string filename_;
  int64_t maxlines_ = 1000000;
  int64_t maxsize_ = int64_t{1} << 28;
  bool daily_ = true;
  int64_t maxdays_ = 7;
  bool rotate_ = true;
  int64_t level_ = LevelDebug;

  mutable std::mutex start_lock_;  // over the rotation test, the counters and the rotation
  bool opened_ = false;            // guarded by start_lock_
  int64_t cur_lines_ = 0;          // guarded by start_lock_
  int64_t cur_size_ = 0;           // guarded by start_lock_
  int daily_opendate_ = 0;         // guarded by start_lock_
  std::time_t day_when_ = -1;      // guarded by start_lock_: the second whose day of month is day_
  int day_ = 0;                    // guarded by start_lock_
};

}  // namespace logs
