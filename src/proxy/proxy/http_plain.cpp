// The HTTP proxy's round trips to plain http targets.

#include "proxy/proxy/http_round_trip.h"

namespace proxy::http_parts {

awaitable<Outcome> RoundTripPlain(const Exchange& x, bool retry_allowed) {
  return RoundTrip(x, *x.c.up.stream, retry_allowed);
}

}  // namespace proxy::http_parts
