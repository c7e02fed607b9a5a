/*
 * Turns log calls into tagged lines on the calling thread and passes them to the named outputs on
 * the queue's writer thread. Log and LogBatch test the level, build the text and queue a job; that
 * job calls WriteNow, which walks the outputs under lock_. The operations that change, flush or
 * close outputs drain the queue first, before taking lock_, because the queued jobs need that lock
 * to finish. Outputs come from a process-wide table of factories with a lock of its own.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/core/text.h"
#include "core/logs/logs.h"

namespace logs {
namespace {

// A static inside the function is built on first use, so a Register call made during static
// initialization finds the lock and the table ready.
std::mutex& AdapterLock() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, loggerType>& Adapters() {  // guarded by AdapterLock()
  static std::map<std::string, loggerType> table;
  return table;
}

void PrintStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

const bool kRegistered = [] {
  Register("console", [] { return std::make_unique<ConsoleWriter>(); });
  Register("file", [] { return std::make_unique<FileLogWriter>(); });
  return true;
}();

}  // namespace

std::string_view LevelTag(int level) {
  static constexpr std::string_view kTags[] = {"[M] ", "[A] ", "[C] ", "[E] ", "[W] ", "[N] ", "[I] ", "[D] "};
  // A negative level passes Enabled and gets here; it is left untagged instead of indexing outside
  // the table.
  if (level < 0 || level > 7) return "";
  return kTags[level];
}

void Register(const std::string& name, loggerType make) {
  std::lock_guard lock(AdapterLock());
  // An empty factory ends the process just as a duplicate name does.
  if (!make || Adapters().count(name)) {
    std::fprintf(stderr, "logs: Register called twice for provider %s\n", name.c_str());
    std::abort();
  }
  Adapters()[name] = std::move(make);
}

base::Status LineWriter::WriteLine(std::string_view text, std::time_t when) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Status::Ok();
  if (when != stamp_when_) {
    stamp_ = base::LocalTimeText(when, "%Y/%m/%d %H:%M:%S ");
    stamp_when_ = when;
  }
  constexpr size_t kKeptBuffer = 64 << 10;  // a rare long line does not stay allocated
  // The check comes before the new text is stored, so a long line's buffer is given back when the
  // next line arrives.
  if (line_.capacity() > kKeptBuffer) std::string().swap(line_);
  line_.assign(stamp_);
  line_.append(text);
  line_ += '\n';
  // One write may take only part of the line: if 60 of 100 bytes went out, the next round starts
  // at offset 60. An interrupted call is repeated from the same offset.
  for (size_t off = 0; off < line_.size();) {
    ssize_t w = ::write(fd_, line_.data() + off, line_.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Status::Fail(nv::base::ErrnoText(errno));
    }
    off += static_cast<size_t>(w);
  }
  return base::Status::Ok();
}

void LineWriter::SetFd(int fd) {
  std::lock_guard lock(mu_);
  SetFdHeld(fd);
}

void LineWriter::SetFdHeld(int fd) {
  // Descriptors 0 to 2 are left open, so a writer on standard output never closes it for the
  // process. The caller holds mu_.
  if (fd_ > 2) ::close(fd_);
  fd_ = fd;
}

int LineWriter::fd() const {
  std::lock_guard lock(mu_);
  return fd_;
}

QuillLogger::QuillLogger() { (void)kRegistered; }

QuillLogger::~QuillLogger() { DrainQueue(); }

base::Status QuillLogger::SetLogger(const std::string& name, std::string_view config) {
  loggerType make;
  {
    // The factory is copied out and run after the lock is released, so it may itself use the
    // adapter table.
    std::lock_guard lock(AdapterLock());
    auto it = Adapters().find(name);
    if (it != Adapters().end()) make = it->second;
  }
  if (!make) return base::Status::Fail("logs: unknown adaptername \"" + name + "\" (forgotten Register?)");
  DrainQueue();  // lines logged before the change go where they were meant to
  std::unique_ptr<LoggerInterface> out = make();
  // Init runs before the output enters the map, so the writer thread cannot reach one that is
  // still being set up, and a slow Init does not hold up writing.
  base::Status st = out->Init(config);
  std::unique_ptr<LoggerInterface> old;
  {
    std::lock_guard lock(lock_);
    // Once swapped out under lock_, the old output is out of WriteNow's reach, and Destroy can run
    // without the lock.
    old = std::exchange(outputs_[name], std::move(out));
  }
  if (old) old->Destroy();
  if (!st.ok()) PrintStdout("logs.QuillLogger.SetLogger: " + st.text + "\n");
  return st;
}

base::Status QuillLogger::DelLogger(const std::string& name) {
  DrainQueue();
  std::unique_ptr<LoggerInterface> old;
  {
    std::lock_guard lock(lock_);
    auto it = outputs_.find(name);
    if (it == outputs_.end())
      return base::Status::Fail("logs: unknown adaptername \"" + name + "\" (forgotten Register?)");
    old = std::move(it->second);
    outputs_.erase(it);
  }
  old->Destroy();
  return base::Status::Ok();
}

std::string CutText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[keep] is the first byte left out; while it is a UTF-8 continuation byte the cut moves
  // back. With the bytes 61 C3 A9 and max 2, keep goes from 2 to 1 and the result is "a...(2 bytes
  // cut)".
  size_t keep = max;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return std::string(text.substr(0, keep)) + "...(" + std::to_string(text.size() - keep) + " bytes cut)";
}

namespace {

// The tag of a call site, from this thread's few last ones: a line that is
// logged again and again (one for every new connection) is not taken apart
// anew each time.
const std::string& SiteTag(const std::source_location& at) {
  struct Site {
    const char* file = nullptr;
    const char* function = nullptr;
    uint_least32_t line = 0;
    std::string tag;
  };
  constexpr size_t kSites = 8;
  // Per thread, so no lock is needed. The returned reference holds only until this thread reuses
  // the slot, so callers copy the tag at once.
  thread_local std::array<Site, kSites> sites;
  thread_local size_t next = 0;
  for (const Site& s : sites) {
    // Names are compared by address, not by text; equal text at another address only costs
    // building the tag again.
    if (s.line == at.line() && s.function == at.function_name() && s.file == at.file_name()) return s.tag;
  }
  // Slots are reused in turn: the ninth new site overwrites the first.
  Site& s = sites[next++ % kSites];
  s = {at.file_name(), at.function_name(), at.line(), CallerTag(at)};
  return s.tag;
}

}  // namespace

void QuillLogger::Log(int level, const std::source_location* at, std::string_view text) {
  if (!Enabled(level)) return;
  std::string msg;
  if (caller_tags_.load(std::memory_order_relaxed)) {
    // Appended piece by piece: GCC 12 at -O3 takes "[" + tag for an overlapping copy.
    msg = '[';
    if (at)
      msg += SiteTag(*at);
    else
      msg += "???:(0)";
    msg += "] ";
  }
  msg += LevelTag(level);
  if (text.size() > kMaxLineBytes)
    msg += CutText(text, kMaxLineBytes);
  else
    msg += text;
  // The job owns its text, since the caller's view may be gone by the time the writer runs.
  Enqueue([this, level, msg = std::move(msg)] { WriteNow(level, msg); });
}

// The texts of a batch, tagged, in one buffer.
struct QuillLogger::Batch {
  struct Line {
    int level;
    // Offsets, not pointers: the buffer may move while later lines are appended.
    size_t begin, size;
  };
  std::string text;
  std::vector<Line> lines;
};

void QuillLogger::LogBatch(std::span<const LogLine> lines) {
  if (lines.size() == 1) return Log(lines[0].level, lines[0].at, lines[0].text);
  const bool tags = caller_tags_.load(std::memory_order_relaxed);
  // The tags of the batch's call sites: a batch comes from a few places.
  struct Site {
    const std::source_location* at;
    std::string tag;
  };
  constexpr size_t kSites = 16;
  std::vector<Site> sites;
  auto tagOf = [&](const std::source_location* at) -> std::string_view {
    if (at == nullptr) return "???:(0)";
    for (const Site& s : sites) {
      if (s.at->line() == at->line() && s.at->function_name() == at->function_name() &&
          s.at->file_name() == at->file_name())
        return s.tag;
    }
    // When full, the newest entry gives way and the first fifteen stay. The view returned is good
    // only until the next call, which may move or replace the strings.
    if (sites.size() == kSites) sites.pop_back();
    sites.push_back({at, CallerTag(*at)});
    return sites.back().tag;
  };
  auto batch = std::make_shared<Batch>();
  size_t bytes = 0;
  // Only an estimate: a 10,000-byte text counts as 8192 + 32 + 48 = 8272 bytes. A low guess costs
  // a reallocation, nothing more.
  for (const LogLine& l : lines) bytes += std::min(l.text.size(), kMaxLineBytes + 32) + 48;
  batch->text.reserve(bytes);
  batch->lines.reserve(lines.size());
  for (const LogLine& l : lines) {
    if (!Enabled(l.level)) continue;
    const size_t begin = batch->text.size();
    if (tags) {
      batch->text += '[';
      batch->text += tagOf(l.at);
      batch->text += "] ";
    }
    batch->text += LevelTag(l.level);
    if (l.text.size() > kMaxLineBytes)
      batch->text += CutText(l.text, kMaxLineBytes);
    else
      batch->text += l.text;
    batch->lines.push_back({l.level, begin, batch->text.size() - begin});
  }
  // In pieces, so that the writer starts on a long batch while the rest is
  // queued, and a full queue keeps what it would have kept of single lines.
  constexpr size_t kPiece = 1024;
  const size_t n = batch->lines.size();
  // 2,500 enabled lines make pieces of 1024, 1024 and 452; with none enabled nothing is queued.
  for (size_t from = 0; from < n; from += kPiece) {
    const size_t count = std::min(kPiece, n - from);
    // Each job shares ownership of the batch, so the buffer lives until the last piece has run or
    // been dropped.
    EnqueueBatch(count, [this, batch, from](size_t kept) { WriteNow(*batch, from, from + kept); });
  }
}

void QuillLogger::WriteNow(const Batch& batch, size_t from, size_t to) {
  std::lock_guard lock(lock_);
  for (size_t i = from; i < to && i < batch.lines.size(); ++i) {
    const Batch::Line& l = batch.lines[i];
    const std::string_view msg(batch.text.data() + l.begin, l.size);
    for (auto& [name, out] : outputs_) {
      base::Status st = out->WriteMsg(msg, l.level);
      if (!st.ok()) {
        PrintStdout("unable to WriteMsg to adapter: " + name + " " + st.text + "\n");
        // Ends this line for the outputs later in name order; the next line starts with the first
        // output again.
        break;
      }
    }
  }
}

void QuillLogger::WriteNow(int level, const std::string& msg) {
  std::lock_guard lock(lock_);
  for (auto& [name, out] : outputs_) {
    base::Status st = out->WriteMsg(msg, level);
    if (!st.ok()) {
      PrintStdout("unable to WriteMsg to adapter: " + name + " " + st.text + "\n");
      break;
    }
  }
}

void QuillLogger::Flush() {
  DrainQueue();
  std::lock_guard lock(lock_);
  for (auto& [name, out] : outputs_) out->Flush();
}

void QuillLogger::Close() {
  DrainQueue();
  std::lock_guard lock(lock_);
  // The outputs stay in the map, so Destroy must bear a second call when one is later replaced or
  // deleted.
  for (auto& [name, out] : outputs_) {
    out->Flush();
    out->Destroy();
  }
}

// Traced: "void nv::http::Server::Run(int)" is cut at "(", loses "void ", becomes
// "nv.http.Server.Run" and ends as "http.Server.Run". "int main()" gives "main.main".
std::string QualifiedFunction(std::string_view sig) {
  if (size_t with = sig.find(" [with "); with != std::string_view::npos) sig = sig.substr(0, with);
  // The name ends at the first "(" outside template brackets (the parameter
  // list; a lambda's own list comes later); it begins after the last blank
  // before it outside brackets (the blank after the return type).
  int depth = 0;
  size_t open = sig.size();
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      // "operator()" names a function of its own.
      if (i >= 8 && sig.substr(i - 8, 8) == "operator" && i + 1 < sig.size() && sig[i + 1] == ')') {
        // Together with the loop's own step this passes both brackets, so the next "(" opens the
        // parameter list.
        ++i;
        continue;
      }
      open = i;
      break;
    }
  }
  std::string_view head = sig.substr(0, open);
  size_t start = 0;
  depth = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    // The last blank outside brackets wins; the one in "std::map<int, long> F" is ignored because
    // depth is 1 there.
    if (c == ' ' && depth == 0) start = i + 1;
  }
  std::string_view name = head.substr(start);
  std::string out;
  depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') {
      ++depth;
      continue;
    }
    if (c == '>') {
      if (depth > 0) --depth;
      continue;
    }
    // Template arguments are left out: "Box<int>::Put" becomes "Box.Put".
    if (depth > 0) continue;
    if (c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out += '.';
      ++i;
      continue;
    }
    out += c;
  }
  for (std::string_view drop : {"{anonymous}.", "nv."}) {
    for (size_t p; (p = out.find(drop)) != std::string::npos;) {
      // A prefix counts only as a whole name part: in "env.Read" the match at 1 follows "e", so
      // the search for it stops. "{anonymous}." goes first, which turns "nv.{anonymous}.Run" into
      // "nv.Run" and then "Run".
      if (p != 0 && out[p - 1] != '.') break;
      out.erase(p, drop.size());
    }
  }
  if (out.find('.') == std::string::npos) out = "main." + out;
  return out;
}

std::string CallerTag(const std::source_location& at) {
  std::string_view file = at.file_name();
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
  // Cuts at the first dot, so "a.b.cpp" gives "a".
  if (size_t dot = file.find('.'); dot != std::string_view::npos) file = file.substr(0, dot);
  return std::string(file) + ":" + QualifiedFunction(at.function_name()) + "(" + std::to_string(at.line()) + ")";
}

}  // namespace logs
