// The console's route table: every route of every subsystem bound to its
// handler.
#pragma once

#include "base/http/router.h"

namespace routers {
void InitRouter(nv::base::http::Router& router);
}  // namespace routers
