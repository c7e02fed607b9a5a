/*
 * Reads a proxy update form into a ProxyForm, stopping at a bad port and otherwise testing that
 * user name and password come as a pair.
 */
#include "proxy/controllers/proxy_form.h"

#include "core/utils/utils.h"

namespace controllers {

ProxyForm ReadProxyForm(const nv::base::http::Values& form, const std::string& stored_password) {
  ProxyForm f;
  f.ip = form.Get("ip");
  f.username = form.Get("username");
  f.password = form.Get("password");
  // With no password stored, "***" becomes empty, so a posted user name then fails as "password is
  // null".
  if (f.password == "***") f.password = stored_password;
  const std::string port = form.Get("port");
  if (!port.empty()) {
    utils::PortCheck pc = utils::CheckPortInvaildString(port);
    if (pc.code != 0) {
      f.check = base::Status::Fail(pc.msg, static_cast<int>(pc.code));
      return f;
    }
    f.port = pc.port;
  }
  if (!f.username.empty() && f.password.empty()) {
    f.check = base::Status::Fail("password is null");
  } else if (f.username.empty() && !f.password.empty()) {
    f.check = base::Status::Fail("username  is null and password not null");
  }
  return f;
}

}  // namespace controllers
