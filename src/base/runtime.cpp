/*
 * Runs the process's shared Asio machinery: one I/O context driven by a few threads, plus two
 * fixed-size thread pools built on first use. StartIoThreads and StopIoThreads share the thread
 * list and work guard under one lock. What escapes a handler on an I/O thread is turned into text
 * and passed to ReportUnexpected, and the thread goes on running the context.
 */
#include "base/runtime.h"

#include <cstdio>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

namespace nv::base {
namespace {

constexpr int kMaxIoThreads = 4;
constexpr int kHandlerThreads = 16;   // handlers may wait on disk or peers
constexpr int kBlockingThreads = 8;

std::mutex gRuntimeLock;
std::vector<std::thread> gIoThreads;  // guarded by gRuntimeLock
std::optional<asio::executor_work_guard<asio::io_context::executor_type>> gWork;  // guarded by gRuntimeLock

std::mutex gHandlerLock;
std::function<void(std::string_view)> gUnexpected;  // guarded by gHandlerLock

}  // namespace

int IoThreadCount() {
  // hardware_concurrency may return 0 when unknown, which becomes 1; 16 cores give 4.
  int n = static_cast<int>(std::thread::hardware_concurrency());
  if (n < 1) n = 1;
  return n > kMaxIoThreads ? kMaxIoThreads : n;
}

asio::io_context& IoContext() {
  static asio::io_context* ioc = new asio::io_context(IoThreadCount());
  return *ioc;
}

void StartIoThreads() {
  std::lock_guard lock(gRuntimeLock);
  if (!gIoThreads.empty()) return;
  auto& ioc = IoContext();
  // A stopped context makes run() return at once until restart(), so a start after a stop needs
  // this.
  ioc.restart();
  // Without the guard, run() would return as soon as no work is pending and the threads would end.
  gWork.emplace(ioc.get_executor());
  for (int i = 0; i < IoThreadCount(); ++i) {
    gIoThreads.emplace_back([&ioc] {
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
    gWork.reset();
    IoContext().stop();
    threads.swap(gIoThreads);
  }
  // Joined outside the lock, so a handler waiting for gRuntimeLock can finish. Never call this
  // from an I/O thread, which would join itself.
  for (auto& t : threads) t.join();
}

asio::thread_pool& HandlerPool() {
  static asio::thread_pool* pool = new asio::thread_pool(kHandlerThreads);
  return *pool;
}

asio::thread_pool& BlockingPool() {
  static asio::thread_pool* pool = new asio::thread_pool(kBlockingThreads);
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
    // Copied so that the call runs unlocked; the handler may itself call SetUnexpectedHandler.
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
    // Rethrows the exception being handled; outside a catch block this terminates the process.
    throw;
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace nv::base
