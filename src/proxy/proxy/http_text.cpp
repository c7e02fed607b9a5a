/*
 * Takes apart and builds the texts the HTTP proxy handles: field names, hop fields, host and port,
 * absolute URLs and credentials. Nothing is kept between calls, and the two parsers report bad
 * input through their return value. HopFields makes the list that IsHop tests names against, and
 * ParseAbsolute passes an explicit port on to SplitHostPort. Field names are compared through
 * IEquals, so their letter case does not matter.
 */
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/core/text.h"
#include "proxy/proxy/http_parts.h"
#include "proxy/proxy/proxy.h"

namespace proxy {
namespace http_parts {

bool IEquals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // uint8_t casts keep bytes above 127 from reaching tolower as negative values.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y)); });
}

// "content-type" -> "Content-Type".
std::string CanonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    ch = upper ? static_cast<char>(std::toupper(uint8_t(ch))) : static_cast<char>(std::tolower(uint8_t(ch)));
    upper = ch == '-';
  }
  return out;
}

// Header fields that belong to one hop and are not passed on, with the
// ones a Connection header names.
std::vector<std::string> HopFields(const bhttp::fields& f) {
  std::vector<std::string> out = {"connection", "proxy-connection", "keep-alive", "proxy-authorization",
                                  "proxy-authenticate", "te", "trailer", "transfer-encoding", "upgrade"};
  // Beast keeps fields of the same name side by side, so walking on from the first Connection
  // field until the name changes covers repeated ones too.
  for (auto it = f.find(bhttp::field::connection); it != f.end() && IEquals(it->name_string(), "connection"); ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view tok = v.substr(0, comma);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (!tok.empty()) {
        std::string t(tok);
        for (char& ch : t) ch = static_cast<char>(std::tolower(uint8_t(ch)));
        out.push_back(std::move(t));
      }
      // Without this break the last element would loop forever: npos + 1 wraps to 0 and nothing
      // would be removed.
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool IsHop(const std::vector<std::string>& hop, std::string_view name) {
  for (const auto& h : hop)
    if (IEquals(h, name)) return true;
  return false;
}

// host and port of "host:port" or "[v6]:port".
bool SplitHostPort(std::string_view hp, std::string& host, uint16_t& port) {
  std::string_view h, p;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    // "[::1]:443" has its bracket at 4, giving host "::1" and port text "443"; "[::1]" alone
    // fails, as a port is required.
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    h = hp.substr(1, close - 1);
    p = hp.substr(close + 2);
  } else {
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = hp.substr(0, colon);
    p = hp.substr(colon + 1);
    // A second colon without brackets is ambiguous, so "::1:80" is refused.
    if (h.find(':') != std::string_view::npos) return false;
  }
  // Five digits at most keep n below 100000, so it cannot overflow before the range check.
  if (p.empty() || p.size() > 5) return false;
  unsigned n = 0;
  for (char ch : p) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + unsigned(ch - '0');
  }
  if (n > 65535) return false;
  // Written only after the last check: on failure the caller's host and port are unchanged.
  host.assign(h);
  port = static_cast<uint16_t>(n);
  return true;
}

// An absolute http or https URL; the error text otherwise.
std::optional<std::string> ParseAbsolute(std::string_view url, Target& t) {
  size_t colon = url.find("://");
  std::string_view scheme = colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
  if (scheme.empty() || scheme.find('/') != std::string_view::npos) return "unsupported protocol scheme \"\"";
  std::string lower(scheme);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(uint8_t(ch)));
  if (lower != "http" && lower != "https") return "unsupported protocol scheme \"" + lower + "\"";
  // From here t is filled step by step, so after an error text it may be partly set.
  t.tls = lower == "https";
  const uint16_t default_port = t.tls ? 443 : 80;
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Cuts user info at the last '@', so "u:p@q@host:81" leaves "host:81" and authority carries no
  // credentials.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (auth.empty()) return "http: no Host in request URL";
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  t.authority.assign(auth);
  // Several colons without brackets are a bare IPv6 address, so "::1" gets the default port, while
  // "[::1]:8443" has its own.
  bool has_port = auth.back() != ']' && auth.rfind(':') != std::string_view::npos &&
                  (auth.front() == '[' || auth.find(':') == auth.rfind(':'));
  if (has_port) {
    if (!SplitHostPort(auth, t.host, t.port)) return "invalid URL port in \"" + std::string(auth) + "\"";
  } else {
    std::string_view h = auth;
    if (h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    t.host.assign(h);
    t.port = default_port;
  }
  // The path starts with a slash in each case: an empty tail gives "/", and "?q=1" gives "/?q=1".
  t.path = tail.empty() || tail.front() == '?' ? fmt::format("/{}", tail) : std::string(tail);
  return std::nullopt;
}

// The first Proxy-Authorization value of a raw header, after the blanks that
// follow the colon and up to the line's end: trailing blanks stay.
std::string_view RawProxyAuthorization(std::string_view raw) {
  constexpr std::string_view kName = "proxy-authorization";
  size_t at = raw.find("\r\n");  // the request line
  while (at != std::string_view::npos) {
    raw.remove_prefix(at + 2);
    at = raw.find("\r\n");
    std::string_view line = raw.substr(0, at);
    // The empty line ends the header, so body bytes after it are not searched.
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && IEquals(line.substr(0, colon), kName)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      // A view into raw, valid only as long as the caller's buffer.
      return v;
    }
  }
  return {};
}

// Whether `host` is an IP address literal (no server name goes in the TLS hello).
bool IsAddressLiteral(const std::string& host) {
  error_code ec;
  // The error_code overload makes a host name a plain false instead of an exception.
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace http_parts

std::string ProxyAuthHeader(std::string_view username, std::string_view password) {
  return "Basic " + nv::base::Base64Encode(std::string(username) + ":" + std::string(password));
}

}  // namespace proxy
