/*
 * Builds a WebDAV entry from each account (password hash, rights, served root and a handler over
 * that root) and keeps the entries in a map by user name. InitUserDav fills the map from the
 * configured accounts, and RegisterAccountHook hands the add, update and delete functions to the
 * account operations for later changes. Lookups give out copies, so no caller works on an entry
 * after the lock is released.
 */
#include "davserver/dav/davUsers.h"

#include <mutex>
#include <vector>

#include "console/oper/accountHooks.h"
#include "core/nvlog/nvlog.h"

namespace dav {

std::shared_mutex gDavUsersLock;
// std::less<> lets find and contains take a std::string_view without building a std::string.
std::map<std::string, DavUser, std::less<>> gDavUsers;

namespace {

constexpr std::string_view kAllDrives =
    "A:|B:|C:|D:|E:|F:|G:|H:|I:|J:|K:|L:|M:|N:|O:|P:|Q:|R:|S:|T:|U:|V:|W:|X:|Y:|Z:";

// The lock system starts empty, so WebDAV locks held in a replaced handler are not carried over.
std::shared_ptr<webdav::Handler> MakeHandler(const std::string& root) {
  auto h = std::make_shared<webdav::Handler>();
  h->Prefix = '/';
  h->FileSystem = std::make_shared<webdav::Dir>(root);
  h->LockSystem = webdav::NewMemLS();
  return h;
}

DavUser MakeDavUser(const header::UserInfo& user) {
  DavUser d;
  d.username = user.Username;
  d.password = user.Password;
  d.rootDir = ServedRoot(user.WebdavDir);
  d.readOnly = user.ReadOnly;
  d.noDelete = user.WebdavNoDeleteAtr;
  // Built from the served root, not the stored one, so rootDir must be set first.
  d.fsUser = MakeHandler(d.rootDir);
  return d;
}

// Caller holds gDavUsersLock for writing.
void AddLocked(const header::UserInfo& user) {
  // An existing entry is left untouched; changes to it go through UpdateCommonUserDav.
  if (gDavUsers.contains(user.Username)) {
    nvlog::Error("add {} davuser failed, username exist", user.Username);
    return;
  }
  gDavUsers.emplace(user.Username, MakeDavUser(user));
  nvlog::Info("add {} davuser success", user.Username);
}

}  // namespace

std::string ServedRoot(std::string_view stored) {
  if (stored == "/") return std::string(kAllDrives);
  if (stored.find('|') == std::string_view::npos) return std::string(stored);
  std::string out = "/";
  // A stored "<a>|b" leaves here as "/(a)|b|"; a root without "|" returned above with its
  // characters unchanged.
  for (char c : stored) out += c == '<' ? '(' : c == '>' ? ')' : c;
  out += '|';
  return out;
}

void AddCommonUserDav(const header::UserInfo& user) {
  if (!user.WebdavSwitch) {
    nvlog::Debug("user:{} webdav switch is off", user.Username);
    return;
  }
  std::unique_lock lock(gDavUsersLock);
  AddLocked(user);
}

void UpdateCommonUserDav(const header::UserInfo& user) {
  std::unique_lock lock(gDavUsersLock);
  auto it = gDavUsers.find(user.Username);
  if (it == gDavUsers.end()) {
    nvlog::Info("username unexist, add {} davuser", user.Username);
    if (!user.WebdavSwitch) {
      nvlog::Debug("user:{} webdav switch is off", user.Username);
      return;
    }
    // Must be AddLocked: the write lock is already held, and std::shared_mutex cannot be taken
    // twice by one thread, as AddCommonUserDav would try.
    AddLocked(user);
    return;
  }
  // An entry found here stays even if the account's switch is now off; taking it out is left to
  // DeleteCommonUserDav.
  DavUser& d = it->second;
  d.readOnly = user.ReadOnly;
  d.noDelete = user.WebdavNoDeleteAtr;
  d.password = user.Password;
  std::string root = ServedRoot(user.WebdavDir);
  // The handler is replaced only for a new root, so a change of password or rights keeps the
  // account's WebDAV locks.
  if (root != d.rootDir) {
    d.rootDir = std::move(root);
    ++d.handlerGeneration;
    d.fsUser = MakeHandler(d.rootDir);
  }
  nvlog::Info("update {} davuser success", user.Username);
}

void DeleteCommonUserDav(std::string_view name) {
  std::unique_lock lock(gDavUsersLock);
  auto it = gDavUsers.find(name);
  if (it == gDavUsers.end()) {
    nvlog::Error("delete {} davuser failed, username unexist", name);
    return;
  }
  gDavUsers.erase(it);
  if (gDavUsers.contains(name)) {
    nvlog::Error("delete {} davuser failed", name);
    return;
  }
  nvlog::Info("delete {} davuser success", name);
}

void ClearAllUserDav() {
  std::unique_lock lock(gDavUsersLock);
  for (const auto& [name, d] : gDavUsers) nvlog::Info("clear {} davuser", name);
  gDavUsers.clear();
}

void ListCommonUserDav() {
  std::shared_lock lock(gDavUsersLock);
  for (const auto& [name, d] : gDavUsers) nvlog::Debug("davuser:{} root:{} readOnly:{}", name, d.rootDir, d.readOnly);
}

void RegisterAccountHook() {
  static std::once_flag once;
  // A second registration would hand the same three functions over again.
  std::call_once(once, [] {
    oper::AddAccountHook({AddCommonUserDav, UpdateCommonUserDav, DeleteCommonUserDav});
  });
}

void InitUserDav() {
  std::vector<header::UserInfo> users;
  {
    std::lock_guard lock(header::gConfigLock);
    // Copies the list so that gConfigLock is released before gDavUsersLock is taken; neither waits
    // on the other here.
    users = header::TotalData.UserInfo;
  }
  for (const header::UserInfo& u : users) AddCommonUserDav(u);
}

std::optional<DavUser> FindDavUser(std::string_view name) {
  std::shared_lock lock(gDavUsersLock);
  auto it = gDavUsers.find(name);
  if (it == gDavUsers.end()) return std::nullopt;
  // The copy shares the handler's ownership, so the handler outlives an entry that is erased
  // meanwhile.
  return it->second;
}

}  // namespace dav
