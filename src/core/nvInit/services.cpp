/*
 * Holds the process-wide table of services with their boot rules, and starts, stops and switches
 * them. RegisterService fills the table; StartServices walks a copy of it in registration order,
 * and Boot settles a port before the start. At run time SwitchService stops a service, applies
 * settings, starts it and saves, rolling back when the save fails. services_mu guards the table
 * only: StartServices and StopAllServices release it before they call a service.
 */
#include "core/nvInit/services.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "base/io/runtime.h"
#include "core/header/config.h"
#include "core/nvInit/nvInit.h"

namespace nvInit {
namespace {

struct Entry {
  std::shared_ptr<Service> service;
  BootRule rule;
};

std::mutex services_mu;
std::vector<Entry>& Table() {  // guarded by services_mu
  static auto* table = new std::vector<Entry>();
  return *table;
}

}  // namespace

base::Status TaskService::Start() {
  // Stop locks start_mu_ itself, so it has to come before the guard: the mutex is not recursive.
  Stop();
  std::lock_guard serial(start_mu_);
  auto tasks = std::make_shared<base::TaskGroup>();
  {
    std::lock_guard lock(mu_);
    tasks_ = tasks;
  }
  tasks->Spawn(asio::make_strand(base::NextIoContext()), body_(tasks));
  return base::Status::Ok();
}

void TaskService::Stop() {
  base::CheckServiceStop();
  std::lock_guard serial(start_mu_);
  TasksPtr tasks;
  {
    std::lock_guard lock(mu_);
    // The move leaves tasks_ null, so Running answers false at once and is not held up while the
    // group winds down.
    tasks = std::move(tasks_);
  }
  if (tasks) tasks->StopAndWaitBlocking();
}

bool TaskService::Running() const {
  std::lock_guard lock(mu_);
  return tasks_ && tasks_->size() > 0;
}

namespace {

// One switch per service name at a time, waits included.
std::mutex& SwitchLock(std::string_view name) {
  static std::mutex table_mu;
  static auto* locks = new std::map<std::string, std::mutex, std::less<>>();
  std::lock_guard lock(table_mu);
  auto it = locks->find(name);
  if (it == locks->end()) it = locks->try_emplace(std::string(name)).first;
  // Map nodes stay put and none is erased, so the reference stays valid after table_mu is
  // released.
  return it->second;
}

}  // namespace

base::Status SwitchService(Service& service, const SwitchSteps& steps) {
  base::CheckServiceStop();
  std::lock_guard serial(SwitchLock(service.Name()));
  if (steps.validate) {
    if (std::optional<base::Status> answer = steps.validate()) return *answer;
  }
  const bool wasRunning = service.Running();
  if (steps.stop && wasRunning) service.Stop();
  header::TotalAllData before;  // what the file holds, if the save below fails
  {
    std::lock_guard lock(header::gConfigLock);
    before = header::TotalData;
  }
  if (steps.apply) {
    if (std::optional<base::Status> answer = steps.apply()) return *answer;
  }
  if (steps.start) {
    // An Ok alone is not enough: TaskService::Start returns it right after spawning the body, so a
    // body that has already ended shows only in Running.
    if (!service.Start().ok() || !service.Running()) {
      if (steps.undo) steps.undo();
      return steps.failed;
    }
  } else if (steps.stop && service.Running()) {
    return steps.failed;
  }
  const bool changed = steps.store && steps.store();
  if (!changed || !steps.save) return base::Status::Ok();
  base::Status saved = header::SaveConfigOrUndo([&before] { header::TotalData = before; });
  if (saved) return base::Status::Ok();
  // The configuration is back to the copy by now, so the run with the new settings has to end; a
  // restart then reads the old ones. The restart's own result is dropped, and the caller gets the
  // save's error.
  service.Stop();
  if (wasRunning) (void)service.Start();
  return saved;
}

void RegisterService(std::shared_ptr<Service> service, BootRule rule) {
  std::lock_guard lock(services_mu);
  auto& table = Table();
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const Entry& e) { return e.service->Name() == service->Name(); });
  // Replacing in place keeps the first registration's position, and with it the start and stop
  // order.
  if (it != table.end()) {
    *it = {std::move(service), std::move(rule)};
  } else {
    table.push_back({std::move(service), std::move(rule)});
  }
}

std::shared_ptr<Service> FindService(std::string_view name) {
  std::lock_guard lock(services_mu);
  for (const Entry& e : Table()) {
    if (e.service->Name() == name) return e.service;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Service>> Services() {
  std::lock_guard lock(services_mu);
  std::vector<std::shared_ptr<Service>> out;
  out.reserve(Table().size());
  for (const Entry& e : Table()) out.push_back(e.service);
  return out;
}

void StopAllServices() {
  auto all = Services();  // stop outside the lock: Stop() waits for tasks
  for (auto it = all.rbegin(); it != all.rend(); ++it) (*it)->Stop();
}

int64_t SettleConfigPort(const PortRule& rule) {
  int64_t port;
  {
    std::lock_guard lock(header::gConfigLock);
    port = rule.field();
  }
  bool changed = false;
  // gConfigLock is not held here, since the search can step through many ports and run callbacks.
  // With port 70000, fallback 8080 and 8080 busy, it answers 8081 if that is free, with changed
  // true.
  port = SettlePort(port, rule.search, &changed);
  if (changed) {
    {
      std::lock_guard lock(header::gConfigLock);
      rule.field() = port;
    }
    header::SaveConfig();
  }
  return port;
}

namespace {

// One service's start at start-up, by its rule.
void Boot(Service& service, const BootRule& rule) {
  // The guard ends with this block, before SettleConfigPort locks gConfigLock itself.
  if (rule.switched_on) {
    std::lock_guard lock(header::gConfigLock);
    if (!rule.switched_on()) return;
  }
  if (rule.port) (void)SettleConfigPort(*rule.port);
  base::Status st = service.Start();
  if (st.ok() || !rule.fatal) return;  // the service's own lines tell why it stays stopped
  if (rule.on_fatal) rule.on_fatal(st);
  EndProcess(1);
}

}  // namespace

void StartServices() {
  std::vector<Entry> all;
  {
    std::lock_guard lock(services_mu);
    all = Table();  // a rule may register further services: not under the lock
  }
  for (const Entry& e : all) {
    if (e.rule.prepare) e.rule.prepare();
    if (!e.rule.boot) continue;
    if (!e.rule.background) {
      Boot(*e.service, e.rule);
      continue;
    }
    // Captured by value: `all` may be gone before the pool runs the job.
    auto later = [service = e.service, rule = e.rule] { Boot(*service, rule); };
    asio::post(base::BlockingPool(), std::move(later));
  }
}

}  // namespace nvInit
