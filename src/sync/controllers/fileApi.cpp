#include "sync/controllers/fileApi.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/http/multipart.h"
#include "console/controllers/reply.h"
#include "core/header/config.h"
#include "core/header/tmp_storage.h"
#include "core/nvlog/nvlog.h"
#include "filemgr/controllers/filePermission.h"
#include "filemgr/oper/file.h"
#include "filemgr/oper/upload.h"
#include "platform/root.h"
#include "sync/fileProcess/nvsyncnode.h"

namespace controllers {
namespace {

using nv::platform::Fd;
using nv::platform::Root;
using nv::platform::RootPath;
using Clock = std::chrono::steady_clock;

constexpr auto kTokenFailureWindow = std::chrono::minutes(1);
constexpr size_t kMaxTrackedPeers = 4096;
constexpr size_t kChunk = 256 << 10;
constexpr size_t kMaxFieldBytes = 64 << 10;  // the text fields of one upload together

struct Failures {
  int count = 0;
  Clock::time_point since;
};
std::mutex gFailLock;
std::unordered_map<std::string, Failures> gFailures;  // peer address -> failures; guarded by gFailLock

std::string PeerKey(http::Request& req) { return req.peer().address().to_string(); }

bool Blocked(const std::string& peer) {
  std::lock_guard lock(gFailLock);
  auto it = gFailures.find(peer);
  if (it == gFailures.end()) return false;
  if (Clock::now() - it->second.since > kTokenFailureWindow) {
    gFailures.erase(it);
    return false;
  }
  return it->second.count >= kMaxTokenFailures;
}

void NoteFailure(const std::string& peer) {
  std::lock_guard lock(gFailLock);
  const auto now = Clock::now();
  if (gFailures.size() >= kMaxTrackedPeers && !gFailures.count(peer)) {
    std::erase_if(gFailures, [&](const auto& e) { return now - e.second.since > kTokenFailureWindow; });
    if (gFailures.size() >= kMaxTrackedPeers) gFailures.erase(gFailures.begin());
  }
  auto& f = gFailures[peer];
  if (f.count == 0 || now - f.since > kTokenFailureWindow) f = {0, now};
  f.count++;
}

// The token test of every route.
bool Admitted(http::Request& req, std::string_view token) {
  const std::string peer = PeerKey(req);
  if (Blocked(peer)) return false;
  if (fileProcess::TokenMatches(token)) return true;
  NoteFailure(peer);
  return false;
}

// One left-to-right pass that folds "//" into "/".
std::string PathRule(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    out += p[i];
    if (p[i] == '/' && i + 1 < p.size() && p[i + 1] == '/') ++i;
  }
  return out;
}

std::optional<RootPath> Resolve(std::string_view path) {
  static const Root kMachine("/");
  auto p = kMachine.ResolveDecoded(path);
  if (!p || !p->IsPath()) return std::nullopt;
  return p;
}

nv::base::json StatJson(const std::string& name, const struct stat& st) {
  return {{"name", name},
          {"size", static_cast<int64_t>(st.st_size)},
          {"modTime", static_cast<int64_t>(st.st_mtime)},
          {"isDir", S_ISDIR(st.st_mode)}};
}

void Fail(http::Response& res, std::string_view text) { SendJsonReply(res, 1, text); }

}  // namespace

void ResetTokenFailuresForTesting() {
  std::lock_guard lock(gFailLock);
  gFailures.clear();
}

void CheckFileToken(http::Request& req, http::Response& res) {
  const std::string token = req.PostForm("token");
  if (token.empty()) return Fail(res, "token is null");
  if (!Admitted(req, token)) return Fail(res, "token is error");
  SendJsonReply(res, 0, "success");
}

void FileStat(http::Request& req, http::Response& res) {
  if (!Admitted(req, req.PostForm("token"))) {
    nvlog::Error("file-stat: the peer's token does not match");
    return Fail(res, "token is error");
  }
  const std::string path = PathRule(req.PostForm("path"));
  auto p = Resolve(path);
  struct stat st {};
  if (!p || p->Stat(&st) != 0) return Fail(res, "failed");
  SendJsonReply(res, 0, "success", {{"data", StatJson(p->Name(), st)}});
}

