// The update form of either proxy, checked before anything is stored.
#pragma once

#include <cstdint>
#include <string>

#include "base/core/status.h"
#include "base/http/form.h"

namespace controllers {

struct ProxyForm {
  std::string ip;
  std::string username;
  std::string password;  // "***" already replaced by the stored one
  int64_t port = 0;      // 0: unchanged
  base::Status check;    // the first failed check, Ok when the form may go on
};

// Reads "ip", "username", "password" and "port" (absent fields are empty) and
// checks them in order: the port ({1, "illegal symbol(<text>)"} or
// {1, "invalid(<text>)"}), a user name without a password
// {1, "password is null"}, a password without a user name
// {1, "username  is null and password not null"}.
ProxyForm ReadProxyForm(const nv::base::http::Values& form, const std::string& stored_password);

}  // namespace controllers
