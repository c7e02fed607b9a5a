#include "console/oper/accountHooks.h"

#include <mutex>
#include <vector>

namespace oper {
namespace {

std::mutex gHooksLock;
std::vector<AccountHook> gHooks;  // guarded by gHooksLock

// The hooks as they are now, run outside the lock (a hook may take locks of
// its own).
std::vector<AccountHook> Hooks() {
  std::lock_guard lock(gHooksLock);
  return gHooks;
}

}  // namespace

void AddAccountHook(AccountHook hook) {
  std::lock_guard lock(gHooksLock);
  gHooks.push_back(std::move(hook));
}

void AccountAdded(const header::UserInfo& user) {
  for (const AccountHook& h : Hooks())
    if (h.added) h.added(user);
}

void AccountUpdated(const header::UserInfo& user) {
  for (const AccountHook& h : Hooks())
    if (h.updated) h.updated(user);
}

void AccountRemoved(std::string_view name) {
  for (const AccountHook& h : Hooks())
    if (h.removed) h.removed(name);
}

}  // namespace oper
