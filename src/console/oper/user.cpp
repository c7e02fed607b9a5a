/*
 * Changes the account list and the super administrator's login data in TotalData. A change is made
 * under gConfigLock, with the old values kept aside, and then saved by SaveConfigOrUndo after the
 * lock is released; when the save fails, the undo function puts the old values back. Account hooks
 * run last, without the lock and after a successful save, on copies taken while it was held.
 * Because others may change the list between these steps, entries are found again by name each
 * time instead of keeping a pointer.
 */
#include "console/oper/user.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>

#include "base/core/text.h"
#include "console/oper/accountHooks.h"
#include "console/oper/sys.h"
#include "core/utils/utils.h"

namespace oper {
namespace {

using header::TotalData;

// Caller holds gConfigLock.
header::UserInfo* FindUserLocked(std::string_view name) {
  // The result points into the vector, so it is valid just while the lock is held and until an
  // entry is added or erased. Names compare exactly, with case.
  for (auto& u : TotalData.UserInfo) {
    if (u.Username == name) return &u;
  }
  return nullptr;
}

// Caller holds gConfigLock.
void EraseUserLocked(std::string_view name) {
  // Does nothing when the name is gone, which an undo can meet if the account was deleted while
  // the save was running.
  auto& list = TotalData.UserInfo;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->Username == name) {
      list.erase(it);
      return;
    }
  }
}

bool EndsWith(std::string_view s, char c) { return !s.empty() && s.back() == c; }

// The name a file-status query reports for a checked folder: its last path
// element; the drive letter of a bare "X:" (the query reports "." there);
// "/" for a drive root written with its slash.
std::string BaseName(std::string_view checked, std::string_view stored) {
  // "D:/music/" gives "music". For a bare "D:" the letter is taken from the stored text, giving
  // "D", so that two drives in one list get different names.
  std::string_view f = checked;
  const bool hadSlash = EndsWith(f, '/');
  f = base::TrimTrailingSlashes(f, base::SlashTrim::kKeepRoot);
  if (f.size() == 2 && f[1] == ':') {
    if (hadSlash) return "/";
    return std::string(stored.substr(0, 1));
  }
  if (f == "/") return "/";
  size_t slash = f.rfind('/');
  return std::string(slash == std::string_view::npos ? f : f.substr(slash + 1));
}

struct Element {
  std::string checked;  // the folder whose status is queried
  std::string stored;   // the text kept in the list
};

// One element of a WebDAV root list, as entered.
Element WebdavElement(std::string_view piece) {
  // Splits an entry into the folder to check and the text to keep. "D" gives "D:" for both;
  // "D<Music>" checks "D:" and keeps "D:<Music>"; "D:/a<Pics>" checks "D:/a" and keeps the label.
  bool colon = false;
  std::string_view body = piece;
  if (EndsWith(body, ':')) {
    colon = true;
    body.remove_suffix(1);
  }
  std::string store(piece);
  // A folder name ending in ")" gets "<#>" appended. Entered again, the stored "D:/x(a)<#>" is cut
  // at its last "<" and leads back to the folder "D:/x(a)".
  if (EndsWith(body, ')')) store += "<#>";
  std::string_view folder = body;
  bool labelled = false;
  // The search starts at 1, so a "<" in first place does not count as a label and the folder part
  // cannot become empty.
  if (EndsWith(body, '>') && body.find('<', 1) != std::string_view::npos) {
    folder = body.substr(0, body.rfind('<'));
    labelled = true;
  }
  if (folder.size() == 1) {
    colon = true;
    if (!labelled) {
      if (!EndsWith(store, ':')) store += ':';
    } else {
      // A labelled drive letter ("D<Music>"): the colon goes before the
      // label so that the label stays last and the drive is found again.
      store = std::string(folder) + ":" + std::string(body.substr(1));
    }
  }
  return {std::string(folder) + (colon ? ":" : ""), std::string(base::TrimTrailingSlashes(store))};
}

