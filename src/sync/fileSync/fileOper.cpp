/*
 * Turns one call into a local file system call or a client request by testing the channel number.
 * Local paths go through NativePath first, and an empty result makes the operation fail. The
 * remote branches test their client pointer, pass the remote path on unchanged and map the answer
 * into the same FileStat, DirEntry or Status that the local branch yields. Nothing is kept between
 * calls, so the operations need no order among themselves.
 */
#include "sync/fileSync/fileOper.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "base/core/text.h"
#include "core/nvlog/nvlog.h"
#include "platform/drive.h"

namespace fileSync {
namespace {

namespace fs = std::filesystem;

base::Status Unsupported() {
  nvlog::Error("not support method");
  return base::Status::Fail("not support method");
}

base::Status NoDav() {
  nvlog::Error("webdav client is nil");
  return base::Status::Fail("webdav client is nil");
}

base::Status NoHttp() {
  nvlog::Error("http client is nil");
  return base::Status::Fail("http client is nil");
}

}  // namespace

// Gives "" both for a path that has no drive and for one that ToNative cannot map, so callers test
// for empty before they use the result.
std::string NativePath(std::string_view winPath) {
  if (!nv::platform::HasDrive(winPath)) return {};
  return nv::platform::ToNative(winPath).value_or("");
}

FileStat getFileStat(const Connection& c, std::string_view path, int64_t channel) {
  // Starts with `failed` true; only the three success returns below set it to false, so falling
  // through to the end reports a failure.
  FileStat out;
  base::Status err;
  if (channel == 0) {
    struct stat st {};
    std::string native = NativePath(path);
    if (!native.empty() && ::stat(native.c_str(), &st) == 0) {
      return {S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_mtime), static_cast<int64_t>(st.st_size), false};
    }
    // With an empty native path stat was not called and errno says nothing about this path, hence
    // the fixed text.
    err = base::Status::Fail("stat " + std::string(path) + ": " + (native.empty() ? "no such drive" : nv::base::ErrnoText(errno)));
  } else if (channel == 1) {
    if (!c.dav) {
      err = NoDav();
    } else if (auto e = c.dav->Stat(path); e.ok()) {
      return {e->isDir, e->modTime, e->size, false};
    } else {
      err = e.status();
    }
  } else if (channel == 2) {
    if (!c.http) {
      err = NoHttp();
    } else if (auto e = c.http->Stat(path); e.ok()) {
      return {e->IsDir, e->ModTime, e->Size, false};
    } else {
      err = e.status();
    }
  } else {
    err = Unsupported();
  }
  // The failures of the three channels meet here. A missing client or an unknown channel has by
  // then logged its own error line as well.
  nvlog::Warn("[{}]get file stat error:{}", channel, err.text);
  return out;
}

base::Result<std::vector<DirEntry>> getDirList(const Connection& c, std::string_view path, int64_t channel) {
  std::vector<DirEntry> out;
  if (channel == 0) {
    std::string native = NativePath(path);
    std::error_code ec;
    fs::directory_iterator it(native, ec);
    if (native.empty() || ec) return base::Status::Fail("open " + std::string(path) + ": " + ec.message());
    for (const auto& e : it) {
      struct stat st {};
      // An entry that vanished since it was listed, or a link whose target is gone, is left out
      // instead of failing the whole listing. stat follows links, so a link to a folder is listed
      // as a folder.
      if (::stat(e.path().c_str(), &st) != 0) continue;
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;  // a FIFO, device or socket carries no file
      out.push_back({e.path().filename().string(), static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtime), S_ISDIR(st.st_mode)});
    }
    // Directory iteration has no defined order. This sorts by byte value, so "B" comes before "a";
    // the remote listings keep the order in which the client returned them.
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }
  if (channel == 1) {
    if (!c.dav) return NoDav();
    auto l = c.dav->ReadDir(path);
    if (!l.ok()) return l.status();
    for (auto& e : *l) out.push_back({e.name, e.size, e.modTime, e.isDir});
    return out;
  }
  if (channel == 2) {
    if (!c.http) return NoHttp();
    auto l = c.http->ReadDir(path);
    if (!l.ok()) return l.status();
    for (auto& e : *l) out.push_back({e.Name, e.Size, e.ModTime, e.IsDir});
    return out;
  }
  return Unsupported();
}

