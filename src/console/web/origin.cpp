/*
 * Splits URLs and Host headers into scheme, host and port, and decides from request headers alone
 * whether a request comes from another origin and whether its Host is this machine. ParseOrigin
 * cuts a URL down to its authority; FromAuthority then does the splitting for URLs and Host
 * headers alike, so both sides of a comparison are normalized the same way. The only state kept
 * between calls is the list of interface addresses in IsOwnAddress, which a mutex guards.
 */
#include "console/web/origin.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <set>

#include "base/core/text.h"
#include "base/io/asio.hpp"

namespace web {

namespace {

// "host[:port]" of an authority with the scheme's default port.
std::optional<Origin> FromAuthority(std::string scheme, std::string_view authority) {
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  Origin o;
  o.scheme = std::move(scheme);
  o.port = o.scheme == "https" ? 443 : 80;
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
    // "[::1]:8080" gives host "[::1]" and port "8080".
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  // An empty port, as in "nas:", keeps the scheme's default.
  if (!port.empty()) {
    // At most five digits also keeps std::stoi from throwing: the largest value it can meet is
    // 99999.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    o.port = std::stoi(std::string(port));
  }
  o.host = nv::base::AsciiLower(host);
  return o;
}

// The addresses of this machine's interfaces, looked up again when older
// than kAddressesMaxAge (5 s), as an address may come and go.
constexpr auto kAddressesMaxAge = std::chrono::seconds(5);

bool IsOwnAddress(const asio::ip::address& a) {
  static std::mutex mu;
  static std::set<asio::ip::address> own;  // guarded by mu
  static std::chrono::steady_clock::time_point taken{};
  std::lock_guard lock(mu);
  const auto now = std::chrono::steady_clock::now();
  // A zero `taken` means no lookup has been made yet.
  if (taken == std::chrono::steady_clock::time_point{} || now - taken > kAddressesMaxAge) {
    own.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs may list an interface without an address.
        if (i->ifa_addr == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
          const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
          own.insert(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
          const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
          asio::ip::address_v6::bytes_type b;
          std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), b.begin());
          own.insert(asio::ip::address_v6(b));  // scope left out: a Host header carries none
        }
      }
      ::freeifaddrs(list);
    }
    // Set after a failed lookup too: the list then stays empty until the next one is due.
    taken = now;
  }
  return own.contains(a);
}

// An empty header counts as none.
bool HasValue(const http::Request& req, std::string_view name) { return !req.Header(name).empty(); }

}  // namespace

std::optional<Origin> ParseOrigin(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = nv::base::AsciiLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return FromAuthority(std::move(scheme), rest);
}

bool FromOtherOrigin(const http::Request& req) {
  const bool origin = HasValue(req, "Origin");
  const bool referer = HasValue(req, "Referer");
  std::string_view site = req.Header("Sec-Fetch-Site");
  if (site == "cross-site" || site == "same-site") return true;
  if (!origin && !referer) return false;
  const std::string_view host = req.Header("Host");
  // With an Origin or Referer but no usable Host there is nothing to match, so the request counts
  // as foreign.
  if (!FromAuthority("http", host)) return true;
  // Either scheme before the Host is the console's own, whatever the
  // connection's: a proxy in front of the console may end TLS (the page is
  // https, the console plain) or begin it.
  const auto own = [host](std::string_view url) {
    std::optional<Origin> o = ParseOrigin(url);
    return o && FromAuthority(o->scheme, host) == *o;
  };
  if (origin && !own(req.Header("Origin"))) return true;
  if (referer && !own(req.Header("Referer"))) return true;
  return false;
}

bool HostNamesThisMachine(const http::Request& req) {
  std::optional<Origin> host = FromAuthority("http", req.Header("Host"));
  if (!host) return false;
  if (host->host == "localhost") return true;
  std::string_view name = host->host;
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  boost::system::error_code ec;
  asio::ip::address a = asio::ip::make_address(std::string(name), ec);
  // Names are not resolved: except for "localhost", only a literal address can pass.
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.is_loopback() || IsOwnAddress(a);
}

bool ChangesState(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

}  // namespace web
