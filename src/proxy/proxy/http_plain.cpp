// The HTTP proxy's round trips to plain http targets.
// g++ 12 pairs the coroutine frames' sized operator delete with the wrong new
// when it inlines them (a false alarm on Asio's awaitable frames).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "proxy/proxy/http_round_trip.h"

namespace proxy::http_parts {

awaitable<Outcome> RoundTripPlain(const Exchange& x, bool retry_allowed) {
  return RoundTrip(x, *x.c.up.stream, retry_allowed);
}

}  // namespace proxy::http_parts
