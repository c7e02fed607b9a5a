/*
 * Carries out the upgrade: it downloads the archive and its signature, verifies them, moves the
 * files to be replaced aside, unpacks and leaves the lock file. UpgradeFile runs these steps in
 * order and stops at the first failure, reporting through the shared status text and the program
 * log. Zip archives are written entry by entry through libarchive; other archives are first walked
 * for bad entries and then unpacked by the system tar. Both ways share ForEachEntry, which refuses
 * links and paths outside the target. The upgrade status has a lock of its own, so pages can read
 * it while the job runs.
 */
#include "console/controllers/upgrade.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/core/text.h"
#include "base/io/archive_lib.h"
#include "base/io/file_util.h"
#include "base/outbound/http_client.h"
#include "console/upgrade_settings.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"

// Handed to posix_spawnp so that tar runs with this process's environment.
extern char** environ;

namespace controllers {
namespace fs = std::filesystem;

namespace {

std::mutex gUpgradeMsgLock;
std::string gUpgradeMsg;  // guarded by gUpgradeMsgLock

constexpr std::string_view kIdleText = "在线更新";

// Reads errno at the time of the call, so it belongs directly after the failing system call,
// before anything else can change the value.
std::string Errno(std::string_view what) { return std::string(what) + ": " + nv::base::ErrnoText(errno); }

}  // namespace

std::string GetUpgradeMsg() {
  std::lock_guard lock(gUpgradeMsgLock);
  return gUpgradeMsg;
}

void SetUpgradeMsg(std::string msg) {
  std::lock_guard lock(gUpgradeMsgLock);
  gUpgradeMsg = std::move(msg);
}

std::pair<std::string, bool> AboutUpgradeState() {
  // Test and replacement happen under one lock hold, so a status set by the job in the meantime
  // cannot be overwritten with the idle text.
  std::lock_guard lock(gUpgradeMsgLock);
  if (gUpgradeMsg.empty() || gUpgradeMsg == kIdleText) {
    gUpgradeMsg = kIdleText;
    return {gUpgradeMsg, true};
  }
  return {gUpgradeMsg, false};
}

// ---- Download -----------------------------------------------------------------

namespace {

constexpr auto kDownloadTimeout = std::chrono::hours(1);  // a whole release archive on a slow line
// 2147483648 bytes, or 2 GiB. The int64_t operand is needed because the shifted value does not fit
// a 32-bit int.
constexpr int64_t kDownloadMaxBytes = int64_t{2} << 30;

}  // namespace

// Two limits work together: a transfer that stalls for 60 seconds is dropped early, while a slow
// one that keeps moving may take up to an hour. An HTTP error status is not a failure here, so
// callers that care must look at *status or at the file itself.
base::Status downloadFile(const std::string& url, const std::string& path, long* status) {
  base::HttpRequest req = base::Get(url);
  req.download_file = path;
  req.follow_redirects = true;
  req.connect_timeout = std::chrono::seconds(10);
  req.timeout = kDownloadTimeout;
  req.low_speed_bytes = 1;
  req.low_speed_time = std::chrono::seconds(60);
  req.max_body = kDownloadMaxBytes;
  req.bulk = true;
  req.reserved = true;  // the administrator's upgrade never waits behind others' transfers
  base::HttpResponse res = base::Fetch(req);
  // Stored before the error test, so the caller gets the status on failure as well.
  if (status) *status = res.status;
  if (!res.ok()) {
    // A failure of our own file is reported as it is; one of the transfer names the address.
    const std::string& text = res.error.text;
    if (text.starts_with("open ") || text.starts_with("write ") || text.starts_with("rename ")) return res.error;
    return base::Status::Fail("Get \"" + url + "\": " + text);
  }
  return {};
}

// ---- Signature ----------------------------------------------------------------

std::string_view UpgradePublicKey() { return kUpgradePublicKeyPem; }

base::Status VerifyArchiveSignature(const std::string& archivePath, const std::string& sigPath,
                                    std::string_view publicKeyPem) {
  // The signature is read first, so a missing one is reported without loading the archive.
  base::Result<std::string> sig = base::ReadFile(sigPath);
  if (!sig || sig->empty()) return base::Status::Fail("signature missing");
  // The whole archive is held in memory, because Ed25519 verification in OpenSSL works in one call
  // over the complete message.
  base::Result<std::string> data = base::ReadFile(archivePath);
  if (!data) return base::Status::Fail(data.status().text);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) return base::Status::Fail("bad public key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const int type = EVP_PKEY_get_base_id(key.get());
  // The Edwards-curve keys bring their own hashing, and OpenSSL requires a null digest for them;
  // other key types use SHA-256.
  const EVP_MD* md = (type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1) {
    return base::Status::Fail("bad public key");
  }
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(data->data()), data->size());
  // EVP_DigestVerify gives 0 for a mismatch and may give a negative value for other errors, so
  // anything but 1 counts as a failure.
  if (ok != 1) return base::Status::Fail("signature verification failed");
  return {};
}