Element LocalElement(std::string_view piece) {
  // Local roots have no labels; the one completion is the colon after a single character, so "D"
  // becomes "D:".
  std::string e(piece);
  if (e.size() == 1) e += ':';
  return {e, std::string(base::TrimTrailingSlashes(e))};
}

base::Result<std::string> NormalizeRoot(std::string_view text, bool webdav) {
  const char* const empty = webdav ? "no WebdavDir" : "no LocalFileDir";
  // The whole text is tried as one folder first, so an existing folder with "|" in its name is
  // kept as a single root. Just a text that fails this and contains "|" is read as a list.
  if (IsDirectory(text)) return std::string(text);
  if (text.find('|') == std::string_view::npos) return base::Status::Fail(std::string(text) + " not dir");
  std::vector<std::pair<std::string, std::string>> seen;  // base name, stored element
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t bar = text.find('|', start);
    std::string_view piece = text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    // The last piece sets start past the end, which ends the loop. Empty pieces are skipped, so
    // "C:/a||D:/b|" has two elements, and "|" alone ends in the "no ... Dir" failure below.
    start = bar == std::string_view::npos ? text.size() + 1 : bar + 1;
    if (piece.empty()) continue;
    Element e = webdav ? WebdavElement(piece) : LocalElement(piece);
    if (!IsDirectory(e.checked)) return base::Status::Fail(e.checked + " not dir");
    std::string base = BaseName(e.checked, e.stored);
    // Elements must differ in base name: "C:/music|D:/music" fails with "D:/music and C:/music
    // have the same name". Labels do not help, since the name comes from the checked folder.
    for (const auto& [b, s] : seen) {
      if (b == base) return base::Status::Fail(e.stored + " and " + s + " have the same name");
    }
    seen.emplace_back(base, e.stored);
    if (!out.empty()) out += header::gWebdavDirSep;
    out += e.stored;
  }
  if (out.empty()) return base::Status::Fail(empty);
  return out;
}

}  // namespace

// The digest of "***", which the update operations take as "password not changed". The static is
// built once, even with several threads, so the reference stays valid.
const std::string& PlaceholderDigest() {
  static const std::string d = utils::Md5Hex("***");
  return d;
}

// Tests for ".." anywhere in the name, so "a..b" is refused as well. An empty name passes;
// AddCommonUser tests for that itself.
base::Status CheckAccountName(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return base::Status::Fail("username(" + std::string(name) + ") must not contain \"/\", \"\\\" or \"..\"");
  }
  return {};
}

base::Status AddCommonUser(const std::string& name, const std::string& password, bool isAdmin) {
  if (name == kNoLoginUser) return base::Status::Fail("nologin is reserved username");
  if (name.empty()) return base::Status::Fail("no username");
  if (password.empty()) return base::Status::Fail("no Password");
  if (base::Status st = CheckAccountName(name); !st) return st;
  {
    std::lock_guard lock(header::gConfigLock);
    // The test and the insertion share one hold of the lock, so two simultaneous adds of the same
    // name cannot both succeed.
    if (FindUserLocked(name)) return base::Status::Fail("user already exists");
    header::UserInfo u;
    u.Username = name;
    u.Password = utils::Md5Hex(password);
    u.IsAdmin = isAdmin;
    u.CreateTime = static_cast<int64_t>(std::time(nullptr));
    u.LoginTime = 0;
    TotalData.UserInfo.push_back(std::move(u));
  }
  // The undo erases by name, since the new entry's position may have shifted after the lock was
  // released. It uses a helper that needs gConfigLock held, so it relies on being run under that
  // lock.
  return header::SaveConfigOrUndo([&] { EraseUserLocked(name); });
}

