// The one way to include Asio, Asio SSL and the coroutine support in this code
// base. Boost 1.74's awaitable.hpp uses std::exchange without <utility>, so that
// comes first. Asio is compiled once, in nv_base (separate compilation).
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace nv::base {
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
}  // namespace nv::base
