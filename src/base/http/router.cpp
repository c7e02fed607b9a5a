/*
 * Finds the handler for a method and path by trying a short list of candidate routes in order.
 * Registering splits a pattern into segments, ranks the route, sorts the method's table and
 * rebuilds its index by first segment. A look-up takes the path's first segment, walks the indexed
 * routes and stops at the first match; dispatch turns the outcome into a handler call, a redirect
 * or the no-route answer. Look-ups take no lock and return pointers into the tables, so
 * registration must be over by then. Separate wrappers defer a handler's run to another executor.
 */
#include "base/http/router.h"

#include <cstdio>
#include <cstdlib>

#include "base/core/text.h"
#include "base/io/runtime.h"

namespace nv::base::http {

namespace {
// The segments of a path one at a time: "/a/b/" gives "a", "b" and "";
// "/" gives ""; "/a" gives "a". A look-up allocates nothing.
class Segments {
 public:
  explicit Segments(std::string_view path) : rest_(path) {
    if (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
  }
  // The next segment; false past the last.
  bool Next(std::string_view* seg) {
    if (!more_) return false;
    size_t slash = rest_.find('/');
    *seg = rest_.substr(0, slash);
    if (slash == std::string_view::npos) {
      more_ = false;
      rest_ = {};
    } else {
      rest_.remove_prefix(slash + 1);
    }
    return true;
  }
  bool more() const { return more_; }
  // The segments not taken yet, joined by "/" as they came.
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
  // Tells a used-up path from one whose last segment is still to come but empty; rest_ is empty in
  // both cases. So "/a/" yields a final "" and even an empty path yields one segment.
  bool more_ = true;
};

bool IsWild(std::string_view seg) { return !seg.empty() && (seg[0] == ':' || seg[0] == '*'); }

[[noreturn]] void Fatal(std::string_view what, std::string_view pattern) {
  std::fprintf(stderr, "router: %.*s: %.*s\n", int(what.size()), what.data(), int(pattern.size()), pattern.data());
  std::abort();
}
}  // namespace

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  Route r;
  r.pattern = pattern.empty() || pattern.front() != '/' ? "/" + std::string(pattern) : std::string(pattern);
  Segments parts(r.pattern);
  for (std::string_view seg; parts.Next(&seg);) r.segments.emplace_back(seg);
  for (size_t i = 0; i < r.segments.size(); ++i) {
    const std::string& s = r.segments[i];
    if (!s.empty() && s[0] == '*' && i + 1 != r.segments.size()) Fatal("catch-all not last", r.pattern);
    if (!s.empty() && s[0] != ':' && s[0] != '*') r.rank += 4;
    if (!s.empty() && s[0] == ':') r.rank += 2;
  }
  Table& table = routes_[std::string(method)];
  auto& list = table.routes;
  // Compares text only: "/:x" and "/:y" may both be registered, and the earlier one is tried
  // first.
  for (const Route& o : list)
    if (o.pattern == r.pattern) Fatal("pattern registered twice", r.pattern);
  r.handler = std::move(handler);
  list.push_back(std::move(r));
  // Stable, so equal ranks keep their order of registration. Sorting moves routes to new
  // positions, which is why the index is rebuilt after each registration.
  std::stable_sort(list.begin(), list.end(), [](const Route& a, const Route& b) { return a.rank > b.rank; });
  table.Index();
}

void Router::Table::Index() {
  by_first.clear();
  wild_first.clear();
  for (uint32_t i = 0; i < routes.size(); ++i) {
    const std::string& first = routes[i].segments.front();
    if (IsWild(first)) {
      // Tried for every first segment, in its place among the others.
      wild_first.push_back(i);
      for (auto& [seg, list] : by_first) list.push_back(i);
    } else {
      auto [it, made] = by_first.try_emplace(first);
      // A new list starts with the wildcard routes already passed, so every list stays ascending.
      // With 0 "/a/b", 1 "/:x/c" and 2 "/d", "a" gets 0, 1 and "d" gets 1, 2.
      if (made) it->second = wild_first;
      it->second.push_back(i);
    }
  }
}

std::vector<std::pair<std::string, std::string>> Router::Registered() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [method, table] : routes_)
    for (const Route& r : table.routes) out.emplace_back(method, r.pattern);
  return out;
}

bool Router::MatchRoute(const Route& r, std::string_view path,
                        std::vector<std::pair<std::string, std::string>>* params) {
  // A failed match can leave some parameters behind, so they count only when the result is true.
  if (params) params->clear();
  Segments segs(path);
  const auto& rs = r.segments;
  for (size_t i = 0; i < rs.size(); ++i) {
    const std::string& want = rs[i];
    if (!want.empty() && want[0] == '*') {
      if (!segs.more()) return false;  // the tail is at least "/"
      if (params) params->emplace_back(want.substr(1), "/" + std::string(segs.rest()));
      return true;
    }
    std::string_view seg;
    if (!segs.Next(&seg)) return false;
    if (!want.empty() && want[0] == ':') {
      if (seg.empty()) return false;
      if (params) params->emplace_back(want.substr(1), std::string(seg));
    } else if (want != seg) {
      return false;
    }
  }
  // A segment left over is a mismatch, even an empty one: "/a" does not match "/a/".
  return !segs.more();
}

