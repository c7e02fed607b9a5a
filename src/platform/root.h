// The account's roots and the paths of requests inside them. Every file route
// (file manager, office bridge, WebDAV) takes the path text of its request
// through one Root: the text is decoded once, cleaned once and tested against
// the roots by whole components, and the RootPath that comes out is the only
// form any later step acts on. Its operations resolve the path below the
// root's own folder with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) (a
// component walk with O_NOFOLLOW, refusing every link, where the kernel
// lacks openat2), so neither
// ".." nor a symbolic link inside a root, whether it was there at the test or
// swapped in afterwards, leads out of it.
//
// Root texts, as accounts store them: "/" (every drive: the whole machine,
// links are followed freely), "" (contains nothing), one folder ("D:/data",
// a drive alone "C:"), or several folders and drives joined by "|"
// ("C:|D:/data"), whose own text is the virtual top level that lists them.
//
// The containment test is textual and byte for byte: "\" becomes "/", runs
// of "/" fold, "." parts go, ".." removes the part before it and never climbs
// above the drive, a trailing "/" goes; the cleaned path lies within a
// cleaned root part when it equals it or continues it with "/". Letter case
// counts (d:/data is not D:/data).
//
// Roots and RootPaths are values; their operations are thread-safe and block
// on the disk.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::platform {

// An open file descriptor, closed with its holder.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// The cleaned text that the containment test compares (rules above); the
// drive letter keeps its case, "D:/" becomes "D:" and "/" becomes "".
std::string CleanRootText(std::string_view path);

// Decoding of a request's path text: percent-decoding ("+" as a space) when,
// and only when, the text holds "%2f" or "%2F"; nullopt for a broken escape.
std::optional<std::string> DecodePathText(std::string_view text);

class RootPath;

// The non-empty texts between the "|" of a root list, in order.
std::vector<std::string_view> SplitRootList(std::string_view text);

class Root {
 public:
  explicit Root(std::string_view text);

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  bool all() const { return text_ == "/"; }       // every drive
  bool multi() const { return multi_; }           // several parts joined by "|"
  const std::vector<std::string>& parts() const { return parts_; }  // cleaned, non-empty
  const std::vector<std::string>& rawParts() const { return raw_; }  // as stored, same order

  // The containment test of a path text that is already decoded.
  bool Contains(std::string_view path) const;

  // Takes a request's path text: decodes it once (DecodePathText), then
  // ResolveDecoded. nullopt: the path lies outside (or is malformed).
  std::optional<RootPath> Resolve(std::string_view requestText) const;
  // The same for a text that is already decoded (a path this system built
  // from a resolved one, a form field sent as is). Refuses NUL bytes, a drive
  // head that is not one ASCII letter and a colon, and a drive-relative text
  // ("D:x"); then the containment test.
  std::optional<RootPath> ResolveDecoded(std::string_view path) const;

  // A path below one folder that this system names itself (a WebDAV entry's
  // folder, the temporary storage): `folder` in Windows form or native, and
  // `relative` a "/"-joined text of plain components (no ".", "..", empty
  // part, "\" or NUL; "" for the folder itself). The path is confined to
  // `folder` like any other.
  static std::optional<RootPath> Beneath(std::string_view folder, std::string_view relative);

  // True when `p` is the root itself, one of its parts, the virtual top
  // level, the drive list, or a drive's own root: what no removal or rename
  // may touch.
  bool IsRootItself(const RootPath& p) const;

 private:
  std::string text_;
  bool multi_ = false;
  std::vector<std::string> parts_;
  std::vector<std::string> raw_;
};

class RootPath {
 public:
  enum class Kind {
    kDriveList,   // "/" of an account that holds every drive
    kVirtualTop,  // the root text of a multi-part account
    kPath,        // a folder or file of a drive
  };

  Kind kind() const { return kind_; }
  bool IsPath() const { return kind_ == Kind::kPath; }
  // The text as decoded from the request: what replies and logs show.
  const std::string& text() const { return text_; }
  // The cleaned Windows form acted on ("D:/data/x", "C:/"; "/" for the drive
  // list, the root text for the virtual top level).
  const std::string& win() const { return win_; }
  // The last component ("" at a drive's root or the top).
  std::string Name() const;
  // False when the path's drive is not there (every operation fails).
  bool mapped() const { return kind_ == Kind::kPath && !base_.empty(); }
  // The native text of the path, for messages and for telling the kernel's
  // own trees apart; never to be opened (the operations here do that).
  std::string NativeText() const;
  // True when this is the folder its root part starts at.
  bool AtPartTop() const { return rel_.empty(); }

  // The path one component below, in the same part; nullopt for a name that
  // is empty, ".", "..", or holds "/", "\" or NUL.
  std::optional<RootPath> Child(std::string_view name) const;
  // The folder that holds this path, in the same part; nullopt at the part's
  // top.
  std::optional<RootPath> Parent() const;

  // Every operation answers 0 or an errno value (ENOENT for a path whose
  // drive is not there, EXDEV or ELOOP when a link would lead out).
  //
  // Opens the path (flags of open(2); O_CLOEXEC is added). With O_CREAT a
  // dangling link is followed only while its target stays below the root.
  int Open(int flags, Fd* out, mode_t mode = 0) const;
  // Opens a regular file's content for reading without ever waiting on a
  // FIFO or opening a device (base::ReopenRegular): EISDIR for a folder
  // (unless `folders`, which opens it for listing), base::kErrNotRegular for
  // a FIFO, device or socket. `st` receives the file's status.
  int OpenRegular(Fd* out, struct stat* st = nullptr, bool folders = false) const;
  // Opens the folder that holds the path (O_PATH), for the *at calls on
  // Name(); fails with EPERM at the part's top.
  int OpenParent(Fd* out) const;
  // stat(2) of the path; `follow` false looks at a link itself.
  int Stat(struct stat* st, bool follow = true) const;
  // mkdir of the last component.
  int Mkdir(mode_t mode) const;
  // Every missing folder down to this one (mode 0777 less the umask);
  // succeeds when it is a folder already, ENOTDIR when something else is.
  int MakeFolders() const;
  // renameat2 to `to` (RENAME_NOREPLACE when `noReplace`).
  int RenameTo(const RootPath& to, bool noReplace) const;
  // Removes a file, a link (as a link) or a folder with everything below it,
  // never following links; goes on past failures and keeps the first as
  // "<op> <text>: <reason>" in *firstError.
  int RemoveTree(std::string* firstError) const;

 private:
  friend class Root;
  Kind kind_ = Kind::kPath;
  std::string text_;
  std::string win_;
  std::string base_;       // native folder of the root part
  std::string rel_;        // below base_, "" for base_ itself
  bool confined_ = true;   // resolution stays below base_
};

// Makes every RootPath use the O_NOFOLLOW walk (true) or openat2 where the
// kernel has it (false), so tests can run both on one machine.
void UseNofollowWalkForTesting(bool on);

}  // namespace nv::platform
