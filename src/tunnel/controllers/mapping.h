// The console handlers of the port mappings (the mapping page and its
// actions) and of the node's own tunnel server (the local-server block of
// the relay-server page). They run on the handler pool; the route table gives
// their access (administrators, for every route that changes something).
#pragma once

#include "base/http/request.h"

namespace controllers {

namespace http = nv::base::http;

// GET "mapping/*t": the mapping list sorted by name, the selected relay
// ("name(ip)", the name cut to 11 bytes) while one is chosen, as JSON under
// "/api", else the page "mapping.html".
void MappingGet(http::Request& req, http::Response& res);
// POST "mapping": adds a mapping (start flag on) and starts it.
void MappingPost(http::Request& req, http::Response& res);
// POST "update-mapping".
void MappingUpdate(http::Request& req, http::Response& res);
// DELETE "mapping?name=".
void MappingDelete(http::Request& req, http::Response& res);
// POST "restart-mapping" and "stop-mapping": "name" for one mapping, or
// "flag" "on" for all of them (exactly one of the two).
void MappingRestartPost(http::Request& req, http::Response& res);
void MappingStopPost(http::Request& req, http::Response& res);

// POST "update-local-server", "start-nvs", "stop-nvs".
void UpdateLocalServer(http::Request& req, http::Response& res);
void NVSStart(http::Request& req, http::Response& res);
void NVSStop(http::Request& req, http::Response& res);

}  // namespace controllers
