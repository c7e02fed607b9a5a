#include "base/io/runtime.h"

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

namespace nv::base {
namespace {

constexpr int kMaxIoThreads = 4;
constexpr int kHandlerThreads = 16;   // handlers wait on the disk, never on peers
constexpr int kBlockingThreads = 8;

std::mutex gRuntimeLock;
std::vector<std::thread> gIoThreads;  // guarded by gRuntimeLock
std::vector<asio::executor_work_guard<asio::io_context::executor_type>> gWork;  // guarded by gRuntimeLock

std::mutex gHandlerLock;
std::function<void(std::string_view)> gUnexpected;  // guarded by gHandlerLock

// The network contexts, one per thread: a concurrency hint of 1 tells each
// that one thread runs it (no waking of a second thread for a ready event);
// posting from other threads stays safe.
struct IoContexts {
  std::vector<std::unique_ptr<asio::io_context>> list;
  std::atomic<unsigned> next{0};
};

IoContexts& Contexts() {
  static IoContexts* all = [] {
    auto* c = new IoContexts;
    for (int i = 0; i < IoThreadCount(); ++i) c->list.push_back(std::make_unique<asio::io_context>(1));
    return c;
  }();
  return *all;
}

}  // namespace

int IoThreadCount() {
  // The cores this process may run on (taskset, cgroup cpusets), not all
  // the machine's: more network threads than cores only trade places.
  cpu_set_t allowed;
  int n = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                               : static_cast<int>(std::thread::hardware_concurrency());
  if (n < 1) n = 1;
  return n > kMaxIoThreads ? kMaxIoThreads : n;
}

asio::io_context& IoContext() { return *Contexts().list.front(); }

asio::io_context& NextIoContext() {
  IoContexts& c = Contexts();
  const unsigned i = c.next.fetch_add(1, std::memory_order_relaxed);
  return *c.list[i % c.list.size()];
}

asio::io_context& NextIoContextBesides(const asio::any_io_executor& ex) {
  const asio::execution_context* mine = &asio::query(ex, asio::execution::context);
  asio::io_context* next = &NextIoContext();
  for (size_t i = 1; i < Contexts().list.size() && next == mine; ++i) next = &NextIoContext();
  return *next;
}

void StartIoThreads() {
  std::lock_guard lock(gRuntimeLock);
  if (!gIoThreads.empty()) return;
  for (auto& ctx : Contexts().list) {
    asio::io_context& ioc = *ctx;
    ioc.restart();
    gWork.emplace_back(ioc.get_executor());
    gIoThreads.emplace_back([&ioc] {
      SetThreadRole(ThreadRole::kNetwork);
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (...) {
          ReportUnexpected(CurrentExceptionText());
        }
      }
    });
  }
}

void StopIoThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(gRuntimeLock);
    gWork.clear();
    for (auto& ctx : Contexts().list) ctx->stop();
    threads.swap(gIoThreads);
  }
  for (auto& t : threads) t.join();
}

ThreadPool& HandlerPool() {
  static ThreadPool* pool = new ThreadPool(kHandlerThreads, ThreadRole::kHandler);
  return *pool;
}

ThreadPool& BlockingPool() {
  static ThreadPool* pool = new ThreadPool(kBlockingThreads, ThreadRole::kBlocking);
  return *pool;
}

void SetUnexpectedHandler(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(gHandlerLock);
  gUnexpected = std::move(fn);
}

void ReportUnexpected(std::string_view what) {
  std::function<void(std::string_view)> fn;
  {
    std::lock_guard lock(gHandlerLock);
    fn = gUnexpected;
  }
  if (fn) {
    fn(what);
  } else {
    std::fprintf(stderr, "unexpected failure: %.*s\n", static_cast<int>(what.size()), what.data());
  }
}

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace nv::base