// ---- Archives -------------------------------------------------------------------

namespace {

using ArchivePtr = std::unique_ptr<struct archive, decltype(base::ArchiveLib::read_free)>;

// The loaded library; only after OpenArchive has seen it load.
const base::ArchiveLib& Lib() { return *base::Archive(nullptr); }

// A null result means failure, with the reason in st. unique_ptr does not call its deleter for a
// null pointer, which is why the first return can pass a null deleter while the library is not
// loaded.
ArchivePtr OpenArchive(const std::string& path, bool zipOnly, base::Status& st) {
  std::string unloaded;
  if (base::Archive(&unloaded) == nullptr) {
    st = base::Status::Fail("open " + path + ": " + unloaded);
    return ArchivePtr(nullptr, nullptr);
  }
  ArchivePtr a(Lib().read_new(), Lib().read_free);
  if (zipOnly) {
    Lib().read_support_format_zip(a.get());
  } else {
    Lib().read_support_filter_all(a.get());
    Lib().read_support_format_all(a.get());
  }
  if (Lib().read_open_filename(a.get(), path.c_str(), 64 << 10) != ARCHIVE_OK) {
    // The message is copied into st here, before a is released on return, because error_string
    // belongs to the archive object.
    st = base::Status::Fail(std::string("open ") + path + ": " + Lib().error_string(a.get()));
    return ArchivePtr(nullptr, Lib().read_free);
  }
  return a;
}

// The entry's path under `target`, or an error when it would land outside.
base::Result<fs::path> EntryPath(const fs::path& target, std::string_view name) {
  fs::path rel(name);
  // Names in Windows form, such as "C:x" or one starting with a backslash, are not absolute paths
  // on Linux and need their own test.
  if (name.empty() || rel.is_absolute() || name.starts_with('\\') ||
      (name.size() >= 2 && name[1] == ':')) {
    return base::Status::Fail("illegal file path: " + std::string(name));
  }
  fs::path clean = rel.lexically_normal();
  // Normalising leaves ".." only at the front of a relative path, so the first component decides:
  // "a/../b" becomes "b" and passes, "a/../../b" becomes "../b" and is refused.
  if (!clean.empty() && *clean.begin() == "..") return base::Status::Fail("illegal file path: " + std::string(name));
  return (target / clean).lexically_normal();
}

bool IsLink(archive_entry* e) {
  // A hard link is recognised by its link target and not by its file type, so both tests are
  // needed.
  return Lib().entry_filetype(e) == AE_IFLNK || Lib().entry_hardlink(e) != nullptr;
}

bool IsProtected(const std::string& p) {
  // Matches anywhere in the path, as the tar patterns "*cert.pem*" and "*key.pem*" in
  // VerifyAndUnpack do; the two must stay in step.
  return p.find("cert.pem") != std::string::npos || p.find("key.pem") != std::string::npos;
}

// Moves an existing file aside to path + ".nv" (an older backup of that name
// is replaced); "favicon.png" is overwritten without one.
base::Status BackupExisting(const std::string& p) {
  struct stat st {};
  // lstat looks at the name itself, so a link with a missing target also counts as existing and is
  // moved aside. When nothing is found there is nothing to back up, and that is a success.
  if (::lstat(p.c_str(), &st) != 0 || p.find("favicon.png") != std::string::npos) return {};
  if (std::rename(p.c_str(), (p + ".nv").c_str()) != 0) return base::Status::Fail(Errno("rename " + p));
  return {};
}

}  // namespace

