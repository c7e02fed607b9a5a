// Requests and answers of the HTTP layer made in memory, as the connection
// hands them to a handler and sends what it set: no sockets.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/core/status.h"
#include "base/http/request.h"
#include "http_fake.h"

namespace davtest {

namespace http = nv::base::http;

using FieldList = std::vector<std::pair<std::string, std::string>>;

// A request whose body the connection read before the handler ran: whole,
// or (`whole` false) cut short after these bytes, as a body that broke off.
// A body of any length declares it in Content-Length.
inline std::unique_ptr<http::Request> MakeRequest(const std::string& method, const std::string& target,
                                                  const FieldList& fields = {}, std::string body = "",
                                                  bool whole = true) {
  http::Fields f;
  for (const auto& [k, v] : fields) f.Add(k, v);
  if (!body.empty() && !f.Has("Content-Length")) f.Add("Content-Length", std::to_string(body.size()));
  std::unique_ptr<http::Request> r(new http::Request(method, target, 11, std::move(f), {}, {}, false));
  r->SetHeldBody(std::move(body), whole);
  return r;
}

// A request body alone, for the readers of request bodies.
inline std::unique_ptr<http::Request> Body(std::string body, bool whole = true) {
  return MakeRequest("PROPFIND", "/", {}, std::move(body), whole);
}


// An answer as the client sees it. A file answer carries the length its
// source gives, as the connection sends it.
struct Answer {
  int status = 0;
  http::Fields fields;
  std::string body;
  std::string Header(std::string_view name) const { return std::string(fields.Get(name)); }
};

// Runs `serve` on `req` as the connection does: when the handler took the
// body as it arrives (a sink), `pieces` go to it, then its end `end`; then
// the answer is read as the connection would send it.
template <class Serve>
Answer Exchange(Serve&& serve, http::Request& req, const std::vector<std::string>& pieces = {},
                const nv::base::Status& end = nv::base::Status::Ok()) {
  http::Response res;
  serve(req, res);
  if (std::shared_ptr<http::BodySink> sink = req.sink()) {
    for (const std::string& p : pieces)
      if (!sink->Piece(p)) break;
    sink->End(end, res);
    req.sink().reset();
  }
  // On HEAD the connection sends the fields alone.
  Answer a{res.status(), res.header(), req.IsHead() ? std::string() : http::fake::BodyOf(res)};
  if (res.source()) a.fields.Set("Content-Length", std::to_string(res.source()->size()));
  return a;
}

}  // namespace davtest