void ReadDir(http::Request& req, http::Response& res) {
  if (!Admitted(req, req.PostForm("token"))) return Fail(res, "token is error");
  const std::string path = PathRule(req.PostForm("path"));
  const std::string err = "readdir path(" + path + ")err";
  auto p = Resolve(path);
  Fd fd;
  if (!p || p->Open(O_RDONLY | O_DIRECTORY, &fd) != 0) return Fail(res, err);
  DIR* d = fdopendir(fd.get());
  if (d == nullptr) return Fail(res, err);
  const int dirFd = fd.Release();
  std::vector<std::pair<std::string, struct stat>> entries;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == ".." || oper::IsHiddenName(n)) continue;
    struct stat st {};
    if (fstatat(dirFd, e->d_name, &st, 0) != 0 && fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(std::string(n), st);
  }
  closedir(d);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  nv::base::json data = nullptr;
  if (!entries.empty()) {
    data = nv::base::json::array();
    for (const auto& [n, st] : entries) data.push_back(StatJson(n, st));
  }
  SendJsonReply(res, 0, "success", {{"data", data}});
}

void RemoveAll(http::Request& req, http::Response& res) {
  if (!Admitted(req, req.PostForm("token"))) return Fail(res, "token is error");
  const std::string path = PathRule(req.PostForm("path"));
  if (path.empty()) return SendJsonReply(res, 0, "success");
  static const Root kMachine("/");
  auto p = Resolve(path);
  // A drive's own root is never removed: that would empty the whole machine.
  if (!p || kMachine.IsRootItself(*p) || p->AtPartTop()) {
    nvlog::Error("remove {} failed: not a removable path", path);
    return Fail(res, "failed");
  }
  struct stat st {};
  if (p->Stat(&st, false) != 0 && errno == ENOENT) return SendJsonReply(res, 0, "success");
  std::string firstError;
  if (p->RemoveTree(&firstError) != 0) {
    nvlog::Error("remove {} failed: {}", path, firstError);
    return Fail(res, "failed");
  }
  SendJsonReply(res, 0, "success");
}

void MkdirAll(http::Request& req, http::Response& res) {
  if (!Admitted(req, req.PostForm("token"))) return Fail(res, "token is error");
  const std::string path = PathRule(req.PostForm("path"));
  auto p = Resolve(path);
  if (!p) {
    nvlog::Error("mkdir {} failed: not a path", path);
    return Fail(res, "failed");
  }
  if (int e = p->MakeFolders(); e != 0) {
    nvlog::Error("mkdir {} failed: {}", path, std::strerror(e));
    return Fail(res, "failed");
  }
  SendJsonReply(res, 0, "success");
}