base::Status UpdateCommonUser(const std::string& name, const std::string& password, bool isAdmin) {
  if (name.empty()) return base::Status::Fail("no username");
  if (password.empty()) return base::Status::Fail("no Password");
  const std::string digest = utils::Md5Hex(password);
  std::optional<header::UserInfo> changed, before;
  std::string basicBefore;
  {
    std::lock_guard lock(header::gConfigLock);
    header::UserInfo* u = FindUserLocked(name);
    if (!u) return base::Status::Fail("not found user");
    before = *u;
    basicBefore = TotalData.BasicData.Password;
    bool change = false;
    if (digest != u->Password && digest != PlaceholderDigest()) {
      u->Password = digest;
      // The super administrator's digest is kept twice, in the list entry and in BasicData; both
      // must change together, and the undo below restores both.
      if (u->IsSuperAdmin) TotalData.BasicData.Password = digest;
      change = true;
    }
    if (isAdmin != u->IsAdmin) {
      u->IsAdmin = isAdmin;
      change = true;
    }
    if (change) changed = *u;
  }
  // Same password or placeholder and same right: success without writing the file or calling a
  // hook.
  if (!changed) return {};
  base::Status st = header::SaveConfigOrUndo([&] {
    if (header::UserInfo* u = FindUserLocked(name)) {
      u->Password = before->Password;
      u->IsAdmin = before->IsAdmin;
    }
    if (before->IsSuperAdmin) TotalData.BasicData.Password = basicBefore;
  });
  // The hooks serve the WebDAV view of the accounts, so an account without WebDAV access is not
  // reported.
  if (st && changed->WebdavSwitch) oper::AccountUpdated(*changed);
  return st;
}

// Renames the super administrator and sets a new password in one save; either part may be left out
// by passing the current name, or the current or placeholder digest. The digest is stored without
// hashing.
base::Status UpdateSuperAdminUser(const std::string& name, const std::string& digest) {
  if (name == kNoLoginUser) return base::Status::Fail("nologin is reserved username");
  std::optional<std::string> renamedFrom;
  std::optional<header::UserInfo> renamed, repassworded;
  bool change = false;
  base::Status result;
  std::string oldName, oldDigest;
  std::optional<std::string> oldEntryDigest;  // of the entry that bears the (new) name
  {
    std::lock_guard lock(header::gConfigLock);
    auto& basic = TotalData.BasicData;
    oldName = basic.Username;
    oldDigest = basic.Password;
    if (name != basic.Username) {
      // These checks come before the first assignment, so an early return leaves the configuration
      // untouched.
      if (base::Status st = CheckAccountName(name); !st) return st;
      if (FindUserLocked(name)) return base::Status::Fail("user already exists");
      header::UserInfo* u = FindUserLocked(basic.Username);
      if (u && !u->IsAdmin) return base::Status::Fail("user list admin info error:" + basic.Username);
      renamedFrom = basic.Username;
      basic.Username = name;
      // The super administrator may have no list entry; then just BasicData is changed and no hook
      // is called.
      if (u) {
        u->Username = name;
        if (u->WebdavSwitch) renamed = *u;
      }
      change = true;
    }
    if (digest != basic.Password && digest != PlaceholderDigest()) {
      // Looked up by the new name, because the rename above has already been applied to the entry.
      header::UserInfo* u = FindUserLocked(name);
      if (u && !u->IsAdmin) {
        result = base::Status::Fail("user list admin info error:" + name);
      } else {
        basic.Password = digest;
        if (u) {
          oldEntryDigest = u->Password;
          u->Password = digest;
          if (u->WebdavSwitch) repassworded = *u;
        }
        change = true;
      }
    }
  }
  if (!change) return result;
  base::Status st = header::SaveConfigOrUndo([&] {
    // When the undo runs, the entry still bears the new name, so it is found by that name and then
    // renamed back. The digest is restored just if this call replaced it.
    header::UserInfo* u = FindUserLocked(name);
    if (u && oldEntryDigest) u->Password = *oldEntryDigest;
    if (u && renamedFrom) u->Username = oldName;
    TotalData.BasicData.Username = oldName;
    TotalData.BasicData.Password = oldDigest;
  });
  if (!st) return st;
  // Listeners know accounts by name, so a rename is a removal followed by an addition. The copy in
  // renamed was taken before the password step and holds the old digest; the update after it
  // brings the new one, so this order must stay.
  if (renamed) {
    oper::AccountRemoved(*renamedFrom);
    oper::AccountAdded(*renamed);
  }
  if (repassworded) oper::AccountUpdated(*repassworded);
  // Success whenever this line is reached: the password part can be refused just for an entry that
  // is no administrator, and the rename part has already turned such an entry away.
  return result;
}

