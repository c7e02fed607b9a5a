// The console's route table: every route of every subsystem bound to its
// handler. Each feature adds its own lines, grouped by subsystem. Handlers
// check the session themselves.
#include "base/http/router.h"
#include "console/controllers/console.h"
#include "console/controllers/session.h"
#include "console/web/web.h"

namespace routers {

void InitRouter(nv::base::http::Router& r) {
  using namespace controllers;

  // Web console.
  r.Get("login", LoginGet);
  r.Post("login", LoginPost);
  r.Get("/", HomeGet);
  r.Get("get-sysInfo", GetSysInfo);
  r.Get("about", AboutGet);
  r.Get("restart-proccess", RestartProcess);
  r.Get("logout", ExitGet);
  r.Get("logout/api", ExitApiGet);
  r.Get("user-logout", ExitGet);
  r.Get("common-oper", CommonOperGet);
  r.Get("example", ExampleGet);
  r.Get("log", UserLog);

  // File manager.
  r.Get("file-management/*t", FileManagementGet);

  // Relay directory.
  r.Get("server", GetServerHome);
}

}  // namespace routers
