#include "filemgr/controllers/fileUpload.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "base/http/multipart_sink.h"
#include "base/io/spool.h"
#include "base/core/json.h"
#include "base/core/text.h"
#include "console/controllers/access.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "core/header/config.h"
#include "core/header/tmp_storage.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "filemgr/oper/change.h"
#include "filemgr/oper/filePermission.h"
#include "filemgr/oper/upload.h"
#include "platform/root.h"

namespace controllers {
namespace {

constexpr size_t kMaxFieldBytes = 10 << 20;    // all text fields of one form together

std::string RootOf(std::string_view root) { return "访问权限不足(" + std::string(root) + ")"; }

void ReplyText(http::Response& res, int status, std::string text) {
  res.Send(status, std::move(text), "text/plain; charset=utf-8");
}

// The spool of a file part that arrived before the form's "path": an
// anonymous file in the temporary storage, gone by itself once closed.
base::Status OpenSpool(base::Spool& spool) {
  std::string dir = header::TmpStorageFolder();
  std::error_code ec;
  if (dir.empty()) dir = std::filesystem::temp_directory_path(ec).string();
  if (int e = spool.Open(dir); e != 0) return base::Status::Fail(base::PathErrorText("open", dir, e));
  return {};
}

// Who uploads: the session's user ("" for a share visitor) and the root the
// body's path is resolved against.
struct WriteCaller {
  std::string user;
  std::string root;
};

// What the handler decides once the form's "path" is known; it runs either
// when the file part begins (path sent first) or after the body.
struct Decision {
  bool refused = false;                        // a reply is written; the rest of the body is drained
  std::optional<nv::platform::RootPath> folder;  // folder that holds the target
  std::optional<nv::platform::RootPath> target;  // the target itself
};

// Whether the folder `p` holds anything (a folder that cannot be read counts
// as holding something).
bool HasEntries(const nv::platform::RootPath& p) {
  nv::platform::Fd fd;
  if (p.Open(O_RDONLY | O_DIRECTORY, &fd) != 0) return true;
  DIR* d = fdopendir(fd.get());
  if (d == nullptr) return true;
  fd.Release();
  bool any = false;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  closedir(d);
  return any;
}

// The two upload handlers differ in their texts, in how the part's file
// name becomes a target, and in whether an existing target is replaced.
struct UploadKind {
  std::string_view logName;       // "upload file" / "upload folder"
  bool folderUpload;
  std::string_view success;       // reply text with 201
  std::string_view outsideRoot;   // user-log text (path, root)
  std::string_view exist;         // user-log text (target)
  std::string_view unexist;       // user-log text (target)
  std::string_view saveFailed;    // user-log text (target)
  std::string_view stored;        // level-1 user-log text (target)
  std::string_view fileErr;       // user-log text (error)
};

constexpr UploadKind kFileUpload{
    .logName = "upload file",
    .folderUpload = false,
    .success = "upload successful",
    .outsideRoot = "upload file  failed, path permissions error({}, {})",
    .exist = "upload file error, {} is exist",
    .unexist = "upload file error, path unexist : {}",
    .saveFailed = "upload file error, save failed : {}",
    .stored = "upload file success({})",
    .fileErr = "upload file error, file err: {}",
};

constexpr UploadKind kFolderUpload{
    .logName = "upload folder",
    .folderUpload = true,
    .success = "upload success",
    .outsideRoot = "upload folder failed, path permissions error({}, {})",
    .exist = "upload folder error, {} is exist",
    .unexist = "upload folder error, path unexist : {}",
    .saveFailed = "upload folder error,save failed: {}",
    .stored = "upload folder success({})",
    .fileErr = "upload folder error, file err: {}",
};

void Log(int level, std::string_view user, std::string_view f, std::string_view a) {
  userLog::SendUserLog(level, user, std::string_view(fmt::format(fmt::runtime(f), a)));
}
void Log(int level, std::string_view user, std::string_view f, std::string_view a, std::string_view b) {
  userLog::SendUserLog(level, user, std::string_view(fmt::format(fmt::runtime(f), a, b)));
}

// The multipart body of one upload, taken piece by piece on the blocking
// pool. The file part goes to the writer that Decide allows when the form's
// "path" came before it, else to the spool; after a refusal the rest is taken
// and dropped, so the client sees the reply.
class UploadSink final : public http::MultipartSink {
 public:
  UploadSink(const UploadKind& kind, WriteCaller caller, std::string boundary)
      : MultipartSink({.boundary = std::move(boundary), .file_field = "file", .max_field_bytes = kMaxFieldBytes}),
        kind_(kind),
        caller_(std::move(caller)) {}

 private:
  void FileBegins(const http::PartHeader& part) override {
    fileName_ = part.file_name;
    if (!decided_ && fields().Has("path")) {
      decision_ = Decide(fields().Get("path"), fileName_, refusal_);
      decided_ = true;
    }
    if (decided_ && !decision_.refused) {
      auto w = oper::UploadWriter::Open(*decision_.folder);
      if (w.ok()) {
        writer_ = std::move(*w);
      } else {
        FailStore(w.status());
      }
    } else if (!decided_) {
      if (base::Status st = OpenSpool(spool()); !st.ok()) FailStore(st);
    }
  }