base::Status DeleteCommonUser(const std::string& name) {
  header::UserInfo removed;
  size_t index;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& list = TotalData.UserInfo;
    auto it = list.begin();
    while (it != list.end() && it->Username != name) ++it;
    if (it == list.end()) return base::Status::Fail("not found user");
    if (it->IsSuperAdmin) return base::Status::Fail("forbid delete super admin user");
    // An account must have both accesses stopped before it can go. For WebDAV, StopWebdavUser has
    // then already told the hooks, so none is called here.
    if (it->WebdavSwitch) return base::Status::Fail("delete user failed, please stop user(" + name + ") webdav function");
    if (it->LocalFileSwitch) {
      return base::Status::Fail("delete user failed, please stop user(" + name + ") localFile function");
    }
    index = static_cast<size_t>(it - list.begin());
    removed = std::move(*it);
    list.erase(it);
  }
  return header::SaveConfigOrUndo([&] {
    auto& list = TotalData.UserInfo;
    if (FindUserLocked(name)) return;  // added again meanwhile
    // The entry returns to its old place, or to the end if the list has shrunk: index 4 with 2
    // entries left inserts at 2. It is moved out of removed, so the undo can work just once.
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(index, list.size())), std::move(removed));
  });
}

base::Result<std::string> NormalizeWebdavRoot(std::string_view text) { return NormalizeRoot(text, true); }
base::Result<std::string> NormalizeLocalRoot(std::string_view text) { return NormalizeRoot(text, false); }