// Counts direct entries only, folders included: two files and a subfolder holding ten more give 3.
// A missing client or an unknown channel yields 0 with an error, not -1, so a caller must read the
// status to tell it from an empty folder.
std::pair<int64_t, base::Status> getDirFilesCount(const Connection& c, std::string_view path, int64_t channel) {
  if ((channel == 1 && !c.dav) || (channel == 2 && !c.http) || channel < 0 || channel > 2) {
    auto l = getDirList(c, path, channel);
    return {0, l.status()};
  }
  auto l = getDirList(c, path, channel);
  if (!l.ok()) {
    nvlog::Error("list {} failed: {}", path, l.status().text);
    return {-1, l.status()};
  }
  return {static_cast<int64_t>(l->size()), {}};
}

base::Status deleteObject(const Connection& c, std::string_view path, int64_t channel) {
  base::Status st;
  if (channel == 0) {
    std::string native = NativePath(path);
    std::error_code ec;
    if (native.empty()) return base::Status::Fail("remove " + std::string(path) + ": no such drive");
    // remove_all reports no error for a path that does not exist, so deleting something already
    // gone succeeds. A link is removed itself; its target stays.
    fs::remove_all(native, ec);
    if (ec) return base::Status::Fail("remove " + std::string(path) + ": " + ec.message());
  } else if (channel == 1) {
    st = c.dav ? c.dav->RemoveAll(path) : NoDav();
  } else if (channel == 2) {
    st = c.http ? c.http->RemoveAll(path) : NoHttp();
  } else {
    st = Unsupported();
  }
  if (st.ok()) std::cout << "Remove: " << path << std::endl;
  return st;
}

base::Status createDir(const Connection& c, std::string_view path, int64_t channel) {
  base::Status st;
  if (channel == 0) {
    std::string native = NativePath(path);
    std::error_code ec;
    if (native.empty()) return base::Status::Fail("mkdir " + std::string(path) + ": no such drive");
    // Makes missing parent folders too, and a folder that already exists is no error, so the call
    // can be repeated.
    fs::create_directories(native, ec);
    if (ec) return base::Status::Fail("mkdir " + std::string(path) + ": " + ec.message());
  } else if (channel == 1) {
    st = c.dav ? c.dav->MkdirAll(path) : NoDav();
  } else if (channel == 2) {
    st = c.http ? c.http->MkdirAll(path) : NoHttp();
  } else {
    st = Unsupported();
  }
  if (st.ok()) std::cout << "Mkdir: " << path << std::endl;
  return st;
}

base::Status UploadWebdavFile(const gohttp::WebdavClient& dav, std::string_view remotePath, std::string_view localPath) {
  nvlog::Debug("{}<--->{}", localPath, remotePath);
  std::string native = NativePath(localPath);
  struct stat st {};
  if (native.empty() || ::stat(native.c_str(), &st) != 0) {
    base::Status err = base::Status::Fail(nv::base::PathErrorText("Open", localPath, errno));
    nvlog::Error("PutProcss error:{}", err.text);
    return err;
  }
  // stat succeeds on a folder as well, so folders are refused here, before the client is asked to
  // stream one.
  if (S_ISDIR(st.st_mode)) {
    base::Status err = base::Status::Fail("Open " + std::string(localPath) + ": Path: '" + std::string(localPath) +
                                          "' is a directory");
    nvlog::Error("PutProcss error:{}", err.text);
    return err;
  }
  // The client gets the native path because it opens the local file, while the log lines keep the
  // Windows form.
  base::Status w = dav.WriteStream(remotePath, native);
  if (!w.ok()) nvlog::Error("upload({}->{}) error:{} ", localPath, remotePath, w.text);
  return w;
}

base::Status UploadFile(const Connection& c, std::string_view remotePath, std::string_view localPath, int64_t channel) {
  if (channel == 0) {
    nvlog::Error("not support local method");
    return base::Status::Fail("not support local method");
  }
  if (channel == 1) return c.dav ? UploadWebdavFile(*c.dav, remotePath, localPath) : NoDav();
  if (channel == 2) {
    if (!c.http) return NoHttp();
    std::string native = NativePath(localPath);
    // Tested here because an empty native path would otherwise reach the client as the file to
    // send.
    if (native.empty()) return base::Status::Fail("stat " + std::string(localPath) + ": no such drive");
    return c.http->UploadFile(remotePath, native);
  }
  return Unsupported();
}

}  // namespace fileSync