  base::Status StoreFile(std::string_view d) override {
    if (writer_) return writer_->Write(d);
    if (spool().is_open()) {
      if (int e = spool().Write(d); e != 0) return base::Status::Fail(base::PathErrorText("write", "", e));
    }
    return {};
  }

  void Answer(http::Response& res) override {
    if (decided_ && decision_.refused) {
      // The refusal that Decide wrote while the body arrived.
      for (const auto& f : refusal_.header()) res.SetHeader(f.name_string(), f.value());
      res.Send(refusal_.status(), std::move(refusal_.body()));
      return;
    }
    Finish(res);
  }

  // What needs the path: the root test, the name, the folders, the existing
  // target. Runs once, before or after the bytes.
  Decision Decide(const std::string& path, const std::string& fileName, http::Response& r) {
    const UploadKind& kind = kind_;
    const std::string& user = caller_.user;
    const std::string& root = caller_.root;
    Decision d;
    d.refused = true;
    const nv::platform::Root rootSet(root);
    std::optional<nv::platform::RootPath> folder;
    std::optional<nv::platform::RootPath> target;
    if (kind.folderUpload) {
      std::optional<oper::FolderUploadName> split = oper::SplitFolderUploadName(fileName);
      const std::string folderText = path + "/" + (split ? split->folders : std::string("..")) + "/";
      folder = split ? rootSet.Resolve(folderText) : std::nullopt;
      if (folder) target = folder->Child(split->name);
      if (!folder || !target) {
        Log(2, user, kind.outsideRoot, folderText, root);
        ReplyOutsideRoot(r, root);
        return d;
      }
      if (base::Status made = oper::MakeFolders(*folder); !made.ok()) {
        Log(2, user, "upload folder error, create dir({}) err : {}", split->name, made.text);
        std::string quoted;
        base::JsonAppendString(quoted, "create dir(" + split->name + ") err : " + made.text);
        r.Send(400, std::move(quoted), "application/json; charset=utf-8");
        return d;
      }
    } else {
      folder = rootSet.Resolve(path);
      std::optional<std::string> base = oper::UploadFileName(fileName);
      if (folder && base) target = folder->Child(*base);
      if (!target) {
        Log(2, user, kind.outsideRoot, path, root);
        ReplyOutsideRoot(r, root);
        return d;
      }
    }
    // upload-file replaces a file (or an empty folder) of the same name,
    // upload-folder replaces nothing.
    int attr = oper::ObjectAttr(*target);
    bool blocked = kind.folderUpload ? attr != -1 : attr == 0 && HasEntries(*target);
    if (blocked) {
      nvlog::Warn("{} is exist", target->text());
      Log(2, user, kind.exist, target->text());
      r.Send(200, "", "");
      return d;
    }
    d.folder = std::move(folder);
    d.target = std::move(target);
    d.refused = false;
    return d;
  }

  // The answer once the whole body is there.
  void Finish(http::Response& res) {
    const UploadKind& kind = kind_;
    const std::string& user = caller_.user;
    Decision& decision = decision_;
    if (!body_error().ok() || !has_file()) {
      std::string err = !body_error().ok() ? body_error().text : "http: no such file";
      Log(2, user, kind.fileErr, err);
      ReplyText(res, 400, "file err : " + err);
      return;
    }
    base::Status storeError = store_error();
    if (!decided_) {
      decision = Decide(fields().Get("path"), fileName_, res);
      decided_ = true;
      if (!decision.refused && spool().is_open() && storeError.ok()) {
        auto w = oper::UploadWriter::FromSpool(spool().fd(), *decision.folder);
        if (w.ok()) {
          writer_ = std::move(*w);
        } else {
          storeError = w.status();
        }
      }
    }
    if (decision.refused) return;
    if (!writer_) {
      nvlog::Error("{} {}: {}", kind.logName, decision.target->text(), storeError.text);
      Log(2, user, kind.unexist, decision.target->text());
      ReplyText(res, 400, "path unexist : " + decision.target->text());
      return;
    }
    if (!storeError.ok()) {
      nvlog::Error("{} {}: {}", kind.logName, decision.target->text(), storeError.text);
      Log(2, user, kind.saveFailed, decision.target->text());
      ReplyText(res, 400, "save failed");
      return;
    }
    base::Status placed =
        writer_->Commit(*decision.target, kind.folderUpload ? oper::Existing::kKeep : oper::Existing::kReplace);
    if (placed == base::Status::Fail("exist")) {
      nvlog::Warn("{} is exist", decision.target->text());
      Log(2, user, kind.exist, decision.target->text());
      res.Send(200, "", "");
      return;
    }
    if (!placed.ok()) {
      nvlog::Error("{} {}: {}", kind.logName, decision.target->text(), placed.text);
      Log(2, user, kind.saveFailed, decision.target->text());
      ReplyText(res, 400, "save failed");
      return;
    }
    Log(1, user, kind.stored, decision.target->text());
    ReplyText(res, 201, std::string(kind.success));
  }

