#include "core/nvInit/services.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "base/runtime.h"
#include "core/header/config.h"

namespace nvInit {
namespace {

std::mutex services_mu;
std::vector<std::shared_ptr<Service>>& Table() {  // guarded by services_mu
  static auto* table = new std::vector<std::shared_ptr<Service>>();
  return *table;
}

}  // namespace

base::Status TaskService::Start() {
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
  std::lock_guard serial(start_mu_);
  TasksPtr tasks;
  {
    std::lock_guard lock(mu_);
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
  return it->second;
}

}  // namespace

base::Status SwitchService(Service& service, const SwitchSteps& steps) {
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
  service.Stop();
  if (wasRunning) (void)service.Start();
  return saved;
}

void RegisterService(std::shared_ptr<Service> service) {
  std::lock_guard lock(services_mu);
  auto& table = Table();
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const auto& s) { return s->Name() == service->Name(); });
  if (it != table.end()) {
    *it = std::move(service);
  } else {
    table.push_back(std::move(service));
  }
}

std::shared_ptr<Service> FindService(std::string_view name) {
  std::lock_guard lock(services_mu);
  for (const auto& s : Table()) {
    if (s->Name() == name) return s;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Service>> Services() {
  std::lock_guard lock(services_mu);
  return Table();
}

void StopAllServices() {
  auto all = Services();  // stop outside the lock: Stop() waits for tasks
  for (auto it = all.rbegin(); it != all.rend(); ++it) (*it)->Stop();
}

}  // namespace nvInit