namespace {

// Walks the entries of an archive in order; every entry must land inside
// `target` and must not be a link. `fn(entry, path)` gets the rest.
template <class F>
base::Status ForEachEntry(const std::string& archive, const std::string& target, bool zipOnly, F&& fn) {
  base::Status st;
  ArchivePtr a = OpenArchive(archive, zipOnly, st);
  if (!a) return st;
  const fs::path root = fs::path(target).lexically_normal();
  archive_entry* e = nullptr;
  for (;;) {
    int r = Lib().read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return {};
    // ARCHIVE_WARN still delivers a usable entry, so the walk goes on; other results end it with
    // the library's message.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::Status::Fail(Lib().error_string(a.get()));
    const char* name = Lib().entry_pathname(e);
    // A null name becomes an empty one, which EntryPath refuses, so name is not null in the link
    // message below.
    base::Result<fs::path> p = EntryPath(root, name ? name : "");
    if (!p) return p.status();
    if (IsLink(e)) return base::Status::Fail(std::string("link entry refused: ") + name);
    // The first error from fn ends the walk; what fn did for earlier entries stays done.
    if (base::Status s = fn(a.get(), e, *p); !s) return s;
  }
}

// Writes the current entry's data to `path`.
base::Status WriteEntry(struct archive* a, archive_entry* e, const std::string& path) {
  // Keeps the permission bits without set-user-ID, set-group-ID and sticky; an entry with none
  // gets 0644. The mode matters only when open creates the file, and the process umask still
  // applies to it.
  const mode_t mode = Lib().entry_perm(e) & 0777;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode ? mode : 0644);
  if (fd < 0) return base::Status::Fail(Errno("open " + path));
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  base::Status st;
  for (;;) {
    int d = Lib().read_data_block(a, &buf, &size, &offset);
    if (d == ARCHIVE_EOF) break;
    if (d != ARCHIVE_OK) {
      st = base::Status::Fail(Lib().error_string(a));
      break;
    }
    // Each block is written at the offset the library reports, so the gaps of a sparse file stay
    // in place.
    if (::pwrite(fd, buf, size, offset) != static_cast<ssize_t>(size)) {
      st = base::Status::Fail(Errno("write " + path));
      break;
    }
  }
  ::close(fd);
  return st;
}

}  // namespace

base::Status Unzip(const std::string& archive, const std::string& target) {
  return ForEachEntry(archive, target, true, [](struct archive* a, archive_entry* e, const fs::path& p) {
    const std::string path = p.string();
    // Skipped before the backup step, so an installed certificate or key stays where it is. The
    // library passes over the unread data at the next header.
    if (IsProtected(path)) return base::Status::Ok();
    std::error_code ec;
    if (Lib().entry_filetype(e) == AE_IFDIR) {
      fs::create_directories(p, ec);  // a failure shows at the first file below it
      return base::Status::Ok();
    }
    fs::create_directories(p.parent_path(), ec);
    if (ec) return base::Status::Fail("mkdir " + p.parent_path().string() + ": " + ec.message());
    // The old file must be moved aside before WriteEntry, which would otherwise truncate it in
    // place.
    if (base::Status b = BackupExisting(path); !b) return b;
    return WriteEntry(a, e, path);
  });
}

base::Result<std::vector<std::string>> CheckArchiveEntries(const std::string& archive, const std::string& target) {
  std::vector<std::string> files;
  base::Status st = ForEachEntry(archive, target, false, [&files](struct archive* a, archive_entry* e, const fs::path& p) {
    // Directories are checked but not listed. VerifyAndUnpack renames what this list names, and
    // renaming a directory would move everything in it away.
    if (Lib().entry_filetype(e) == AE_IFREG) files.push_back(p.string());
    Lib().read_data_skip(a);
    return base::Status::Ok();
  });
  if (!st) return st;
  return files;
}

