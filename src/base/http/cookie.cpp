/*
 * Reads Cookie headers, writes Set-Cookie values, and signs and verifies cookie values that carry
 * a map of texts. A signed value is "payload.time.mac", and SignCookieValue and VerifyCookieValue
 * share Mac, so both compute the signature over the same bytes. Verification checks the signature
 * before it reads the time or the JSON.
 */
#include "base/http/cookie.h"

#include <ctime>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/core/json.h"
#include "base/core/text.h"

namespace nv::base::http {

namespace {
// Payload and MAC in the URL-safe form without padding, so a cookie value
// needs no quoting.
constexpr Base64Form kCookieBase64{.url = true, .pad = false};

std::string Mac(std::string_view key, std::string_view name, std::string_view ts, std::string_view payload) {
  std::string msg;
  // The name is part of the message, so a value signed for one cookie does not verify under
  // another name.
  msg.append(name).append("|").append(ts).append("|").append(payload);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = TrimBlanks(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    size_t eq = part.find('=');
    // Only the first "=" splits, so "a=b=c" gives the value "b=c". A part with no "=" or no name
    // is skipped; repeated names are all kept, in order.
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = TrimBlanks(part.substr(0, eq));
    std::string_view value = TrimBlanks(part.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

std::string FormatSetCookie(const SetCookie& c) {
  std::string out = c.name + "=" + c.value;
  if (!c.path.empty()) out += "; Path=" + c.path;
  if (!c.domain.empty()) out += "; Domain=" + c.domain;
  // With max_age 0 neither attribute is written, which makes a session cookie. With now 1000 and
  // max_age 60, Expires is the date of second 1060.
  if (c.max_age > 0) {
    int64_t now = c.now ? c.now : static_cast<int64_t>(time(nullptr));
    out += "; Expires=" + FormatHttpDate(now + c.max_age);
    out += "; Max-Age=" + std::to_string(c.max_age);
  } else if (c.max_age < 0) {
    out += "; Max-Age=0";
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (!c.same_site.empty()) out += "; SameSite=" + c.same_site;
  return out;
}

std::string SignCookieValue(std::string_view key, std::string_view name,
                            const std::map<std::string, std::string>& values, int64_t now) {
  json j = json::object();
  for (const auto& [k, v] : values) j[k] = v;
  std::string payload = Base64Encode(JsonDump(j), kCookieBase64);
  std::string ts = std::to_string(now);
  // The URL-safe alphabet has no ".", so the dots divide the three fields without doubt. The 32
  // MAC bytes become 43 characters.
  return payload + "." + ts + "." + Base64Encode(Mac(key, name, ts, payload), kCookieBase64);
}

std::optional<std::map<std::string, std::string>> VerifyCookieValue(std::string_view key, std::string_view name,
                                                                    std::string_view value, int64_t now,
                                                                    int64_t max_age) {
  size_t d1 = value.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  size_t d2 = value.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  std::string_view payload = value.substr(0, d1), ts = value.substr(d1 + 1, d2 - d1 - 1), mac = value.substr(d2 + 1);
  auto got = Base64Decode(mac, kCookieBase64);
  std::string want = Mac(key, name, ts, payload);
  // The sizes must agree first, because CRYPTO_memcmp reads want.size() bytes from both. Its
  // running time does not depend on where the bytes differ.
  if (!got || got->size() != want.size() || CRYPTO_memcmp(got->data(), want.data(), want.size()) != 0)
    return std::nullopt;
  // At most 18 digits stay below 10^18, so the sum below cannot overflow an int64_t.
  if (ts.empty() || ts.size() > 18) return std::nullopt;
  int64_t signed_at = 0;
  for (char c : ts) {
    if (c < '0' || c > '9') return std::nullopt;
    signed_at = signed_at * 10 + (c - '0');
  }
  // Both ends are included: with now 1000 and max_age 100, times from 900 to 1060 pass.
  if (signed_at < now - max_age || signed_at > now + 60) return std::nullopt;
  auto text = Base64Decode(payload, kCookieBase64);
  if (!text) return std::nullopt;
  json j = JsonParse(*text);
  if (!j.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  // Entries that are not strings are left out without failing the whole value.
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

}  // namespace nv::base::http
