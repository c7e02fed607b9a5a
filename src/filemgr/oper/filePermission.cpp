/*
 * Answers rights questions from the live account list and passes path-text questions on to the
 * platform's root code. The account checks look the name up with FindAccount under gConfigLock and
 * decide from the flags found. None of them changes the configuration.
 */
#include "filemgr/oper/filePermission.h"

#include <mutex>

#include "core/header/config.h"
#include "platform/root.h"

namespace oper {
namespace {

constexpr std::string_view kLoopbackUser = "nologin";

// The first account named `user`, under gConfigLock; nullptr when none.
const header::UserInfo* FindAccount(std::string_view user) {
  for (const header::UserInfo& u : header::TotalData.UserInfo)
    if (u.Username == user) return &u;
  return nullptr;
}

}  // namespace

std::string NormalizeRootText(std::string_view path) { return nv::platform::CleanRootText(path); }

bool IsPathContain(std::string_view path, std::string_view root) { return nv::platform::Root(root).Contains(path); }

bool GetFileSwitchStatus(std::string_view user) {
  std::lock_guard lock(header::gConfigLock);
  if (!header::TotalData.BasicData.FileSwitch) return false;
  if (user == kLoopbackUser) return true;
  const header::UserInfo* u = FindAccount(user);
  return u == nullptr || u->LocalFileSwitch;
}

bool CheckUserFilePermission(std::string_view user, std::string_view operation) {
  if (user == kLoopbackUser) return true;
  // The flags are copied out under the lock, because FindAccount's pointer leads into the live
  // list. readOnly starts as true, so a failed lookup ends in a refusal.
  bool readOnly = true;
  bool noDelete = false;
  {
    std::lock_guard lock(header::gConfigLock);
    if (const header::UserInfo* u = FindAccount(user)) {
      readOnly = u->LocalFileReadOnly;
      noDelete = u->LocalFileNoDeleteAtr;
    }
  }
  if (readOnly) return false;
  if (operation == "delete" && noDelete) return false;
  return true;
}

bool IsUserReadOnly(std::string_view user) {
  std::lock_guard lock(header::gConfigLock);
  const header::UserInfo* u = FindAccount(user);
  // An unknown name gives false here, yet CheckUserFilePermission refuses it, so false alone is no
  // leave to write.
  return u != nullptr && u->LocalFileReadOnly;
}

}  // namespace oper
