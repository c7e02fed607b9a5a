// The router of the console's conventions, reusable by every HTTP service.
// Patterns are paths of segments: a plain segment matches itself, ":name" one
// non-empty segment, "*name" (last only) the rest of the path with its leading
// "/" ("/mapping/*t" matches "/mapping/" with t = "/" and "/mapping/api" with
// t = "/api"). A static segment wins over ":name", which wins over "*name".
// A path that matches nothing for its method but would match with a "/"
// appended is redirected there (301 for GET, 307 otherwise; the query kept).
// Anything else, a known path with an unregistered method included, goes to
// the no-route handler (no 405). Registration happens before serving; Dispatch
// and Find are then read-only and safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/text_map.h"
#include "base/http/server.h"
#include "base/outbound/http_client.h"

namespace nv::base::http {

// `handler` as a handler that runs on `pool` instead of the server's handler
// pool; the connection awaits it without holding a thread (Request::Defer).
// For handlers that wait on outside peers: pass an outbound executor
// (base::ControlPool(), base::BulkPool()). `pool` outlives the server.
Handler OnPool(ThreadPool& pool, Handler handler);

// Who a request's outbound calls are made for (its account or address).
using RequesterOf = std::function<Requester(Request&)>;

// `handler` as one that runs on the outbound executor of the class `bulk`
// names (base::BulkPool(), base::ControlPool()) once a place of that class is
// had for the requester `who` names (base/outbound/outbound_places.h): the connection
// awaits the place without holding a thread, the handler holds it for its
// whole run, and its calls end once the client has gone (Request::ClientGone).
// Not had within kOutboundPlaceWait (or one account asks too much at once):
// 503 with the budget's text; the client gone while it waited: no handler run.
Handler OnOutbound(bool bulk, RequesterOf who, Handler handler);
inline constexpr std::chrono::seconds kOutboundPlaceWait{60};  // a request's wait for an outbound place

class Router {
 public:
  // Registers `handler` for `method` and `pattern` ("login" and "/login" are
  // the same). A pattern registered twice for one method, or a "*name" that is
  // not the last segment, is a programming error: the process aborts with the
  // pattern on standard error.
  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  void Get(std::string_view p, Handler h) { Handle("GET", p, std::move(h)); }
  void Post(std::string_view p, Handler h) { Handle("POST", p, std::move(h)); }
  void Put(std::string_view p, Handler h) { Handle("PUT", p, std::move(h)); }
  void Delete(std::string_view p, Handler h) { Handle("DELETE", p, std::move(h)); }
  void Head(std::string_view p, Handler h) { Handle("HEAD", p, std::move(h)); }
  // The handler of requests that match no route (default: 404, empty body).
  void NoRoute(Handler handler) { no_route_ = std::move(handler); }
  // Marks a registered route as one whose handler only computes (see
  // ServerOptions::quick); a pattern not registered for the method is a
  // programming error, as above. With `tail`, the route is quick only where
  // its "*name" wildcard matches exactly that text ("/api": the JSON form of
  // a page route); a pattern without a wildcard is then an error too.
  void SetQuick(std::string_view method, std::string_view pattern, std::string_view tail = {});
  // Whether the route that `path` matches for `method` is marked quick;
  // redirects and the no-route handler are not.
  bool IsQuick(std::string_view method, std::string_view path) const;

  // Routes the request: fills req.params() and calls the handler, or
  // redirects, or calls the no-route handler.
  void Dispatch(Request& req, Response& res) const;

  struct Match {
    enum Kind { kFound, kRedirect, kNone } kind = kNone;
    const Handler* handler = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    std::string_view pattern;  // the matched pattern (the router's own text), for logs and tests
    bool quick = false;        // the route is marked quick
  };
  Match Find(std::string_view method, std::string_view path) const;

  // Every registration as (method, pattern with its leading "/"), methods in
  // byte order, for tests that hold a route table against its list.
  std::vector<std::pair<std::string, std::string>> Registered() const;

 private:
  struct Route {
    std::vector<std::string> segments;
    std::string pattern;
    Handler handler;
    int rank = 0;  // orders candidates: more static segments first
    bool quick = false;
    std::string quick_tail;  // quick only for this wildcard tail; "" for any path
  };
  static bool QuickFor(const Route& r, std::string_view path);
  // One method's routes in the order they are tried, and which of them a
  // path can match by its first segment: a look-up tries only those.
  struct Table {
    std::vector<Route> routes;  // by rank, then in order of registration
    // For a static first segment, the routes that start with it or with a
    // wildcard; for any other, `wild_first`. Indexes into `routes`, in its order.
    TextMap<std::vector<uint32_t>> by_first;
    std::vector<uint32_t> wild_first;
    void Index();
  };
  // The first route of `method` that `path` matches, or null.
  const Route* Lookup(std::string_view method, std::string_view path) const;
  static bool MatchRoute(const Route& r, std::string_view path,
                         std::vector<std::pair<std::string, std::string>>* params);
  Match FindExact(std::string_view method, std::string_view path) const;

  std::map<std::string, Table, std::less<>> routes_;  // by method
  Handler no_route_;
};

}  // namespace nv::base::http