base::Status DeCompress(const std::string& archive, const std::string& target,
                        const std::vector<std::string>& excludes) {
  std::vector<std::string> args = {"tar", "--no-same-owner"};
  if (!excludes.empty()) args.push_back("--wildcards");
  for (const auto& x : excludes) args.push_back("--exclude=" + x);
  args.push_back("-xf");
  args.push_back(archive);
  args.push_back("-C");
  args.push_back(target);
  std::vector<char*> argv;
  // The pointers refer into the strings of args, so args must be complete by now: a later
  // push_back could move the strings.
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int errPipe[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 2 stays open
  // there. The parent closes its own write end after the spawn, since the read loop would
  // otherwise never see the end of the data.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return base::Status::Fail(Errno("pipe"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself and does not report through errno, so rc is what
  // the message below uses.
  int rc = posix_spawnp(&pid, "tar", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(errPipe[1]);
  std::string errOut;
  if (rc == 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(errPipe[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Collecting stops once 65536 bytes are reached, but reading goes on, because tar would
      // block on a full pipe and never exit.
      if (errOut.size() < (64 << 10)) errOut.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(errPipe[0]);
  std::string error;
  if (rc != 0) {
    error = std::string("exec: \"tar\": ") + nv::base::ErrnoText(rc);
  } else {
    int wst = 0;
    // Waits again after an interrupting signal, so the child is reaped and wst is filled in.
    while (::waitpid(pid, &wst, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wst) && WEXITSTATUS(wst) != 0) error = "exit status " + std::to_string(WEXITSTATUS(wst));
    if (WIFSIGNALED(wst)) error = "signal: " + std::string(strsignal(WTERMSIG(wst)));
  }
  if (!error.empty()) {
    // tar's own output goes to the log; the caller gets only the short text, for example "exit
    // status 2".
    nvlog::Warn("{}, {}", error, errOut);
    return base::Status::Fail(error);
  }
  return {};
}

// ---- The upgrade job -------------------------------------------------------------

namespace {

// Verifies and unpacks a downloaded release archive; the archive and its
// signature are removed afterwards, whatever the outcome.
base::Status VerifyAndUnpack(const std::string& archivePath) {
  const std::string sigPath = archivePath + ".sig";
  base::Status st = VerifyArchiveSignature(archivePath, sigPath, UpgradePublicKey());
  if (st) {
    SetUpgradeMsg("正在解压...");
    nvlog::Info("uncompress...");
    if (archivePath.ends_with(".zip")) {
      st = Unzip(archivePath, kUpgradeTarget);
    } else {
      // tar does its own writing, so the entry check and the backups that Unzip does per entry
      // must be finished for the whole archive first.
      base::Result<std::vector<std::string>> files = CheckArchiveEntries(archivePath, kUpgradeTarget);
      st = files.status();
      for (size_t i = 0; st && files && i < files->size(); ++i) {
        // Protected files are left in place because tar is told to exclude them; moving them aside
        // would leave no file under their name.
        if (!IsProtected((*files)[i])) st = BackupExisting((*files)[i]);
      }
      if (st) st = DeCompress(archivePath, kUpgradeTarget, {"*cert.pem*", "*key.pem*"});
    }
  }
  std::remove(archivePath.c_str());
  std::remove(sigPath.c_str());
  return st;
}

}  // namespace

// Expects the caller to hold the upgrade claim, since it writes fixed files and the shared status.
// Each early return leaves a final status text that names the failed step.
void UpgradeFile(const std::string& url, const std::string& archivePath) {
  SetUpgradeMsg("正在下载...");
  nvlog::Info("downloading...");
  base::Status st = downloadFile(url, archivePath);
  if (!st) {
    nvlog::Error("download failed:{}", st.text);
    SetUpgradeMsg("下载失败:" + st.text);
    return;
  }
  // Catches a missing file and also a short error page, which downloadFile stores without failing.
  // A file of 1048575 bytes is refused, one of 1048576 goes on.
  if (utils::GetFileAttr(archivePath) < kMinArchiveBytes) {
    nvlog::Error("download failed, file unexist");
    SetUpgradeMsg("下载失败,文件不存在");
    return;
  }
  // The signature travels beside the archive; a missing one fails the
  // verification below.
  long sigStatus = 0;
  const std::string sigPath = archivePath + ".sig";
  // Removing the file also clears a signature left from an earlier run, so the archive cannot be
  // tested against an old one.
  if (!downloadFile(url + ".sig", sigPath, &sigStatus) || sigStatus != 200) std::remove(sigPath.c_str());
  st = VerifyAndUnpack(archivePath);
  if (!st) {
    nvlog::Error("uncompress failed:{}", st.text);
    SetUpgradeMsg("解压失败:" + st.text);
    return;
  }
  // The lock file comes last, so it is created only after the unpacking has succeeded.
  st = utils::CreateFile(header::gUpgradeLockPath);
  if (!st) {
    nvlog::Error("create upgrade.lock file failed:{}", st.text);
    SetUpgradeMsg("创建uprade.lock失败:" + st.text);
    return;
  }
  nvlog::Info("update success");
  SetUpgradeMsg("请重启软件");
}

}  // namespace controllers
