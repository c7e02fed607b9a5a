// The registry of the process's long-running services (console server, tunnel
// server and client, WebDAV, proxies, relay directory, P2P, sync, ...). The
// program's start-up registers each one once; the console's settings and
// status pages find a service here by name to start, stop or describe it.
// Every function may be called from any thread except where noted.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/status.h"
#include "base/task_group.h"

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

// A service made of coroutines that one task group owns: every Start spawns
// the body afresh in a new group (on a strand of the next io_context) after
// stopping the last run; Stop ends the group's waits and waits for its tasks.
// Running while a task of the current run is alive: a body that ends by
// itself (an open that failed) leaves the service stopped.
class TaskService : public Service {
 public:
  using TasksPtr = std::shared_ptr<base::TaskGroup>;
  // The body gets its run's group: it waits with Sleep(tasks, ...) and spawns
  // further tasks there.
  using Body = std::function<base::awaitable<void>(TasksPtr tasks)>;
  TaskService(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
  ~TaskService() override { Stop(); }
  std::string_view Name() const override { return name_; }
  base::Status Start() override;
  void Stop() override;
  bool Running() const override;

 private:
  const std::string name_;
  const Body body_;
  std::mutex start_mu_;  // one Start or Stop at a time
  mutable std::mutex mu_;
  TasksPtr tasks_;  // guarded by mu_; null while stopped
};

// Waits `d` on the caller's executor: false when `tasks` stopped before or
// during the wait (the caller then ends).
base::awaitable<bool> Sleep(TaskService::TasksPtr tasks, std::chrono::steady_clock::duration d);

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