  const UploadKind& kind_;
  const WriteCaller caller_;
  std::string fileName_;                       // the file part's name as sent
  std::unique_ptr<oper::UploadWriter> writer_;  // the part goes to the target's folder
  Decision decision_;
  bool decided_ = false;
  http::Response refusal_;  // the answer Decide set while the body arrived
};

void Upload(http::Request& req, const UploadKind& kind, const FileCall& call) {
  WriteCaller caller{call.session.username, call.root};
  // The body goes to its file piece by piece as the connection receives it,
  // so no handler thread waits on the client and nothing is copied twice.
  std::string boundary = http::MultipartBoundary(req.Header("Content-Type"));
  req.ReceiveBody(std::make_shared<UploadSink>(kind, std::move(caller), std::move(boundary)));
}

struct UploadFileList {
  std::string Path;
  std::string Key;
  std::string PrevPath;
  std::string BackupPath;
  int64_t Size = 0;
};

void from_json(const base::json& j, UploadFileList& v) {
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  text("path", v.Path);
  text("key", v.Key);
  text("prevPath", v.PrevPath);
  text("backupPath", v.BackupPath);
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) v.Size = it->get<int64_t>();
}

}  // namespace

void ReplyCode(http::Response& res, int code, std::string_view msg) { SendJsonReply(res, code, msg); }

void ReplyOutsideRoot(http::Response& res, std::string_view root) { ReplyCode(res, 1002, RootOf(root)); }

void FileuploaFilePost(http::Request& req, http::Response&, const FileCall& call) { Upload(req, kFileUpload, call); }

void FileuploaFolderPost(http::Request& req, http::Response&, const FileCall& call) {
  Upload(req, kFolderUpload, call);
}

void MutiFileExist(http::Request& req, http::Response& res, const FileCall& call) {
  const Session& s = call.session;
  base::Result<std::string_view> raw = req.Body(http::DefaultFormLimits().bytes);
  std::vector<UploadFileList> items;
  base::json parsed = raw.ok() ? base::JsonParse(*raw) : base::json(base::json::value_t::discarded);
  try {
    if (!parsed.is_array()) throw std::runtime_error("not a list");
    items = parsed.get<std::vector<UploadFileList>>();
  } catch (const std::exception&) {
    return ReplyCode(res, 1, "解析失败");
  }
  const nv::platform::Root root(call.root);
  base::json data = base::json(nullptr);
  for (const UploadFileList& item : items) {
    if (!item.BackupPath.empty()) {
      std::optional<nv::platform::RootPath> backup = root.Resolve(item.BackupPath);
      if (!backup) {
        userLog::SendUserLog(2, s.username, "path permissions error({}, {})", item.BackupPath, s.root);
        return ReplyOutsideRoot(res, s.root);
      }
      if (oper::ObjectAttr(*backup) != 0) {
        userLog::SendUserLog(2, s.username, "upload folder failed, path permissions error({}, {})", item.BackupPath,
                             s.root);
        return ReplyCode(res, 1, "目录不存在");
      }
    }
    std::optional<nv::platform::RootPath> prev = root.Resolve(item.PrevPath);
    if (!prev) {
      userLog::SendUserLog(2, s.username, "path permissions error({}, {})", item.PrevPath, s.root);
      return ReplyOutsideRoot(res, s.root);
    }
    std::optional<nv::platform::RootPath> path = root.Resolve(item.Path);
    if (!path) {
      userLog::SendUserLog(2, s.username, "path permissions error({}, {})", item.Path, s.root);
      return ReplyOutsideRoot(res, s.root);
    }
    std::string result = "file nomatch";
    if (oper::ObjectAttr(*path) != -1) {
      struct stat st {};
      bool sizeDiffers = item.Size > 0 && path->Stat(&st) == 0 && st.st_size != item.Size;
      result = sizeDiffers ? "file nomatch" : "file match";
    } else if (oper::ObjectAttr(*prev) == -1 && !oper::MakeFolders(*prev).ok()) {
      return ReplyCode(res, 1, "创建目录" + item.PrevPath + "失败");
    }
    base::json row = base::json::object();
    row["res"] = result;
    row["key"] = item.Key;
    row["path"] = item.PrevPath;
    if (data.is_null()) data = base::json::array();
    data.push_back(std::move(row));
  }
  base::json extra = base::json::object();
  extra["data"] = std::move(data);
  SendJsonReply(res, 0, "返回成功", std::move(extra));
}

void FileExistPost(http::Request&, http::Response& res, const FileCall& call) {
  const Session& s = call.session;
  const std::string& path = call.path->text();
  if (oper::ObjectAttr(*call.path) != -1) {
    userLog::SendUserLog(2, s.username, "file({}) exist", path);
    return ReplyCode(res, 0, "文件存在");
  }
  userLog::SendUserLog(2, s.username, "file({}) unexist", path);
  ReplyCode(res, 1, "文件不存在");
}

void FolderExist(http::Request&, http::Response& res, const FileCall& call) {
  if (oper::ObjectAttr(*call.path) != -1) return ReplyCode(res, 0, "目录存在");
  ReplyCode(res, 1003, "目录不存在");
}

}  // namespace controllers