namespace {

// Puts one access (its switch, root and rights) of the account back as
// `before` held it. Caller holds gConfigLock.
void RestoreAccessLocked(const header::UserInfo& before, bool webdav) {
  // Restores one access and leaves the password and the other access alone, so changes made to
  // those during the save survive. An account deleted or renamed meanwhile is skipped.
  header::UserInfo* u = FindUserLocked(before.Username);
  if (!u) return;
  if (webdav) {
    u->WebdavDir = before.WebdavDir;
    u->ReadOnly = before.ReadOnly;
    u->WebdavNoDeleteAtr = before.WebdavNoDeleteAtr;
    u->WebdavSwitch = before.WebdavSwitch;
  } else {
    u->LocalFileDir = before.LocalFileDir;
    u->LocalFileReadOnly = before.LocalFileReadOnly;
    u->LocalFileNoDeleteAtr = before.LocalFileNoDeleteAtr;
    u->LocalFileSwitch = before.LocalFileSwitch;
  }
}

// The shared body of the two update operations; `webdav` picks the fields.
base::Status UpdateAccess(const std::string& name, const std::string& root, bool readOnly, bool noDelete,
                          bool webdav) {
  if (name.empty()) return base::Status::Fail("no username");
  if (root.empty()) return base::Status::Fail(webdav ? "no WebdavDir" : "no LocalFileDir");
  std::string stored;
  {
    std::lock_guard lock(header::gConfigLock);
    header::UserInfo* u = FindUserLocked(name);
    if (!u) return base::Status::Fail("not found user");
    stored = webdav ? u->WebdavDir : u->LocalFileDir;
  }
  std::optional<std::string> newRoot;
  // An unchanged root is not checked again, so rights can still be changed while its folder is
  // missing, for example on an unmounted drive.
  if (root != stored) {
    // Status queries run without the lock; the account is looked up again below.
    base::Result<std::string> r = webdav ? NormalizeWebdavRoot(root) : NormalizeLocalRoot(root);
    if (!r) return r.status();
    newRoot = std::move(*r);
  }
  std::optional<header::UserInfo> changed, before;
  {
    std::lock_guard lock(header::gConfigLock);
    header::UserInfo* u = FindUserLocked(name);
    if (!u) return base::Status::Fail("not found user");
    before = *u;
    std::string& dir = webdav ? u->WebdavDir : u->LocalFileDir;
    bool& ro = webdav ? u->ReadOnly : u->LocalFileReadOnly;
    bool& nd = webdav ? u->WebdavNoDeleteAtr : u->LocalFileNoDeleteAtr;
    bool& sw = webdav ? u->WebdavSwitch : u->LocalFileSwitch;
    bool change = false;
    // Compared again after normalizing: a text written differently, such as "C|D" for a stored
    // list of "C:" and "D:", counts as no change.
    if (newRoot && *newRoot != dir) {
      dir = *newRoot;
      change = true;
    }
    if (ro != readOnly) {
      ro = readOnly;
      change = true;
    }
    if (nd != noDelete) {
      nd = noDelete;
      change = true;
    }
    // Saving the settings also turns the access on; there is no separate start operation.
    if (!sw) {
      sw = true;
      change = true;
    }
    if (change) changed = *u;
  }
  if (!changed) return {};
  // The saved copy includes the switch, so an access that this call turned on is off again after a
  // failed save.
  base::Status st = header::SaveConfigOrUndo([&] { RestoreAccessLocked(*before, webdav); });
  if (st && webdav) oper::AccountUpdated(*changed);
  return st;
}

base::Status StopAccess(const std::string& name, bool webdav) {
  header::UserInfo before;
  {
    std::lock_guard lock(header::gConfigLock);
    header::UserInfo* u = FindUserLocked(name);
    if (!u) return base::Status::Fail("not found user");
    // The root and rights stay in the entry when the access stops, and the copy is needed just to
    // put the switch back. An access that is already off is saved and reported again.
    before = *u;
    (webdav ? u->WebdavSwitch : u->LocalFileSwitch) = false;
  }
  base::Status st = header::SaveConfigOrUndo([&] { RestoreAccessLocked(before, webdav); });
  if (st && webdav) oper::AccountRemoved(name);
  return st;
}

}  // namespace

base::Status UpdateWebdavUser(const std::string& name, const std::string& root, bool readOnly, bool noDelete) {
  return UpdateAccess(name, root, readOnly, noDelete, true);
}
base::Status StopWebdavUser(const std::string& name) { return StopAccess(name, true); }
base::Status UpdateLocalUser(const std::string& name, const std::string& root, bool readOnly, bool noDelete) {
  return UpdateAccess(name, root, readOnly, noDelete, false);
}
base::Status StopLocalUser(const std::string& name) { return StopAccess(name, false); }

std::vector<header::UserInfo> UserInfo(std::string_view kind) {
  std::vector<header::UserInfo> list;
  {
    std::lock_guard lock(header::gConfigLock);
    // The disk queries below work on this copy without the lock, since statvfs can block for long
    // on a network volume.
    list = TotalData.UserInfo;
  }
  auto usage = [](const std::string& root) {
    // A root list can span several volumes, so it has no single usage figure and shows "NA".
    return root.find('|') != std::string::npos ? std::string("NA") : GetDirSize(root);
  };
  for (auto& u : list) {
    if (kind == "webdavFile" || kind == "all") u.Ssize = usage(u.WebdavDir);
    if (kind == "localFile" || kind == "all") u.Ssize = usage(u.LocalFileDir);
  }
  return list;
}

base::json UserInfoJson(std::string_view kind) {
  base::json out = base::json::array();
  for (const auto& u : UserInfo(kind)) {
    // The key is erased from the JSON copy, so the stored entry keeps its password.
    base::json j = u;
    j.erase("password");
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace oper
