#include "sync/controllers/fileApi.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/core/text.h"
#include "base/http/multipart_sink.h"
#include "base/io/admission.h"
#include "base/io/guess_table.h"
#include "base/io/spool.h"
#include "console/controllers/reply.h"
#include "core/header/config.h"
#include "core/header/tmp_storage.h"
#include "core/nvlog/nvlog.h"
#include "filemgr/oper/file.h"
#include "filemgr/oper/filePermission.h"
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
constexpr size_t kMaxFieldBytes = 64 << 10;  // the text fields of one upload together

// Failed tokens per peer address: the first kMaxTokenFailures - 1 in a row
// are free, the next one shuts the address out for kTokenFailureWindow; an
// address quiet that long starts afresh.
nv::base::GuessTable& TokenFailures() {
  static nv::base::GuessTable table({.free = kMaxTokenFailures - 1,
                                     .first = kTokenFailureWindow,
                                     .longest = kTokenFailureWindow,
                                     .forget = kTokenFailureWindow,
                                     .capacity = kMaxTrackedPeers});
  return table;
}

// A peer as admission counts it: an IPv6 one by its /64, so that one host's
// many addresses share one count of failures.
std::string PeerKey(http::Request& req) { return nv::base::ClientKeyText(req.peer().address()); }

// The token test of every route: a shut-out address is refused without a
// comparison.
bool Admitted(const std::string& peer, std::string_view token) {
  const Clock::time_point now = Clock::now();
  if (TokenFailures().Wait(peer, now) > Clock::duration::zero()) return false;
  if (fileProcess::TokenMatches(token)) {
    TokenFailures().Passed(peer);
    return true;
  }
  TokenFailures().Failed(peer, now);
  return false;
}
bool Admitted(http::Request& req, std::string_view token) { return Admitted(PeerKey(req), token); }

// One left-to-right pass that folds "//" into "/".
std::string PathRule(std::string_view p) { return nv::base::FoldSlashes(p, {.pairs = true}); }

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
    nvlog::Error("mkdir {} failed: {}", path, nv::base::ErrnoText(e));
    return Fail(res, "failed");
  }
  SendJsonReply(res, 0, "success");
}

namespace {

// The folder of the anonymous file for a part that came before the fields
// that place it.
std::string SpoolDir() {
  std::string dir = header::TmpStorageFolder();
  return dir.empty() ? "/tmp" : dir;
}

// The folder that holds `target`, made when missing, and opened (O_PATH) in
// `dir`: mostly it is there, and one open says so.
nv::base::Result<RootPath> MakeParent(const RootPath& target, Fd* dir) {
  auto parent = target.Parent();
  if (!parent) return nv::base::Status::Fail("mkdir " + target.text() + ": no parent folder");
  if (parent->Open(O_PATH | O_DIRECTORY, dir) == 0) return *parent;
  int e = parent->MakeFolders();
  if (e == 0) e = parent->Open(O_PATH | O_DIRECTORY, dir);
  if (e != 0) return nv::base::Status::Fail(nv::base::PathErrorText("mkdir", parent->text(), e));
  return *parent;
}

// The multipart body of one upload-http-file, taken piece by piece as the
// connection receives it. The token is tested as soon as its field is
// complete; a file part that comes before the token (other clients send it
// first) waits in a spool that the form limits bound, so a sender without
// the token can make this node keep no more than one form's worth of bytes.
// Once the token and path are known the part goes straight to a temporary
// file in the target's folder. After a refusal the rest of the body is read
// and dropped unparsed, so the peer still gets the answer.
class PeerUploadSink final : public http::MultipartSink {
 public:
  PeerUploadSink(std::string peer, std::string boundary)
      : MultipartSink({.boundary = std::move(boundary),
                       .file_field = "upload",
                       .max_field_bytes = kMaxFieldBytes,
                       .max_fields = http::DefaultFormLimits().fields,
                       .on_error = OnBodyError::kDrain}),
        peer_(std::move(peer)),
        limits_(http::DefaultFormLimits()) {}

