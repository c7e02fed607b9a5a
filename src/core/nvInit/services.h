// The registry of the process's long-running services (console server, tunnel
// server and client, WebDAV, proxies, relay directory, P2P, sync, ...). The
// program's start-up registers each one once; the console's settings and
// status pages find a service here by name to start, stop or describe it.
// Every function may be called from any thread except where noted.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace nvInit {

class Service {
 public:
  virtual ~Service() = default;
  // A short stable name: "console", "nvs", "nvc", "webdav", "proxy", "socks5", "brServer", ...
  virtual std::string_view Name() const = 0;
  // Starts from the live configuration: binds at once, so a busy port comes
  // back here as the failure text the console shows; the service then stays
  // stopped. Starting a running service stops it first.
  virtual base::Status Start() = 0;
  // Closes listeners and connections, cancels timers and waits until every
  // task of the service has ended. Harmless when stopped. Blocks: never call
  // it from a network thread (handlers on the handler pool may).
  virtual void Stop() = 0;
  virtual bool Running() const = 0;
  // One line for status pages ("" when there is nothing to add).
  virtual std::string StatusText() const { return {}; }
};

// Registers `service` under its Name(); a second registration of one name
// replaces the first (tests). Never stops anything.
void RegisterService(std::shared_ptr<Service> service);
// The service of that name, or null.
std::shared_ptr<Service> FindService(std::string_view name);
// Every registered service in registration order.
std::vector<std::shared_ptr<Service>> Services();
// Stops every registered service, last registered first (tests, restart).
void StopAllServices();

}  // namespace nvInit
