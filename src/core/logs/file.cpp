/*
 * Appends log lines to one file and moves it aside when its line count, size or day reaches a
 * limit. Init reads the settings and opens the file; after that each WriteMsg first lets DoCheck
 * rotate if due and count the line, then writes it. StartLogger serves both the first opening and
 * the reopening after a rename, and sets the counters from the file itself. start_lock_ guards the
 * counters and is taken before the line writer's own hold. Old copies are deleted later on the
 * blocking pool, outside both.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/core/text.h"
#include "base/io/asio.hpp"
#include "base/io/runtime.h"
#include "core/logs/config_keys.h"
#include "core/logs/logs.h"
#include "platform/process.h"

namespace logs {
namespace {

// An estimate: a message of 100 bytes adds 124 to cur_size_. The true size is taken again whenever
// the file is opened.
constexpr int64_t kLineOverhead = 24;   // counted per line beside its text
constexpr int kMaxRotateNumber = 999;
constexpr size_t kCountBlock = 32768;

std::string ExeDir() {
  std::string exe = nv::platform::ExePath();
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "" : exe.substr(0, slash);
}

int DayOfMonth(std::time_t t) { return base::LocalTm(t).tm_mday; }

// lstat also sees a dangling symbolic link, so a rotation never picks a name held by one.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable; the unsigned type keeps them
// out of the control-character branch.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

FileLogWriter::FileLogWriter() : FileLogWriter(ExeDir(), [] { return std::time(nullptr); }) {}

FileLogWriter::FileLogWriter(std::string base_dir, Clock now) : base_dir_(std::move(base_dir)), now_(std::move(now)) {}

FileLogWriter::~FileLogWriter() { lg_.SetFd(-1); }

std::string FileLogWriter::Path() const { return base_dir_.empty() ? filename_ : base_dir_ + "/" + filename_; }

int64_t FileLogWriter::CurLines() const {
  std::lock_guard lock(start_lock_);
  return cur_lines_;
}
int64_t FileLogWriter::CurSize() const {
  std::lock_guard lock(start_lock_);
  return cur_size_;
}

base::Status FileLogWriter::Init(std::string_view config) {
  ConfigKeys keys(config);
  keys.Text("filename", filename_);
  keys.Int("maxlines", maxlines_);
  keys.Int("maxsize", maxsize_);
  keys.Bool("daily", daily_);
  keys.Int("maxdays", maxdays_);
  keys.Bool("rotate", rotate_);
  keys.Int("level", level_);
  // Checked before the file is opened, so a bad configuration creates no file.
  if (!keys.status().ok()) return keys.status();
  if (filename_.empty()) return base::Status::Fail("jsonconfig must have filename");
  std::lock_guard lock(start_lock_);
  auto fd = StartLogger();
  if (!fd.ok()) return fd.status();
  lg_.SetFd(*fd);
  return base::Status::Ok();
}

// Call with start_lock_ held. On success the caller owns the returned descriptor; on failure none
// is left open.
base::Result<int> FileLogWriter::StartLogger() {
  const std::string path = Path();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return base::Status::Fail(nv::base::PathErrorText("open", path, errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    std::string err = nv::base::ErrnoText(errno);
    ::close(fd);
    return base::Status::Fail("get stat err: " + err + "\n");
  }
  opened_ = true;
  cur_size_ = st.st_size;
  daily_opendate_ = DayOfMonth(now_());
  cur_lines_ = 0;
  // Existing line ends are counted so that maxlines goes on across a restart: a file with 400
  // lines starts at 400. An unfinished last line is not counted.
  if (st.st_size > 0) {
    int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd < 0) {
      std::string err = nv::base::ErrnoText(errno);
      ::close(fd);
      return base::Status::Fail("open " + path + ": " + err);
    }
    int64_t count = 0;
    std::string buf(kCountBlock, '\0');
    for (;;) {
      ssize_t n = ::read(rfd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        std::string err = nv::base::ErrnoText(errno);
        ::close(rfd);
        ::close(fd);
        cur_lines_ = 0;
        return base::Status::Fail("read " + path + ": " + err);
      }
      if (n == 0) break;
      for (ssize_t i = 0; i < n; ++i) count += buf[static_cast<size_t>(i)] == '\n';
    }
    ::close(rfd);
    cur_lines_ = count;
  }
  return fd;
}

base::Status FileLogWriter::WriteMsg(std::string_view msg, int level) {
  if (level > level_) return base::Status::Ok();
  // The check runs before the write, so the line that triggers a rotation lands in the new file. A
  // failed rotation does not stop the write call.
  DoCheck(static_cast<int64_t>(msg.size()) + kLineOverhead);
  lg_.WriteLine(msg, now_());
  return base::Status::Ok();
}

void FileLogWriter::DoCheck(int64_t size) {
  std::lock_guard lock(start_lock_);
  // The day is worked out again only when the second changes, which spares a local-time conversion
  // for each message in a burst.
  auto today = [this] {
    const std::time_t now = now_();
    if (now != day_when_) {
      day_ = DayOfMonth(now);
      day_when_ = now;
    }
    return day_;
  };
  // A limit of zero or less is switched off. The counters don't yet include this message: with
  // maxlines 1000, the 1001st line causes the rotation.
  const bool due = rotate_ && ((maxlines_ > 0 && cur_lines_ >= maxlines_) ||
                               (maxsize_ > 0 && cur_size_ >= maxsize_) ||
                               (daily_ && today() != daily_opendate_));
  if (due) {
    base::Status st = DoRotate();
    if (!st.ok()) {
      std::fprintf(stderr, "FileLogWriter(%s): %s\n", Quote(filename_).c_str(), st.text.c_str());
      return;
    }
  }
  cur_lines_ += 1;
  cur_size_ += size;
}

// Runs with start_lock_ held.
base::Status FileLogWriter::DoRotate() {
  const std::string path = Path();
  if (!opened_ || !Exists(path)) return base::Status::Ok();
  const std::string date = base::LocalTimeText(now_(), "%Y-%m-%d");
  std::string target;
  // Takes the first free number for today: when app.log.2024-05-01.001 and .002 exist, the target
  // ends in .003. The date is that of the rotation, not of the lines inside.
  for (int k = 1; k <= kMaxRotateNumber; ++k) {
    char num[16];
    std::snprintf(num, sizeof num, "%03d", k);
    std::string name = path + "." + date + "." + num;
    if (!Exists(name)) {
      target = std::move(name);
      break;
    }
  }
  // The descriptor has not been touched yet, so lines keep going to the current file.
  if (target.empty()) return base::Status::Fail("Rotate: Cannot find free log number to rename " + filename_ + "\n");
  {
    // Lines of other threads wait from the closing to the reopening; after a
    // failure they are dropped until a later rotation succeeds.
    auto hold = lg_.Hold();
    lg_.SetFdHeld(-1);
    if (::rename(path.c_str(), target.c_str()) != 0) {
      return base::Status::Fail("Rotate: " + nv::base::ErrnoText(errno) + "\n");
    }
    auto fd = StartLogger();
    if (!fd.ok()) return base::Status::Fail("Rotate StartLogger: " + fd.status().text + "\n");
    lg_.SetFdHeld(*fd);
  }
  // The task captures copies and not the writer, so it can outlive it, and a slow folder scan
  // doesn't delay logging.
  asio::post(base::BlockingPool(), [this_dir = path, days = maxdays_, now = now_()] {
    // Old copies sit beside the log file (and in folders below it) and share its base name.
    std::filesystem::path p(this_dir);
    const std::string base = p.filename().string();
    const std::filesystem::path dir = p.parent_path().empty() ? "." : p.parent_path();
    // With maxdays 7 the cutoff lies 604800 seconds back; only files modified before it are
    // removed.
    const std::time_t cutoff = now - static_cast<std::time_t>(days) * 86400;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(dir, ec), end;
    // The error_code forms keep the walk from throwing on the pool thread; an unreadable folder
    // just ends it.
    for (; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().string();
      struct stat st {};
      if (lstat(entry.c_str(), &st) != 0) {
        std::printf("Unable to delete old log '%s', error: %s\n", entry.c_str(), nv::base::ErrnoText(errno).c_str());
        std::fflush(stdout);
        return;
      }
      if (S_ISDIR(st.st_mode)) continue;
      if (entry == this_dir) continue;  // the open file
      // Matching is by prefix, so whatever follows the base name counts as an old copy.
      if (st.st_mtime < cutoff && it->path().filename().string().starts_with(base)) {
        ::unlink(entry.c_str());
      }
    }
  });
  return base::Status::Ok();
}

void FileLogWriter::Flush() {
  int fd = lg_.fd();
  // Skipped while no file is open, as after Destroy.
  if (fd >= 0) fsync(fd);
}

void FileLogWriter::Destroy() { lg_.SetFd(-1); }

}  // namespace logs
