#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/logs/logs.h"

namespace logs {
namespace {

constexpr auto kDrainLimit = std::chrono::seconds(5);  // a stalled output never holds an exit for longer
// A woken writer lets the lines of this long gather first: a busy console
// or a stream of new connections then costs one wake-up and one write per
// pause, not per request (a writer woken for every line or two competes for
// the cores with the threads that log). While lines keep coming the writer
// pauses again after each write instead of waiting to be woken, so a stream
// costs the threads that log no wake-up at all and the writer one per
// pause. Drain and a stop cut a pause short.
constexpr auto kGather = std::chrono::milliseconds(1);
constexpr size_t kStdoutMerge = 64 << 10;  // bytes of standard-output lines joined into one write

void WriteAllStdout(const std::string& text) {
  for (size_t off = 0; off < text.size();) {
    ssize_t w = ::write(1, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(w);
  }
}

WriterQueue& Queue() {
  static WriterQueue* q = [] {
    auto* made = new WriterQueue(kQueueLimit);  // never destroyed: lines may come during exit
    std::atexit([] { DrainQueue(); });
    return made;
  }();
  return *q;
}

}  // namespace

WriterQueue::WriterQueue(size_t limit) : limit_(limit) {}

WriterQueue::~WriterQueue() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
}

bool WriterQueue::Push(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (waiting_lines_ >= limit_) {
    ++dropped_;
    return false;
  }
  return PushLocked(Job{std::move(job), {}, 1}, 1, lock);
}

size_t WriterQueue::PushBatch(size_t lines, std::function<void(size_t kept)> job) {
  if (lines == 0) return 0;
  std::unique_lock lock(mu_);
  const size_t room = waiting_lines_ < limit_ ? limit_ - waiting_lines_ : 0;
  const size_t kept = lines < room ? lines : room;
  dropped_ += lines - kept;
  if (kept == 0) return 0;
  PushLocked(Job{{}, std::move(job), kept}, kept, lock);
  return kept;
}

bool WriterQueue::PushStdout(std::string_view text) {
  std::unique_lock lock(mu_);
  if (waiting_lines_ >= limit_) {
    ++dropped_;
    return false;
  }
  // Behind a waiting line of its own kind: joined to it, and the writer,
  // which has that job to run, needs no wake-up.
  if (!jobs_.empty() && !jobs_.back().out.empty() && jobs_.back().out.size() < kStdoutMerge) {
    jobs_.back().out += text;
    jobs_.back().lines += 1;
    waiting_lines_ += 1;
    return true;
  }
  // Else in the buffer that the writer handed back, so that a busy
  // console allocates nothing per line.
  std::string out = std::exchange(spare_, {});
  out.assign(text);
  return PushLocked(Job{{}, {}, 1, std::move(out)}, 1, lock);
}

bool WriterQueue::PushLocked(Job job, size_t lines, std::unique_lock<std::mutex>& lock) {
  if (!writer_.joinable()) Begin();
  jobs_.push_back(std::move(job));
  waiting_lines_ += lines;
  ++queued_;
  // Only an idle writer waits to be woken; a pausing or writing one takes
  // this job after its pause (kGather) without a wake-up.
  const bool wake = std::exchange(writer_idle_, false);
  lock.unlock();
  if (wake) wake_.notify_one();
  return true;
}

void WriterQueue::Drain() {
  std::unique_lock lock(mu_);
  if (!writer_.joinable() || std::this_thread::get_id() == writer_id_) return;
  const uint64_t target = queued_;
  // A writer gathering lines writes them now.
  ++draining_;
  wake_.notify_one();
  done_cv_.wait_for(lock, kDrainLimit, [&] { return done_ >= target; });
  --draining_;
}

uint64_t WriterQueue::Dropped() {
  std::lock_guard lock(mu_);
  return dropped_total_ + dropped_;
}

void WriterQueue::Begin() {
  writer_ = std::thread([this] { Run(); });
  writer_id_ = writer_.get_id();
}

void WriterQueue::Run() {
  std::unique_lock lock(mu_);
  bool streaming = false;  // the last round wrote several lines, or more came while it wrote
  for (;;) {
    if (!streaming) {
      writer_idle_ = jobs_.empty();
      wake_.wait(lock, [&] { return !writer_idle_ || !jobs_.empty() || dropped_ > 0 || stop_; });
      writer_idle_ = false;
    }
    // Lines that come during the pause wake nobody (see PushLocked): the
    // wait ends with the pause.
    wake_.wait_for(lock, kGather, [&] { return stop_ || draining_ > 0; });
    size_t written = 0;
    if (dropped_ > 0) {
      uint64_t n = std::exchange(dropped_, 0);
      dropped_total_ += n;
      lock.unlock();
      std::fprintf(stderr, "log queue full: %llu lines dropped\n", static_cast<unsigned long long>(n));
      lock.lock();
    }
    // The jobs of this round: what came while one is written waits for the
    // next round, after the pause, so that lines keep gathering into one
    // write instead of leaving one or two at a time.
    for (size_t round = jobs_.size(); round > 0 && !jobs_.empty(); --round) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      waiting_lines_ -= job.lines;
      written += job.lines;
      lock.unlock();
      if (job.batch)
        job.batch(job.lines);
      else if (job.line)
        job.line();
      else
        WriteAllStdout(job.out);
      job.line = nullptr;
      job.batch = nullptr;
      job.out.clear();
      lock.lock();
      if (job.out.capacity() > spare_.capacity()) spare_ = std::move(job.out);
      ++done_;
      done_cv_.notify_all();
    }
    if (stop_ && jobs_.empty()) return;
    // A single line with nothing behind it was no stream: the writer waits
    // to be woken again rather than pausing for lines that may not come.
    streaming = written > 1 || !jobs_.empty();
  }
}

bool Enqueue(std::function<void()> job) { return Queue().Push(std::move(job)); }

size_t EnqueueBatch(size_t lines, std::function<void(size_t kept)> job) {
  return Queue().PushBatch(lines, std::move(job));
}

void WriteStdout(std::string_view text) {
  if (!text.empty()) Queue().PushStdout(text);
}

void DrainQueue() { Queue().Drain(); }

uint64_t DroppedLines() { return Queue().Dropped(); }

}  // namespace logs