const Router::Route* Router::Lookup(std::string_view method, std::string_view path) const {
  auto it = routes_.find(method);
  if (it == routes_.end()) return nullptr;
  const Table& table = it->second;
  std::string_view first;
  Segments(path).Next(&first);
  auto by = table.by_first.find(first);
  // Indexes ascend in rank order, so the first match is the best one.
  for (uint32_t i : by == table.by_first.end() ? table.wild_first : by->second)
    if (MatchRoute(table.routes[i], path, nullptr)) return &table.routes[i];
  return nullptr;
}

Router::Match Router::FindExact(std::string_view method, std::string_view path) const {
  Match m;
  const Route* r = Lookup(method, path);
  if (!r) return m;
  // Lookup matched without collecting, so parameters are built only for the chosen route.
  MatchRoute(*r, path, &m.params);
  m.kind = Match::kFound;
  m.handler = &r->handler;
  m.pattern = r->pattern;
  m.quick = QuickFor(*r, path);
  return m;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m = FindExact(method, path);
  if (m.kind == Match::kFound) return m;
  if (path.empty() || path.back() != '/') {
    std::string with_slash = std::string(path) + "/";
    if (const Route* r = Lookup(method, with_slash)) {
      Match out;
      out.kind = Match::kRedirect;
      out.pattern = r->pattern;
      return out;
    }
  }
  return {};
}

void Router::SetQuick(std::string_view method, std::string_view pattern, std::string_view tail) {
  std::string p = pattern.empty() || pattern.front() != '/' ? "/" + std::string(pattern) : std::string(pattern);
  auto it = routes_.find(method);
  if (it != routes_.end()) {
    for (Route& r : it->second.routes) {
      // Compared with the leading slash added, as Handle stores it. The mark sits in the route
      // itself and so moves with it when a later registration sorts the table.
      if (r.pattern != p) continue;
      if (!tail.empty() && (r.segments.empty() || r.segments.back().empty() || r.segments.back()[0] != '*'))
        Fatal("quick tail on a route without a wildcard", p);
      r.quick = true;
      r.quick_tail = std::string(tail);
      return;
    }
  }
  Fatal("quick route not registered", p);
}

bool Router::QuickFor(const Route& r, std::string_view path) {
  if (!r.quick) return false;
  if (r.quick_tail.empty()) return true;
  if (!path.ends_with(r.quick_tail)) return false;  // the common refusal, without a match
  std::vector<std::pair<std::string, std::string>> params;
  // The suffix test alone is not enough: with tail "/api", "/mapping/x/api" passes it, but "*t"
  // holds "/x/api". A catch-all is the last segment, so its value is the last parameter.
  return MatchRoute(r, path, &params) && !params.empty() && params.back().second == r.quick_tail;
}

bool Router::IsQuick(std::string_view method, std::string_view path) const {
  const Route* r = Lookup(method, path);
  return r && QuickFor(*r, path);
}

namespace {
awaitable<void> RunOnPool(ThreadPool& pool, const Handler& handler, Request& req, Response& res) {
  auto job = [&handler, &req, &res] { handler(req, res); };
  co_await RunOn(pool, std::move(job));
}
}  // namespace

Handler OnPool(ThreadPool& pool, Handler handler) {
  // The deferred call runs after the wrapper has returned, so it holds its own share of the
  // handler.
  auto shared = std::make_shared<const Handler>(std::move(handler));
  return [&pool, shared](Request& req, Response& res) {
    req.Defer([&pool, shared, &req, &res] { return RunOnPool(pool, *shared, req, res); });
  };
}

namespace {
awaitable<void> RunWithOutboundPlace(bool bulk, const RequesterOf& who, const Handler& handler, Request& req,
                                     Response& res) {
  Requester r = who(req);
  // Replaces any `gone` that `who` has set.
  r.gone = [&req] { return req.ClientGone(); };
  std::function<void()> job = [&handler, &req, &res] { handler(req, res); };  // named first: g++ 12
  Status st = co_await RunWithPlace(bulk, std::move(r), kOutboundPlaceWait, std::move(job));
  if (st.ok()) co_return;
  // Drops headers set earlier, so that the 503 carries none of them.
  res.header().clear();
  res.Send(503, st.text, "text/plain; charset=utf-8");
  if (st.text == kRequesterGone) res.CloseAfter();
}
}  // namespace

Handler OnOutbound(bool bulk, RequesterOf who, Handler handler) {
  struct Shared {
    RequesterOf who;
    Handler handler;
  };
  auto shared = std::make_shared<const Shared>(Shared{std::move(who), std::move(handler)});
  return [bulk, shared](Request& req, Response& res) {
    req.Defer([bulk, shared, &req, &res] { return RunWithOutboundPlace(bulk, shared->who, shared->handler, req, res); });
  };
}

void Router::Dispatch(Request& req, Response& res) const {
  Match m = Find(req.method(), req.path());
  switch (m.kind) {
    case Match::kFound:
      req.params() = std::move(m.params);
      (*m.handler)(req, res);
      return;
    case Match::kRedirect: {
      std::string location = PercentEncodePath(req.path()) + "/";
      if (!req.raw_query().empty()) location += "?" + std::string(req.raw_query());
      // 307 makes the client repeat the method and body; after a 301 many clients turn a POST into
      // a GET.
      res.Redirect(req.method() == "GET" ? 301 : 307, location);
      return;
    }
    case Match::kNone:
      if (no_route_)
        no_route_(req, res);
      else
        res.Send(404, {});
      return;
  }
}

}  // namespace nv::base::http
