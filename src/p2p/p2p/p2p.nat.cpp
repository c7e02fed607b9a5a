// The slots' NAT class, discovered through the STUN server and kept until a
// cycle ends, and the node's public IPv6 address.
#include "p2p/p2p/clients.h"

#include <cstdio>

#include "base/io/runtime.h"
#include "base/outbound/http_client.h"
#include "p2p/p2p/stun.h"

namespace p2p {

namespace {

std::mutex nat_mu;
std::string nat_cache;  // guarded by nat_mu; empty: not discovered yet

std::string getNatType() {
  Discovery d = DiscoverNat(header::gStunServerAddr);
  std::string text = NatClassText(d.nat);
  std::printf("NAT Type: %s\n", text.c_str());
  if (d.external) {
    std::printf("External IP Family: IPv4\nExternal IP: %s\nExternal Port: %u\n", d.external->ip.c_str(),
                unsigned{d.external->port});
  }
  std::fflush(stdout);
  // A discovery that finds neither a class nor an external address yields the non-empty "unknown",
  // so CachedNatType keeps that result too.
  return d.nat == NatClass::kUnknown && !d.external ? "unknown" : text;
}

}  // namespace

// The lock is dropped before the co_await, since the coroutine may resume on another thread.
// Callers that find the cache empty together each run a discovery; the first to finish fills the
// cache and the rest return its text.
asio::awaitable<std::string> CachedNatType() {
  {
    std::lock_guard lock(nat_mu);
    if (!nat_cache.empty()) co_return nat_cache;
  }
  auto job = [] { return getNatType(); };
  std::string text = co_await nv::base::RunOutbound(std::move(job));
  std::lock_guard lock(nat_mu);
  if (nat_cache.empty()) nat_cache = text;
  co_return nat_cache;
}

// Handler::TearDown calls this; the cache is shared by the slots, so the next CachedNatType call
// from whichever slot discovers anew.
void ForgetNatType() {
  std::lock_guard lock(nat_mu);
  nat_cache.clear();
}

asio::awaitable<std::string> GetNetworkIpv6() {
  nv::base::HttpRequest req;
  req.url = header::gExternalIP6Url;
  req.timeout = 3s;
  req.connect_timeout = 3s;
  req.max_body = 256;
  auto res = co_await nv::base::FetchAsync(std::move(req));
  if (!res.error.ok() || res.status != 200) co_return std::string();
  error_code ec;
  // The whole body must parse as IPv6: an IPv4 address or an HTML page gives the empty string.
  auto a = asio::ip::make_address_v6(res.body, ec);
  if (ec || a.is_loopback() || a.is_unspecified()) co_return std::string();
  co_return res.body;
}

}  // namespace p2p
