// Cookies: the Cookie header, the Set-Cookie line, and signed cookie values
// (a map of texts the client can read but not change: HMAC-SHA256 over the
// cookie's name, the time of signing and the payload). Pure functions, any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/text.h"

namespace nv::base::http {

// "a=1; b=2" -> {{"a","1"},{"b","2"}}; values keep their bytes, surrounding
// double quotes are removed; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header);

struct SetCookie {
  std::string name;
  std::string value;
  std::string path;            // empty: not sent
  std::string domain;          // empty: not sent
  int64_t max_age = 0;         // > 0: Max-Age and the matching Expires; < 0: Max-Age=0 (delete)
  int64_t now = 0;             // Unix seconds for Expires; 0 = the clock
  bool secure = false;
  bool http_only = false;
  std::string same_site;       // empty: not sent
};
// The value of one Set-Cookie header.
std::string FormatSetCookie(const SetCookie& c);

// Signs `values` as the value of the cookie `name` at Unix time `now`.
// `key` is the secret (32 random bytes per start for the console).
std::string SignCookieValue(std::string_view key, std::string_view name,
                            const std::map<std::string, std::string>& values, int64_t now);
// The map of a value made by SignCookieValue with the same key and name;
// nullopt when the signature fails, the value is malformed, or it was signed
// more than `max_age` seconds before `now` (or in the future beyond a minute).
std::optional<std::map<std::string, std::string>> VerifyCookieValue(std::string_view key, std::string_view name,
                                                                    std::string_view value, int64_t now,
                                                                    int64_t max_age);

// The HTTP date and its parse, as base/core/text.h writes and reads them.
using nv::base::FormatHttpDate;
using nv::base::ParseHttpDate;

}  // namespace nv::base::http
