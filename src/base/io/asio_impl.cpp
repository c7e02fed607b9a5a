// Separate compilation of Asio, Asio SSL and Beast: their bodies are
// compiled here once instead of in every file that includes them.
#include "base/io/asio.hpp"

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
