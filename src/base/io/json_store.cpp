/*
 * Keeps the file side of a JSON store: reading it, setting a broken file aside, remembering its
 * text, holding early requests and writing saves. Save encodes the state and hands it to
 * WriteTurn, which writes the file and then raises stored_ to that generation. state_lock_ is not
 * held while content is read or written, so Read and WriteTurn work on a copy of the path and
 * compare it with path_ again before they remember the text.
 */
#include "base/io/json_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/core/text.h"
#include "base/io/file_util.h"

namespace nv::base {

JsonStore::JsonStore(std::string path, mode_t mode) : mode_(mode), path_(std::move(path)) {}

std::string JsonStore::path() const {
  std::lock_guard lock(state_lock_);
  return path_;
}

void JsonStore::SetPath(std::string path) {
  std::lock_guard lock(state_lock_);
  // The remembered text belongs to the file at the old path; setting the same path again keeps it.
  if (path != path_) text_known_ = false;
  path_ = std::move(path);
}

void JsonStore::Reset(std::string path) {
  std::lock_guard lock(state_lock_);
  path_ = std::move(path);
  stored_ = 0;
  generation_ = 0;
  keep_aside_ = false;
  text_known_ = false;
  text_.clear();
}

JsonStore::Loaded JsonStore::Read(size_t max_bytes) {
  const std::string p = path();
  Loaded out;
  int fd = OpenRegularAt(AT_FDCWD, p);
  if (fd == -ENOENT) return out;
  if (fd < 0) {
    out.found = Found::kUnopenable;
    out.errnum = -fd;
    out.error = Status::Fail("open " + p + ": " + OpenErrorText(-fd));
    return out;
  }
  // Room for the file as it is now (it may still grow while it is read),
  // never more than the bound.
  struct stat st {};
  size_t room = 64 * 1024;
  // The extra byte lets the end be seen without growing the buffer: for 100 bytes, the first read
  // can fill 100 of 101 and the next asks for 1 and gets 0.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) room = static_cast<size_t>(st.st_size) + 1;
  std::string buf(std::min(room, max_bytes), '\0');
  size_t got = 0;
  // A short read of a regular file only happens at its end: read until the
  // bound or the end.
  while (got < max_bytes) {
    // got is below max_bytes here, so the buffer really grows and read is not called with length
    // 0, whose answer would look like the end of the file.
    if (got == buf.size()) buf.resize(std::min(buf.size() * 2, max_bytes));
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.found = Found::kUnreadable;
      out.errnum = errno;
      out.error = Status::Fail(PathErrorText("read", p, out.errnum));
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  out.found = Found::kRead;
  out.text = std::move(buf);
  std::lock_guard lock(state_lock_);
  if (remember_ && p == path_) {
    text_ = out.text;
    text_known_ = true;
  }
  return out;
}

Result<json> JsonStore::Parse(std::string_view text) { return JsonParseBounded(text); }

bool JsonStore::KeepAside() {
  std::lock_guard lock(state_lock_);
  text_known_ = false;
  return std::rename(path_.c_str(), (path_ + ".bad").c_str()) == 0;
}

void JsonStore::KeepAsideAtNextSave() {
  std::lock_guard lock(state_lock_);
  keep_aside_ = true;
}

bool JsonStore::ImportDue(const std::string& older) const {
  struct stat st {};
  const std::string p = path();
  if (::stat(p.c_str(), &st) == 0) return false;
  return ::stat(older.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void JsonStore::RememberText(bool on) {
  std::lock_guard lock(state_lock_);
  remember_ = on;
  if (!on) {
    text_known_ = false;
    text_.clear();
  }
}

bool JsonStore::HoldsText(std::string_view text) const {
  std::lock_guard lock(state_lock_);
  return text_known_ && text_ == text;
}

void JsonStore::OpenGate() {
  gate_open_ = true;
  gate_cv_.notify_all();
}

void JsonStore::WaitForLoad(std::unique_lock<std::mutex>& owner_lock) {
  // The gate is tested before waiting, so once it is open this returns at once. A time-out returns
  // the same way, and the caller is not told which it was.
  gate_cv_.wait_for(owner_lock, kStoreLoadWait, [this] { return gate_open_.load(); });
}

uint64_t JsonStore::stored_generation() const { return stored_.load(); }

Status JsonStore::WriteTurn(std::string text, uint64_t generation) {
  std::string path;
  bool keep_aside;
  {
    std::lock_guard lock(state_lock_);
    path = path_;
    // Taken and cleared in one step, so a later save does not move the good file over the ".bad"
    // one.
    keep_aside = std::exchange(keep_aside_, false);
    text_known_ = false;  // until this write is known to have landed
  }
  if (keep_aside) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) std::rename(path.c_str(), (path + ".bad").c_str());
  }
  Status st = WriteFileAtomic(path, text, mode_);
  if (!st.ok()) return st;
  // Raised only after the write succeeded, because Save skips generations up to stored_. If the
  // turn for change 5 encodes the state at 7, the saves for 6 and 7 return without writing.
  stored_ = generation;
  std::lock_guard lock(state_lock_);
  if (remember_ && path == path_) {
    text_ = std::move(text);
    text_known_ = true;
  }
  return st;
}

}  // namespace nv::base
