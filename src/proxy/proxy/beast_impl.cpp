// Beast is compiled once, here: the HTTP proxy is its only user (the shared
// HTTP layer has its own parser).
#include "base/asio.hpp"

#include <boost/beast/src.hpp>