namespace {

// An anonymous file for a part that came before the fields that place it.
struct Spool {
  int fd = -1;
  ~Spool() {
    if (fd >= 0) ::close(fd);
  }
};

int OpenSpool() {
  std::string dir;
  {
    std::lock_guard lock(header::gConfigLock);
    dir = header::TmpStorageNative(header::TotalData.BasicData.TmpStorage);
  }
  std::error_code ec;
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  if (dir.empty() || ec) dir = "/tmp";
  int fd = ::open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  return fd;
}

nv::base::Status WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return nv::base::Status::Fail(std::string("write: ") + std::strerror(errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// The folder that holds `target`, made when missing.
nv::base::Result<RootPath> MakeParent(const RootPath& target) {
  auto parent = target.Parent();
  if (!parent) return nv::base::Status::Fail("mkdir " + target.text() + ": no parent folder");
  if (int e = parent->MakeFolders(); e != 0) {
    return nv::base::Status::Fail("mkdir " + parent->text() + ": " + std::strerror(e));
  }
  return *parent;
}

void StoreUpload(http::Request& req, http::Response& res) {
  std::string boundary = http::MultipartBoundary(req.Header("Content-Type"));
  if (boundary.empty()) return Fail(res, "request Content-Type isn't multipart/form-data");
  http::MultipartReader reader(req);
  std::vector<char> buf(kChunk);
  http::Values fields;
  size_t fieldBytes = 0;
  bool hasFile = false;
  bool admitted = false;
  bool tested = false;  // the token was tested already (a failure counts once)
  std::optional<RootPath> target;
  std::unique_ptr<oper::UploadWriter> writer;
  Spool spool;
  nv::base::Status storeError;
  for (;;) {
    http::PartHeader part;
    auto next = reader.NextPart(part);
    if (!next.ok()) return Fail(res, next.status().text);
    if (!*next) break;
    if (!part.is_file()) {
      std::string value;
      while (size_t n = reader.ReadPart(buf.data(), buf.size())) {
        fieldBytes += n;
        if (fieldBytes > kMaxFieldBytes) return Fail(res, "multipart: message too large");
        value.append(buf.data(), n);
      }
      fields.Add(part.form_name, std::move(value));
    } else if (part.form_name == "upload" && !hasFile) {
      hasFile = true;
      // Token and path known already (this system's client sends them
      // first): the bytes go straight to the target's folder.
      if (fields.Has("token") && fields.Has("path")) {
        tested = true;
        admitted = Admitted(req, fields.Get("token"));
      }
      if (admitted) {
        if (!GetFileSwitchStatus("")) return SendJsonReply(res, 1001, "未开启文件管理服务");
        target = Resolve(fields.Get("path"));
        if (!target) return Fail(res, "open " + fields.Get("path") + ": invalid path");
        auto parent = MakeParent(*target);
        if (!parent.ok()) return Fail(res, parent.status().text);
        auto w = oper::UploadWriter::Open(*parent);
        if (!w.ok()) return Fail(res, w.status().text);
        writer = std::move(*w);
      } else if ((spool.fd = OpenSpool()) < 0) {
        storeError = nv::base::Status::Fail(std::string("open spool: ") + std::strerror(errno));
      }
      while (size_t n = reader.ReadPart(buf.data(), buf.size())) {
        if (!storeError.ok()) continue;
        storeError = writer ? writer->Write({buf.data(), n}) : WriteAll(spool.fd, buf.data(), n);
      }
    } else {
      while (reader.ReadPart(buf.data(), buf.size()) > 0) {
      }
    }
    if (!reader.status().ok()) return Fail(res, reader.status().text);
  }
  if (!tested) admitted = Admitted(req, fields.Get("token"));
  if (!admitted) return Fail(res, "token is error");
  if (!hasFile) return Fail(res, "http: no such file");
  if (!GetFileSwitchStatus("")) return SendJsonReply(res, 1001, "未开启文件管理服务");
  if (!storeError.ok()) return Fail(res, storeError.text);
  const std::string path = fields.Get("path");
  if (!target) {
    target = Resolve(path);
    if (!target) return Fail(res, "open " + path + ": invalid path");
    auto parent = MakeParent(*target);
    if (!parent.ok()) return Fail(res, parent.status().text);
    ::lseek(spool.fd, 0, SEEK_SET);
    auto w = oper::UploadWriter::FromSpool(spool.fd, *parent);
    if (!w.ok()) return Fail(res, w.status().text);
    writer = std::move(*w);
  }
  if (nv::base::Status st = writer->SetMode(0644); !st.ok()) return Fail(res, st.text);
  if (nv::base::Status st = writer->Commit(*target, oper::Existing::kReplace); !st.ok()) return Fail(res, st.text);
  const std::string modTime = fields.Get("modTime");
  if (!modTime.empty()) {
    errno = 0;
    char* end = nullptr;
    long long t = std::strtoll(modTime.c_str(), &end, 10);
    if (errno != 0 || end == modTime.c_str() || *end != '\0') {
      nvlog::Error("get time({}) error(invalid syntax)", modTime);
    } else {
      Fd fd;
      if (target->Open(O_RDONLY | O_NOFOLLOW, &fd) == 0) {
        struct timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
        (void)futimens(fd.get(), times);
      }
    }
  }
  SendJsonReply(res, 0, "上传成功");
}

}  // namespace

void UploadPost(http::Request& req, http::Response&) {
  std::string dir;
  {
    std::lock_guard lock(header::gConfigLock);
    dir = header::TmpStorageNative(header::TotalData.BasicData.TmpStorage);
  }
  std::error_code ec;
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  req.SpoolBody([](http::Request& q, http::Response& r) { StoreUpload(q, r); }, ec ? std::string() : dir);
}

}  // namespace controllers
