// The HTTP layer's request and answer by name only, for headers that declare
// handlers (void H(Request&, Response&)) without needing their definitions;
// the sources that implement the handlers include base/http/request.h.
#pragma once

namespace nv::base::http {

class Request;
class Response;

}  // namespace nv::base::http
