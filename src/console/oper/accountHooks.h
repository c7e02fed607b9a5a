// What the account operations tell the services that keep a view of the
// accounts of their own (the WebDAV account table), after a change has been
// stored. A service registers its hook once at start; the console does not
// know who listens. Every function may be called from any thread; hooks run
// on the thread of the account operation, in the order they were added.
#pragma once

#include <functional>
#include <string_view>

#include "base/core/status.h"  // the base alias that config.h uses
#include "core/header/config.h"

namespace oper {

struct AccountHook {
  // An account whose WebDAV access came on, or the new name of a renamed one.
  std::function<void(const header::UserInfo&)> added;
  // An account whose name, password, root or rights may have changed.
  std::function<void(const header::UserInfo&)> updated;
  // An account whose WebDAV access went off, or the old name of a renamed one.
  std::function<void(std::string_view name)> removed;
};

// Adds a hook for the rest of the process's life.
void AddAccountHook(AccountHook hook);

void AccountAdded(const header::UserInfo& user);
void AccountUpdated(const header::UserInfo& user);
void AccountRemoved(std::string_view name);

}  // namespace oper
