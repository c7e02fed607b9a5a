#include "base/http/router.h"

#include <cstdio>
#include <cstdlib>

#include "base/runtime.h"
#include "base/text.h"

namespace nv::base::http {

namespace {
// "/a/b/" -> {"a","b",""}; "/" -> {""}; "/a" -> {"a"}.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

[[noreturn]] void Fatal(std::string_view what, std::string_view pattern) {
  std::fprintf(stderr, "router: %.*s: %.*s\n", int(what.size()), what.data(), int(pattern.size()), pattern.data());
  std::abort();
}
}  // namespace

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  Route r;
  r.pattern = pattern.empty() || pattern.front() != '/' ? "/" + std::string(pattern) : std::string(pattern);
  for (std::string_view seg : Split(r.pattern)) r.segments.emplace_back(seg);
  for (size_t i = 0; i < r.segments.size(); ++i) {
    const std::string& s = r.segments[i];
    if (!s.empty() && s[0] == '*' && i + 1 != r.segments.size()) Fatal("catch-all not last", r.pattern);
    if (!s.empty() && s[0] != ':' && s[0] != '*') r.rank += 4;
    if (!s.empty() && s[0] == ':') r.rank += 2;
  }
  auto& list = routes_[std::string(method)];
  for (const Route& o : list)
    if (o.pattern == r.pattern) Fatal("pattern registered twice", r.pattern);
  r.handler = std::move(handler);
  list.push_back(std::move(r));
  std::stable_sort(list.begin(), list.end(), [](const Route& a, const Route& b) { return a.rank > b.rank; });
}

std::vector<std::pair<std::string, std::string>> Router::Registered() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [method, list] : routes_)
    for (const Route& r : list) out.emplace_back(method, r.pattern);
  return out;
}

bool Router::MatchRoute(const Route& r, const std::vector<std::string_view>& segs,
                        std::vector<std::pair<std::string, std::string>>* params) const {
  params->clear();
  const auto& rs = r.segments;
  for (size_t i = 0; i < rs.size(); ++i) {
    const std::string& want = rs[i];
    if (!want.empty() && want[0] == '*') {
      if (segs.size() <= i) return false;  // the tail is at least "/"
      std::string tail;
      for (size_t k = i; k < segs.size(); ++k) tail.append("/").append(segs[k]);
      params->emplace_back(want.substr(1), std::move(tail));
      return true;
    }
    if (i >= segs.size()) return false;
    if (!want.empty() && want[0] == ':') {
      if (segs[i].empty()) return false;
      params->emplace_back(want.substr(1), std::string(segs[i]));
    } else if (want != segs[i]) {
      return false;
    }
  }
  return segs.size() == rs.size();
}

Router::Match Router::FindExact(std::string_view method, std::string_view path) const {
  Match m;
  auto it = routes_.find(method);
  if (it == routes_.end()) return m;
  auto segs = Split(path);
  for (const Route& r : it->second) {
    if (MatchRoute(r, segs, &m.params)) {
      m.kind = Match::kFound;
      m.handler = &r.handler;
      m.pattern = r.pattern;
      m.quick = r.quick;
      return m;
    }
  }
  m.params.clear();
  return m;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m = FindExact(method, path);
  if (m.kind == Match::kFound) return m;
  if (path.empty() || path.back() != '/') {
    std::string with_slash = std::string(path) + "/";
    Match r = FindExact(method, with_slash);
    if (r.kind == Match::kFound) {
      Match out;
      out.kind = Match::kRedirect;
      out.pattern = r.pattern;
      return out;
    }
  }
  return {};
}

void Router::SetQuick(std::string_view method, std::string_view pattern) {
  std::string p = pattern.empty() || pattern.front() != '/' ? "/" + std::string(pattern) : std::string(pattern);
  auto it = routes_.find(method);
  if (it != routes_.end()) {
    for (Route& r : it->second) {
      if (r.pattern == p) {
        r.quick = true;
        return;
      }
    }
  }
  Fatal("quick route not registered", p);
}

bool Router::IsQuick(std::string_view method, std::string_view path) const {
  Match m = FindExact(method, path);
  return m.kind == Match::kFound && m.quick;
}

namespace {
awaitable<void> RunOnPool(ThreadPool& pool, const Handler& handler, Request& req, Response& res) {
  auto job = [&handler, &req, &res] { handler(req, res); };
  co_await RunOn(pool, std::move(job));
}
}  // namespace

Handler OnPool(ThreadPool& pool, Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  return [&pool, shared](Request& req, Response& res) {
    req.Defer([&pool, shared, &req, &res] { return RunOnPool(pool, *shared, req, res); });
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
