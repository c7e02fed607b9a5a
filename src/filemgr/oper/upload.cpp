#include "filemgr/oper/upload.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/random.h"
#include "filemgr/oper/change.h"
#include "platform/drive.h"

namespace oper {
namespace {

using nv::platform::ToNative;

// Hidden (leading "."), so a listing never shows an upload in progress.
constexpr std::string_view kTempPrefix = ".nvupload-";
constexpr size_t kTempRandomLen = 12;

std::vector<std::string_view> SplitSlashes(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/' || s[i] == '\\') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string NativeDir(const std::string& nativeFile) {
  size_t cut = nativeFile.find_last_of('/');
  return cut == 0 ? "/" : nativeFile.substr(0, cut);
}

// The process's umask, read without changing it (umask() would, for a
// moment, for every thread).
mode_t CurrentUmask() {
  FILE* f = fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (f != nullptr) {
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr)
      if (sscanf(line, "Umask: %o", &mask) == 1) break;
    fclose(f);
  }
  return static_cast<mode_t>(mask);
}

std::string NewTempName(const std::string& dir) {
  return dir + std::string(kTempPrefix) +
         nv::base::RandomString(kTempRandomLen, "abcdefghijklmnopqrstuvwxyz0123456789");
}

}  // namespace

std::optional<std::string> UploadFileName(std::string_view partFileName) {
  size_t cut = partFileName.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? partFileName : partFileName.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::optional<FolderUploadName> SplitFolderUploadName(std::string_view partFileName) {
  std::vector<std::string_view> parts = SplitSlashes(partFileName);
  std::string_view name = parts.back();
  parts.pop_back();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  FolderUploadName out;
  for (std::string_view p : parts) {
    if (p == "..") return std::nullopt;
    if (p.empty() || p == ".") continue;
    if (!out.folders.empty()) out.folders += '/';
    out.folders += p;
  }
  if (out.folders.empty()) out.folders = ".";
  out.name = std::string(name);
  return out;
}

base::Status MakeFolders(std::string_view path) {
  std::optional<std::string> native = ToNative(path);
  if (!native) return base::Status::Fail(SysErrorText("mkdir", path, ENOENT));
  std::error_code ec;
  std::filesystem::create_directories(*native, ec);  // mkdir with 0777 less the umask
  if (ec) return base::Status::Fail(SysErrorText("mkdir", path, ec.value()));
  struct stat st {};
  if (stat(native->c_str(), &st) != 0) return base::Status::Fail(SysErrorText("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::Status::Fail(SysErrorText("mkdir", path, ENOTDIR));
  return {};
}

bool IsUploadTempName(std::string_view name) {
  return name.size() == kTempPrefix.size() + kTempRandomLen && name.starts_with(kTempPrefix);
}

base::Result<std::unique_ptr<UploadWriter>> UploadWriter::Open(std::string_view folder) {
  std::optional<std::string> dir = ToNative(folder);
  if (!dir) return base::Status::Fail(SysErrorText("open", folder, ENOENT));
  if (dir->back() != '/') *dir += '/';
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string native = NewTempName(*dir);
    int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::unique_ptr<UploadWriter>(new UploadWriter(fd, std::move(native)));
    if (errno != EEXIST) return base::Status::Fail(SysErrorText("open", folder, errno));
  }
  return base::Status::Fail(SysErrorText("open", folder, EEXIST));
}

base::Result<std::unique_ptr<UploadWriter>> UploadWriter::FromSpool(int spoolFd, std::string_view folder) {
  std::optional<std::string> dir = ToNative(folder);
  if (!dir) return base::Status::Fail(SysErrorText("open", folder, ENOENT));
  if (dir->back() != '/') *dir += '/';
  const std::string procPath = "/proc/self/fd/" + std::to_string(spoolFd);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string native = NewTempName(*dir);
    if (linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, native.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      break;  // another file system, or not an O_TMPFILE spool: copy
    }
    int fd = open(native.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
      unlink(native.c_str());
      break;
    }
    std::unique_ptr<UploadWriter> w(new UploadWriter(fd, std::move(native)));
    struct stat st {};
    if (fstat(fd, &st) == 0) w->size_ = static_cast<uint64_t>(st.st_size);
    if (fchmod(fd, 0666 & ~CurrentUmask()) != 0) return base::Status::Fail(SysErrorText("chmod", folder, errno));
    return w;
  }
  auto w = Open(folder);
  if (!w.ok()) return w;
  if (lseek(spoolFd, 0, SEEK_SET) != 0) return base::Status::Fail(SysErrorText("seek", folder, errno));
  if (base::Status st = (*w)->CopyFrom(spoolFd); !st.ok()) return st;
  return w;
}

UploadWriter::~UploadWriter() {
  if (fd_ >= 0) close(fd_);
  if (!committed_) unlink(native_.c_str());
}

base::Status UploadWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Status::Fail(SysErrorText("write", "", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  return {};
}

base::Status UploadWriter::CopyFrom(int src) {
  constexpr size_t kChunk = 1 << 20;  // 1 MiB a call
  for (;;) {
    ssize_t n = copy_file_range(src, nullptr, fd_, nullptr, kChunk, 0);
    if (n == 0) return {};
    if (n > 0) {
      size_ += static_cast<uint64_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return base::Status::Fail(SysErrorText("write", "", errno));
    break;  // no in-kernel copy between these files: copy through a buffer
  }
  std::vector<char> buf(256 << 10);
  for (;;) {
    ssize_t n = read(src, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Status::Fail(SysErrorText("read", "", errno));
    }
    base::Status st = Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!st.ok()) return st;
  }
}

base::Status UploadWriter::SetMode(unsigned mode) {
  if (fchmod(fd_, static_cast<mode_t>(mode)) != 0) return base::Status::Fail(SysErrorText("chmod", "", errno));
  return {};
}

base::Status UploadWriter::Commit(std::string_view target, Existing existing) {
  std::optional<std::string> to = ToNative(target);
  if (!to || NativeDir(*to) != NativeDir(native_)) return base::Status::Fail(SysErrorText("rename", target, EXDEV));
  struct stat st {};
  if (lstat(to->c_str(), &st) == 0) {
    if (existing == Existing::kKeep) return base::Status::Fail("exist");
    if (S_ISDIR(st.st_mode) && rmdir(to->c_str()) != 0) return base::Status::Fail("exist");
  }
  int rc = existing == Existing::kKeep
               ? renameat2(AT_FDCWD, native_.c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE)
               : rename(native_.c_str(), to->c_str());
  if (rc != 0) {
    if (errno == EEXIST || errno == EISDIR || errno == ENOTEMPTY) return base::Status::Fail("exist");
    return base::Status::Fail(SysErrorText("rename", target, errno));
  }
  committed_ = true;
  close(fd_);
  fd_ = -1;
  return {};
}

}  // namespace oper
