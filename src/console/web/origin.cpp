#include "console/web/origin.h"

#include <cctype>

namespace web {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "host[:port]" of an authority with the scheme's default port.
std::optional<Origin> FromAuthority(std::string scheme, std::string_view authority) {
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  Origin o;
  o.scheme = std::move(scheme);
  o.port = o.scheme == "https" ? 443 : 80;
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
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
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    o.port = std::stoi(std::string(port));
  }
  o.host = Lower(host);
  return o;
}

// An empty header counts as none.
bool HasValue(const http::Request& req, std::string_view name) { return !req.Header(name).empty(); }

}  // namespace

std::optional<Origin> ParseOrigin(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = Lower(url.substr(0, sep));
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
  std::optional<Origin> own = FromAuthority(req.tls() ? "https" : "http", req.Header("Host"));
  if (!own) return true;
  if (origin && ParseOrigin(req.Header("Origin")) != own) return true;
  if (referer && ParseOrigin(req.Header("Referer")) != own) return true;
  return false;
}

bool ChangesState(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

}  // namespace web
