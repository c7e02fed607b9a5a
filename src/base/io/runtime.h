// The process's execution resources: the network threads with an io_context
// each, the handler pool (console, WebDAV and peer-API handlers run here as plain
// synchronous functions) and the blocking pool behind RunBlocking (disk walks,
// archives, digests, SQLite). Nothing blocking runs on the network threads,
// and neither pool waits on a network peer: outbound calls have executors of
// their own (base/outbound/http_client.h).
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/io/asio.hpp"
#include "base/io/thread_pool.h"

namespace nv::base {

// Network threads: the number of cores, at most 4.
int IoThreadCount();

// Every network thread runs an io_context of its own, so a socket's readiness
// is handled by the thread that waited for it and no event hands over to a
// second thread. A connection lives on one of them: its sockets, strand and
// timers come from the context NextIoContext() picked for it (an acceptor
// accepts onto it, a dial inherits the caller's executor). Posting to a
// context from any thread is safe. Created on first use.
//
// The first of the contexts, for what needs one fixed context (acceptors,
// service loops).
asio::io_context& IoContext();
// The contexts in turn, for a new connection.
asio::io_context& NextIoContext();
// The next context other than the one `ex` runs on (the same when there is
// only one), for work that should run beside it on another thread.
asio::io_context& NextIoContextBesides(const asio::any_io_executor& ex);
// Starts one thread per context (each with a work guard), once.
void StartIoThreads();
// Stops every context and joins the threads (tests and orderly exits).
void StopIoThreads();

ThreadPool& HandlerPool();
ThreadPool& BlockingPool();

// Called with a description of an exception that escaped a task or a pool job;
// the service core points it at the program log. Default: standard error.
void SetUnexpectedHandler(std::function<void(std::string_view)> fn);
void ReportUnexpected(std::string_view what);
// Describes the exception being handled (for catch (...) blocks).
std::string CurrentExceptionText();

namespace detail {
template <class R>
struct BlockingResult {
  using type = R;
};
template <>
struct BlockingResult<void> {
  using type = std::monostate;
};
}  // namespace detail

// Runs fn() on `pool` and resumes the calling coroutine on its own executor
// (its strand, when it runs on one) with fn's result. An exception thrown by
// fn is rethrown in the coroutine. Name a lambda before passing it:
//   auto job = [..] { ... };  co_await RunBlocking(std::move(job));
template <class F, class R = std::invoke_result_t<F&>>
awaitable<R> RunOn(ThreadPool& pool, F fn) {
  using V = typename detail::BlockingResult<R>::type;
  CheckHandOverFromHandler();
  auto init = [&pool](auto handler, F f) {
    asio::post(pool, [handler = std::move(handler), f = std::move(f)]() mutable {
      std::exception_ptr ep;
      std::optional<V> out;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          out.emplace();
        } else {
          out.emplace(f());
        }
      } catch (...) {
        ep = std::current_exception();
      }
      auto ex = asio::get_associated_executor(handler);
      asio::dispatch(ex, [handler = std::move(handler), ep, out = std::move(out)]() mutable {
        if constexpr (std::is_void_v<R>) {
          handler(ep);
        } else {
          handler(ep, out ? std::move(*out) : R{});
        }
      });
    });
  };
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(init), use_awaitable, std::move(fn));
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        std::move(init), use_awaitable, std::move(fn));
  }
}

template <class F>
auto RunBlocking(F fn) {
  return RunOn(BlockingPool(), std::move(fn));
}

}  // namespace nv::base