 private:
  void Answer(http::Response& res) override {
    if (refused()) return SendJsonReply(res, refusal_.code, refusal_.text);
    if (!body_error().ok()) return Fail(res, body_error().text);
    if (!tested_) TestToken();
    if (!admitted_) return Fail(res, "token is error");
    if (!has_file()) return Fail(res, "http: no such file");
    if (!oper::GetFileSwitchStatus("")) return SendJsonReply(res, 1001, "未开启文件管理服务");
    if (!store_error().ok()) return Fail(res, store_error().text);
    if (!target_) {
      if (nv::base::Status st = Place(); !st.ok()) return Fail(res, st.text);
      ::lseek(spool().fd(), 0, SEEK_SET);
      auto w = oper::UploadWriter::FromSpool(spool().fd(), *parent_);
      if (!w.ok()) return Fail(res, w.status().text);
      writer_ = std::move(*w);
    }
    if (nv::base::Status st = writer_->SetMode(0644); !st.ok()) return Fail(res, st.text);
    SetModTime(*writer_, fields().Get("modTime"));
    if (nv::base::Status st = writer_->CommitHere(*target_, oper::Existing::kReplace); !st.ok()) return Fail(res, st.text);
    SendJsonReply(res, 0, "上传成功");
  }

  void Refuse(int code, std::string text) {
    MultipartSink::Refuse();
    refusal_ = nv::base::Status::Fail(std::move(text), code);
    writer_.reset();
  }

  void TestToken() {
    tested_ = true;
    admitted_ = Admitted(peer_, fields().Get("token"));
  }

  // The target and its folder from the field path, the folder made when missing.
  nv::base::Status Place() {
    const std::string path = fields().Get("path");
    target_ = Resolve(path);
    if (!target_) return nv::base::Status::Fail("open " + path + ": invalid path");
    auto parent = MakeParent(*target_, &parentDir_);
    if (!parent.ok()) {
      target_.reset();
      return parent.status();
    }
    parent_ = std::move(*parent);
    return {};
  }

  void FileBegins(const http::PartHeader&) override {
    if (tested_ && !admitted_) return Refuse(1, "token is error");
    if (admitted_ && fields().Has("path")) {
      if (!oper::GetFileSwitchStatus("")) return Refuse(1001, "未开启文件管理服务");
      if (nv::base::Status st = Place(); !st.ok()) return Refuse(1, st.text);
      // Unnamed until it is whole: a peer gone midway, or a process killed,
      // leaves nothing in the folder, and there is no listing to keep.
      auto w = oper::UploadWriter::OpenIn(std::move(parentDir_), *parent_, oper::Naming::kUnnamed);
      if (!w.ok()) return Refuse(1, w.status().text);
      writer_ = std::move(*w);
    } else if (int e = spool().Open(SpoolDir()); e != 0) {
      FailStore(nv::base::Status::Fail(std::string("open spool: ") + nv::base::ErrnoText(e)));
    }
  }

  nv::base::Status StoreFile(std::string_view d) override {
    if (writer_) return writer_->Write(d);
    // A part held for a token not yet seen counts as one field of the form.
    spooled_ += d.size();
    if (!admitted_ && (spooled_ > limits_.field_bytes || spooled_ + field_bytes() > limits_.bytes)) {
      Refuse(1, "multipart: message too large");
      return {};  // nothing more is stored
    }
    if (int e = spool().Write(d); e != 0) return nv::base::Status::Fail(std::string("write: ") + nv::base::ErrnoText(e));
    return {};
  }

  void FieldEnds(const std::string& name, bool first) override {
    if (name == "token" && first && !tested_) {
      TestToken();
      if (!admitted_) Refuse(1, "token is error");
    }
  }

  // The file keeps the time it has at the sender; a time that is no number
  // leaves it the time of its arrival.
  static void SetModTime(oper::UploadWriter& writer, const std::string& modTime) {
    if (modTime.empty()) return;
    errno = 0;
    char* end = nullptr;
    long long t = std::strtoll(modTime.c_str(), &end, 10);
    if (errno != 0 || end == modTime.c_str() || *end != '\0') {
      nvlog::Error("get time({}) error(invalid syntax)", modTime);
      return;
    }
    (void)writer.SetModTime(t);
  }

  const std::string peer_;
  const http::FormLimits limits_;
  uint64_t spooled_ = 0;
  bool tested_ = false, admitted_ = false;  // a failed token counts once
  nv::base::Status refusal_;
  std::optional<RootPath> target_, parent_;
  Fd parentDir_;  // parent_, opened by Place
  std::unique_ptr<oper::UploadWriter> writer_;
};

}  // namespace

void UploadPost(http::Request& req, http::Response& res) {
  std::string boundary = http::MultipartBoundary(req.Header("Content-Type"));
  if (boundary.empty()) return Fail(res, "request Content-Type isn't multipart/form-data");
  req.ReceiveBody(std::make_shared<PeerUploadSink>(PeerKey(req), std::move(boundary)));
}

}  // namespace controllers
