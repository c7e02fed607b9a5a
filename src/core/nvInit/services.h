// The registry of the process's long-running services (console server, tunnel
// server and client, WebDAV, proxies, relay directory, P2P, sync, ...). The
// program's start-up registers each one once; the console's settings and
// status pages find a service here by name to start, stop or describe it.
// Every function may be called from any thread except where noted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/status.h"
#include "base/io/asio.hpp"
#include "base/io/task_group.h"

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
  // The body gets its run's group: it waits with base::Sleep(*tasks, ...) and spawns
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

// The steps of a console route that switches a service on or off or gives it
// new settings, in the order SwitchService runs them: validate, stop, apply,
// start, store the switch, save. The first step that answers ends the
// switch with that answer; nothing after it runs.
struct SwitchSteps {
  // The form and the ports, before anything changes: an answer here (a
  // refusal, or "already running") ends the switch.
  std::function<std::optional<base::Status>()> validate;
  bool stop = true;  // a running service stops first
  // The new settings into the live configuration; an answer here (a port
  // still taken once the service stopped) ends the switch.
  std::function<std::optional<base::Status>()> apply;
  bool start = true;            // then it starts; false for a stop route (or one that only stores)
  std::function<void()> undo;   // puts the applied settings back when the start failed
  // The answer when the start failed, or when the service still runs after
  // the stop of a route that does not start it.
  base::Status failed{1, "failed"};
  // The switch (and status texts) into the live configuration once the
  // start or stop took; true when the configuration changed.
  std::function<bool()> store;
  bool save = true;  // save the configuration when the stored switch changed it
};
// When that save fails (a full disk), the configuration goes back to what it
// was before `apply`, the service goes back to what the file
// says (stopped, or started again with the settings of before), and the
// answer is the save's refusal {1, "save config failed(...)"}.
// Runs `steps` on `service`, one switch of a service at a time: Ok (code 0,
// no text) when every step ran, else the answer of the step that ended it
// (which may have code 0 too: "already running"). Blocks (stop and start): not from a
// network thread.
base::Status SwitchService(Service& service, const SwitchSteps& steps);

// How a service's port is settled at start-up (console, WebDAV, relay
// directory, tunnel server).
struct PortSearch {
  int64_t fallback = 0;                      // what an invalid port (outside 1-65535) becomes; 0: kept
  std::function<void(int64_t)> on_invalid;   // logs the invalid port
  std::function<void(int64_t)> on_try;       // logs each next port tried
  std::function<void()> on_exhausted;        // runs before the process ends with status 1
  bool try_past_end = false;                 // on_try also names 65536, the port past the end
};
// The port itself when it is valid and free; else, from the fallback of an
// invalid port, upward to the first free one (conn::PortUse's test). Past
// 65535 on_exhausted runs and the process ends with status 1. `changed`
// tells whether the port moved.
int64_t SettlePort(int64_t port, const PortSearch& how, bool* changed);

// A port field of the live configuration and how it is settled.
struct PortRule {
  std::function<int64_t&()> field;  // the field; called with header::gConfigLock held
  PortSearch search;
};
// Settles the port of `rule` (SettlePort) and, when it moved, stores it in
// its field and saves the configuration. Answers the port to listen on.
// Blocks (the port tests, the save): not from a network thread.
int64_t SettleConfigPort(const PortRule& rule);

// How the start-up treats a service (StartServices).
struct BootRule {
  bool boot = false;  // started at start-up; else only registered (started by its own route, or by another)
  // Runs first, in the start-up's order, whether or not the service then
  // starts: the loads it needs (stores, tables).
  std::function<void()> prepare;
  // The configuration switch the start waits on, read with gConfigLock
  // held; off: neither the port nor the service is touched. Unset: the
  // service starts and reads its own switches.
  std::function<bool()> switched_on;
  std::optional<PortRule> port;  // settled and saved before the start
  bool background = false;       // started on the blocking pool: the start-up goes on meanwhile
  // A failed start ends the process with status 1, after `on_fatal` has
  // logged why.
  bool fatal = false;
  std::function<void(const base::Status&)> on_fatal;
};

// Registers `service` under its Name() with its boot rule; a second
// registration of one name replaces the first, rule and all (tests). Never
// stops anything.
void RegisterService(std::shared_ptr<Service> service, BootRule rule = {});
// The service of that name, or null.
std::shared_ptr<Service> FindService(std::string_view name);
// Every registered service in registration order.
std::vector<std::shared_ptr<Service>> Services();
// Stops every registered service, last registered first (tests, restart).
void StopAllServices();

// The start-up: one pass over the registry in registration order. For each
// service its `prepare` runs; a service that boots and is switched on has
// its port settled (the configuration saved when the port moved) and is
// started, in the background when its rule says so; a start that fails ends
// the process where the rule says it is fatal, and is otherwise left to the
// service's own log lines (it stays stopped). Called once, by the start-up.
void StartServices();

}  // namespace nvInit
