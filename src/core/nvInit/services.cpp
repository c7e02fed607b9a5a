#include "core/nvInit/services.h"

#include <algorithm>
#include <mutex>

namespace nvInit {
namespace {

std::mutex services_mu;
std::vector<std::shared_ptr<Service>>& Table() {  // guarded by services_mu
  static auto* table = new std::vector<std::shared_ptr<Service>>();
  return *table;
}

}  // namespace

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
